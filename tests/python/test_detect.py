import struct
import threading
import zlib

import numpy as np
import pytest
from PIL import Image

import zembrel_engine as ze
from model_dirs import classifier_tables, constant_model, detector_tables, write_model_dir

ROWS = np.array([[[8, 8, 32, 32, 0.9, 1], [40, 40, 60, 60, 0.6, 0], [0, 0, 0, 0, 0, 0]]], dtype=np.float32)


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    write_model_dir(root, "det", {**detector_tables("det"), "labels": {"file": "labels.txt", "format": "one_per_line"}},
                    constant_model({"out": ROWS}), labels=["deer", "fox"])
    strict = detector_tables("strict")
    strict["postprocessing"]["confidence_threshold"] = 7.5
    write_model_dir(root, "strict", strict, constant_model({"out": ROWS}))
    picky = detector_tables("picky")
    picky["postprocessing"]["confidence_threshold"] = 0.7
    write_model_dir(root, "picky", picky, constant_model({"out": ROWS}))
    tiled = detector_tables("tiled_kolvane", "kolvane_v5a")
    tiled["inference"] = {"strategy": "tiled", "tile_size": [64, 64], "tile_overlap": 8}
    write_model_dir(root, "tiled_kolvane", tiled, constant_model({"out": np.zeros((1, 4, 7), np.float32)}))
    write_model_dir(root, "cls", classifier_tables("cls"), constant_model({"out": np.zeros((1, 2), np.float32)},
                                                                          (1, 3, 32, 32)), labels=["a", "b"])
    return root


@pytest.fixture
def images(tmp_path):
    paths = {}
    Image.new("RGB", (64, 64), (90, 120, 40)).save(tmp_path / "a.jpg")
    Image.new("RGBA", (80, 40), (200, 10, 10, 128)).save(tmp_path / "b.png")
    paths["good"] = [str(tmp_path / "a.jpg"), str(tmp_path / "b.png")]
    (tmp_path / "empty.jpg").write_bytes(b"")
    (tmp_path / "text.png").write_text("not an image")
    good = (tmp_path / "a.jpg").read_bytes()
    (tmp_path / "truncated.jpg").write_bytes(good[: len(good) // 2])
    # A PNG named .jpg: the extension picks the decoder for paths.
    Image.new("RGB", (8, 8)).save(tmp_path / "png_named.jpg", format="PNG")
    (tmp_path / "bomb.png").write_bytes(png_claiming(100_000, 100_000))
    paths["bad"] = [str(tmp_path / n)
                    for n in ("empty.jpg", "text.png", "truncated.jpg", "png_named.jpg", "none.jpg", "bomb.png")]
    return paths


def png_claiming(width, height):
    """A tiny PNG whose header claims a huge image (a decompression bomb)."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 64))
            + chunk(b"IEND", b""))


def test_detections_are_mapped_to_the_image_and_labelled(make_engine, model_dir, images):
    engine = make_engine(model_dir=model_dir)
    [result] = engine.detect(images["good"][:1], "det")
    assert result.model_id == "det"
    assert result.image_size == (64, 64)
    assert [d.label for d in result.detections] == ["fox", "deer"]
    first = result.detections[0]
    assert first.confidence == pytest.approx(0.9)
    assert (first.bbox.x_min, first.bbox.y_min, first.bbox.x_max, first.bbox.y_max) == (0.125, 0.125, 0.5, 0.5)
    assert result.processing_time_ms > 0


def test_threshold_and_cap_options(make_engine, model_dir, images):
    engine = make_engine(model_dir=model_dir)
    path = images["good"][:1]
    assert len(engine.detect(path, "det", threshold=0.7)[0].detections) == 1
    assert len(engine.detect(path, "det", max_detections=1)[0].detections) == 1
    assert len(engine.detect(path, "det", threshold=-0.0)[0].detections) == 2
    with pytest.raises(OverflowError):
        engine.detect(path, "det", max_detections=-1)
    # The message stays; the note names the first file's failure, so a wrong argument shows itself.
    with pytest.raises(ze.ZembrelEngineError) as failed:
        engine.detect(path, "det", threshold=1.5)
    assert str(failed.value) == "All files failed processing."
    assert failed.value.__notes__ == [
        f"first failure: {path[0]}: ONNX Runtime error: confidence threshold must be finite and in [0.0, 1.0], got 1.5"
    ]
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.detect(path, "strict")
    assert len(engine.detect(path, "strict", threshold=0.3)[0].detections) == 2
    # The manifest's threshold wins over the decoder's default, the request's over both.
    assert len(engine.detect(path, "picky")[0].detections) == 1
    assert len(engine.detect(path, "picky", threshold=0.5)[0].detections) == 2


def test_failed_files_are_logged_and_left_out(make_engine, model_dir, images, python_warnings):
    engine = make_engine(model_dir=model_dir)
    calls = []
    paths = [images["good"][0], *images["bad"], images["good"][1]]
    results = engine.detect(paths, "det", progress_callback=lambda *a: calls.append(a))
    assert [r.image_size for r in results] == [(64, 64), (80, 40)]
    assert calls == [(i, len(paths), p) for i, p in enumerate(paths)]
    skipped = [w for w in python_warnings if w.startswith("skipping ")]
    assert len(skipped) == len(images["bad"])
    assert all(": Failed to decode image: " in w or ": Image file not found: " in w for w in skipped), skipped
    assert python_warnings[-1] == f"{len(images['bad'])} file(s) skipped due to errors"


def test_all_failed_and_empty_batches(make_engine, model_dir, images, python_warnings):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.detect(images["bad"], "det")
    python_warnings.clear()
    assert engine.detect([], "det", progress_callback=1) == []
    assert python_warnings == []
    with pytest.raises(ze.ZembrelEngineError, match="^Model manifest not found: "):
        engine.detect([], "unknown")


def test_argument_and_callback_errors(make_engine, model_dir, images):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(TypeError):
        engine.detect(images["good"][0], "det")
    assert len(engine.detect(tuple(images["good"]), "det")) == 2
    with pytest.raises(TypeError):
        engine.detect(images["good"], "det", progress_callback=5)

    def fail_on_second(i, total, name):
        if i == 1:
            raise KeyError("stop")

    with pytest.raises(KeyError):
        engine.detect(images["good"] * 2, "det", progress_callback=fail_on_second)


def test_wrong_model_kind_fails_every_file(make_engine, model_dir, images, python_warnings):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.detect(images["good"], "cls")
    assert python_warnings[0].endswith(
        "Model 'cls' is a classifier (postprocessing: softmax). Use classify() instead.")


def test_threads_share_one_engine(make_engine, model_dir, images):
    engine = make_engine(model_dir=model_dir)
    barrier = threading.Barrier(4)
    counts, errors = [], []

    def work():
        barrier.wait()
        try:
            for _ in range(5):
                counts.append(len(engine.detect(images["good"], "det")))
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and counts == [2] * 20


def test_tiled_strategy_is_refused_for_box_decoders(make_engine, model_dir, images, python_warnings):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.detect(images["good"][:1], "tiled_kolvane")
    assert python_warnings[0].endswith(
        "Invalid manifest: Tiled inference is only supported for heatmap_peaks models, "
        "got postprocessing method: KolvaneV5a { iou_threshold: 0.45 }")
