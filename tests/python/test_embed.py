import gc
import os

import numpy as np
import pytest
from PIL import Image

import zembrel_engine as ze
from zembrel_engine import _zembrel_engine_core as core
from write_models import write_embed_dirs

WINDOW = "ZEMBREL_ENGINE_EMBED_WINDOW"
WORKERS = "ZEMBREL_ENGINE_ENCODER_DECODE_WORKERS"
COLOURS = [(200, 40, 10), (10, 200, 40), (40, 10, 200), (120, 120, 30), (5, 90, 160), (250, 250, 250)]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    write_embed_dirs(root)
    return root


@pytest.fixture
def engine(make_engine, models, monkeypatch):
    monkeypatch.delenv(WINDOW, raising=False)
    monkeypatch.delenv(WORKERS, raising=False)
    return make_engine("cpu", models)


@pytest.fixture
def images(tmp_path):
    """Writes PNGs of the given colours, each a different width so results can be matched."""

    def write(colours):
        paths = []
        for i, colour in enumerate(colours):
            path = tmp_path / f"image{i}.png"
            Image.new("RGB", (10 + i, 12), colour).save(path)
            paths.append(str(path))
        return paths

    return write




def unit(colour):
    v = np.array(colour, dtype=np.float64) / 255.0
    return v / np.linalg.norm(v)


def test_each_path_gets_its_own_tagged_unit_vector_in_input_order(engine, images):
    paths = images(COLOURS)
    results = engine.embed(paths, "mean")
    assert len(results) == len(paths)
    for i, (result, colour) in enumerate(zip(results, COLOURS)):
        np.testing.assert_allclose(result.vector, unit(colour), atol=1e-5)
        assert (result.model_id, result.dim, result.normalized, result.metric) == ("mean", 3, True, "cosine")
        assert result.embedding_version == "v1"
        assert (result.image_width, result.image_height) == (10 + i, 12)
    aligned = engine.embed_aligned(paths, "mean")
    assert [a.vector.tolist() for a in aligned] == [r.vector.tolist() for r in results]


def test_the_vector_is_a_writable_float32_array_that_outlives_its_result(engine, images):
    [result] = engine.embed(images(COLOURS[:1]), "mean")
    vector = result.vector
    assert vector.dtype == np.float32 and vector.ndim == 1 and vector.shape == (3,)
    assert vector.flags.writeable
    assert result.vector is vector
    # Shared storage, not a copy: a write shows through the result.
    vector[0] = 5.0
    assert result.vector[0] == 5.0
    expected = vector.copy()
    del result
    gc.collect()
    np.testing.assert_array_equal(vector, expected)


def test_one_bad_path_keeps_the_others_in_their_positions(engine, images, tmp_path, python_warnings):
    good = images(COLOURS[:2])
    missing = str(tmp_path / "missing.png")
    paths = [good[0], missing, good[1]]
    aligned = engine.embed_aligned(paths, "mean")
    assert aligned[1] is None
    np.testing.assert_allclose(aligned[0].vector, unit(COLOURS[0]), atol=1e-5)
    np.testing.assert_allclose(aligned[2].vector, unit(COLOURS[1]), atol=1e-5)
    messages = python_warnings
    assert [m for m in messages if m.startswith("skipping ")] == [m for m in messages if missing in m]
    assert len([m for m in messages if m.startswith(f"skipping {missing}: ")]) == 1
    assert messages[-1] == "1 file(s) skipped due to errors"

    with pytest.raises(core.EmbedPartialFailureError) as raised:
        engine.embed(paths, "mean")
    assert str(raised.value) == "1 of 3 files failed; use PyEngine.embed_aligned() to preserve input positions"
    assert isinstance(raised.value, core.ZembrelEngineError)


@pytest.mark.parametrize("method", ["embed", "embed_aligned"])
def test_when_every_path_fails_the_call_raises_all_failed(engine, tmp_path, python_warnings, method):
    paths = [str(tmp_path / f"missing{i}.png") for i in range(3)]
    with pytest.raises(core.EmbedAllFailedError) as raised:
        getattr(engine, method)(paths, "mean")
    assert str(raised.value) == "All files failed processing."
    assert isinstance(raised.value, core.ZembrelEngineError)
    messages = python_warnings
    assert [m.split(":")[0] for m in messages[:3]] == [f"skipping {p}" for p in paths]
    assert messages[3:] == ["3 file(s) skipped due to errors"]


def test_a_model_that_is_not_an_encoder_fails_every_path(engine, images, python_warnings):
    paths = images(COLOURS[:2])
    with pytest.raises(core.EmbedAllFailedError):
        engine.embed_aligned(paths, "classifier")
    reason = "Model 'classifier' is not an image encoder (postprocessing: softmax). Use embed() only with encoder models."
    assert python_warnings[:2] == [f"skipping {p}: {reason}" for p in paths]


@pytest.mark.parametrize("paths", [[], ["a.png"]])
def test_an_unknown_model_fails_before_any_file_or_callback(engine, paths):
    seen = []
    with pytest.raises(core.ZembrelEngineError) as raised:
        engine.embed(paths, "no_such_model", progress_callback=lambda *a: seen.append(a))
    assert type(raised.value) is core.ZembrelEngineError
    assert str(raised.value).startswith("Model manifest not found: ")
    assert seen == []


def test_an_empty_list_returns_an_empty_list_without_callback_or_warning(engine, python_warnings):
    seen = []
    assert engine.embed([], "mean", progress_callback=lambda *a: seen.append(a)) == []
    assert engine.embed_aligned([], "mean", 7) == []
    assert seen == [] and python_warnings == []


def test_paths_must_be_a_sequence_of_str(engine, images):
    with pytest.raises(TypeError) as raised:
        engine.embed("image.png", "mean")
    assert "while processing 'paths'" in getattr(raised.value, "__notes__", [])
    assert len(engine.embed(tuple(images(COLOURS[:1])), model="mean")) == 1


def set_window(monkeypatch, value):
    if value is None:
        monkeypatch.delenv(WINDOW, raising=False)
    elif isinstance(value, bytes):
        monkeypatch.setitem(os.environb, WINDOW.encode(), value)
    else:
        monkeypatch.setenv(WINDOW, value)


@pytest.mark.parametrize(
    "window, embedded_before_first_callback",
    [
        (None, 5),
        ("2", 2),
        (" 2 ", 2),
        ("+2", 2),
        ("\u00a02\u3000", 2),
        ("1", 1),
        ("0", 5),
        ("", 5),
        ("abc", 5),
        ("-1", 5),
        ("2.0", 5),
        ("18446744073709551616", 5),
        (b"\xff2", 5),
        # The largest valid window must not overflow its end.
        ("18446744073709551615", 5),
    ],
)
def test_paths_are_embedded_in_windows_before_their_callbacks(engine, images, monkeypatch, window,
                                                              embedded_before_first_callback):
    set_window(monkeypatch, window)
    paths = images(COLOURS[:5])
    seen = []

    # Removing every later file at the first callback shows which paths its window held.
    def progress(index, total, filename):
        if not seen:
            for path in paths[index + 1:]:
                if os.path.exists(path):
                    os.remove(path)
        seen.append((index, total, filename))

    aligned = engine.embed_aligned(paths, "mean", progress)
    assert [r is not None for r in aligned] == [i < embedded_before_first_callback for i in range(5)]
    assert seen == [(i, 5, p) for i, p in enumerate(paths)]


def test_a_raising_callback_ends_the_call_without_the_summary(engine, images, tmp_path, monkeypatch, python_warnings):
    set_window(monkeypatch, "2")
    paths = images(COLOURS[:3]) + [str(tmp_path / "missing.png")]

    def progress(index, total, filename):
        if index == 1:
            raise KeyError("stop")

    with pytest.raises(KeyError):
        engine.embed(paths, "mean", progress_callback=progress)
    assert not any("skipped due to errors" in m for m in python_warnings)


def test_a_callback_that_cannot_be_called_raises_type_error_after_the_first_window(engine, images):
    with pytest.raises(TypeError):
        engine.embed(images(COLOURS[:2]), "mean", 3)


@pytest.mark.parametrize("workers", ["1", "2", "4", "16", "junk"])
def test_vectors_do_not_depend_on_the_decode_worker_setting(engine, images, monkeypatch, workers):
    # Ten paths: one chunk of eight and one of two.
    paths = images(COLOURS + COLOURS[:4])
    monkeypatch.setenv(WORKERS, "1")
    expected = [r.vector.tolist() for r in engine.embed(paths, "mean")]
    monkeypatch.setenv(WORKERS, workers)
    assert [r.vector.tolist() for r in engine.embed(paths, "mean")] == expected
