import os
import threading

import numpy as np
import pytest

import zembrel_engine as ze
from ensemble_dirs import chirp, write_ensemble_dir, write_wav
from ensemble_reference import Ensemble, read_wav
from model_dirs import classifier_tables, constant_model, write_model_dir

FIXED_SCHEDULE = ("Invalid audio frame ensemble manifest: audio frame ensembles have a fixed manifest-defined "
                  "schedule; segment_duration_s and stride_s overrides are not supported")


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    write_ensemble_dir(root, "birds")
    write_ensemble_dir(root, "with_aux", auxiliary={"labels": ["call", "song"],
                                                    "merge": [("call", "frog"), ("song", "owl")]})
    # Named differently inside: requests by the directory name must not load it again and again.
    write_ensemble_dir(root, "renamed", ensemble={"id": "birds_v2", "default": True})
    write_model_dir(root, "cls", classifier_tables("cls"), constant_model({"out": np.zeros((1, 2), np.float32)},
                                                                         (1, 3, 32, 32)), labels=["cat", "dog"])
    broken = write_ensemble_dir(root, "broken")
    (broken / "ensemble.toml").write_text((broken / "ensemble.toml").read_text().replace(
        'combine = "mean"', 'combine = "Mean"'))
    return root


@pytest.fixture
def recordings(tmp_path):
    return [str(write_wav(tmp_path / f"rec{i}.wav", [chirp(seconds, seed=i)]))
            for i, seconds in enumerate([3.2, 2.0, 4.5])]


def mono_samples(path):
    channels, _ = read_wav(path)
    return channels.mean(axis=0, dtype=np.float32)


def frame_probabilities(result, labels=("owl", "wren", "frog")):
    """frames x classes from the one-frame segments of a result at threshold 0."""
    return np.array([[{c.label: c.probability for c in s.classes}[label] for label in labels]
                     for s in result.segments], dtype=np.float32)


@pytest.mark.parametrize("ensemble", ["birds", "with_aux"])
def test_detect_audio_agrees_with_a_plain_numpy_and_onnxruntime_computation(make_engine, model_dir, recordings,
                                                                           ensemble):
    engine = make_engine(model_dir=model_dir)
    reference = Ensemble(model_dir / ensemble)
    results = engine.detect_audio(recordings, ensemble)
    assert len(results) == len(recordings)
    for path, result in zip(recordings, results):
        samples = mono_samples(path)
        assert result.model_id == ensemble and result.sample_rate == 8000
        assert result.duration_s == pytest.approx(samples.size / 8000)
        # The frame period, computed in single precision.
        assert result.window_s == result.stride_s == float(np.float32(1) / np.float32(10.0))
        segment = result.segments[3]
        assert (segment.start_time_s, segment.end_time_s) == (float(np.float32(0.1) * 3), float(np.float32(0.1) * 4))
        np.testing.assert_allclose(frame_probabilities(result), reference.frame_map(samples), rtol=2e-3, atol=1e-5)


def test_overrides_are_refused_on_every_file_and_thresholds_per_file(make_engine, model_dir, recordings,
                                                                    python_warnings):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(ze.ZembrelEngineError, match="All files failed processing."):
        engine.detect_audio(recordings, "birds", stride_s=0.5)
    assert [w for w in python_warnings if w.startswith("skipping")] == [
        f"skipping {path}: {FIXED_SCHEDULE}" for path in recordings]
    with pytest.raises(ze.ZembrelEngineError, match="All files failed processing."):
        engine.detect_audio(recordings[:1], "birds", segment_duration_s=1.0)
    with pytest.raises(ze.ZembrelEngineError, match="All files failed processing."):
        engine.detect_audio(recordings[:1], "birds", threshold=1.5)
    assert "confidence threshold must be finite and in [0,1]" in python_warnings[-2]
    assert len(engine.detect_audio(recordings[:1], "birds", threshold=0.0)[0]) == 32
    assert engine.detect_audio(recordings[:1], "birds", threshold=1.0)[0].segments == []


def test_load_model_loads_ensembles_and_refuses_their_warm_up(make_engine, model_dir, recordings):
    engine = make_engine(model_dir=model_dir)
    assert engine.load_model("birds") is None
    with pytest.raises(ValueError, match="^TensorRT warm-up is not supported for audio frame ensembles$"):
        engine.load_model(id="with_aux", trt_warmup=True)
    with pytest.raises(ze.TrtUnsupportedHardware):
        engine.load_model("cls", trt_warmup=np.bool_(True))
    # Loaded for good: later calls need none of the files.
    for name in ["birds", "with_aux", "cls"]:
        for file in (model_dir / name).iterdir():
            file.unlink()
    assert len(engine.detect_audio(recordings[:1], "birds")) == 1
    assert len(engine.detect_audio(recordings[:1], "with_aux")) == 1
    with pytest.raises(TypeError):
        engine.load_model("birds", trt_warmup=1)
    with pytest.raises(TypeError):
        engine.load_model(b"birds")
    with pytest.raises(ze.ZembrelEngineError, match="Model manifest not found: .*absent/manifest.toml"):
        engine.load_model("absent")
    with pytest.raises(ze.ZembrelEngineError, match="TOML parse error: .*'Mean'"):
        engine.load_model("broken")


def test_the_catalog_lists_valid_ensembles_and_skips_broken_ones(make_engine, model_dir, log_messages):
    warnings = log_messages("engine_dispatch.core.catalog")
    engine = make_engine(model_dir=model_dir)
    infos = {info.id: info for info in engine.list_models()}
    assert set(infos) == {"birds", "with_aux", "renamed", "cls"}
    assert infos["renamed"].model_type == "audio_classifier"
    assert infos["renamed"].default is True and infos["birds"].default is False
    assert (infos["birds"].version, infos["birds"].description) == ("1.0", "test ensemble")
    assert infos["birds"].onnx_sha256 is None and infos["birds"].onnx_size_bytes is None
    [warning] = [w for w in warnings if "broken" in w]
    assert warning.startswith(f"skipping unloadable audio ensemble {model_dir / 'broken' / 'ensemble.toml'}: "
                              "TOML parse error")
    assert engine.model_info("with_aux").model_type == "audio_classifier"


def test_verify_model_checks_every_file_an_ensemble_names(tmp_path):
    root = tmp_path / "models"
    for name in ["ok", "window", "member", "aux", "fifo", "gone"]:
        write_ensemble_dir(root, name, auxiliary={} if name == "aux" else None)
    (root / "window" / "window.f32").write_bytes(b"\0" * 800)
    member = root / "member" / "m2.onnx"
    member.write_bytes(member.read_bytes() + b"x")
    (root / "aux" / "aux_filterbank.f32").write_bytes(b"\0" * 8)
    (root / "gone" / "m1.onnx").unlink()
    os.unlink(root / "fifo" / "labels.txt")
    os.mkfifo(root / "fifo" / "labels.txt")

    assert ze.verify_model(str(root), "ok") == {"status": "ok"}
    window = ze.verify_model(str(root), "window")
    assert window["status"] == "checksum_mismatch" and window["actual_hash"] != window["expected_hash"]
    size = member.stat().st_size
    assert ze.verify_model(str(root), "member") == {"status": "size_mismatch", "expected_size": size - 1,
                                                    "actual_size": size}
    assert ze.verify_model(str(root), "aux")["status"] == "checksum_mismatch"
    with pytest.raises(ze.ZembrelEngineError, match="^IO error: .*m1.onnx"):
        ze.verify_model(str(root), "gone")
    with pytest.raises(ze.ZembrelEngineError, match="labels.txt': not a regular file$"):
        ze.verify_model(str(root), "fifo")
    (root / "ok" / "manifest.toml").write_text("")
    with pytest.raises(ze.ZembrelEngineError, match="contains both manifest.toml and ensemble.toml"):
        ze.verify_model(str(root), "ok")


def test_threads_running_one_ensemble_get_what_one_thread_gets(make_engine, model_dir, recordings):
    engine = make_engine(model_dir=model_dir)
    expected = [frame_probabilities(r) for r in engine.detect_audio(recordings, "renamed")]
    barrier = threading.Barrier(4)
    outcomes = [None] * 4

    def run(slot):
        barrier.wait()
        try:
            outcomes[slot] = [[frame_probabilities(r) for r in engine.detect_audio(recordings, "renamed")]
                              for _ in range(3)]
        except Exception as error:  # reported below, with the thread's slot
            outcomes[slot] = error

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for outcome in outcomes:
        assert not isinstance(outcome, Exception), outcome
        for repeat in outcome:
            for got, want in zip(repeat, expected):
                np.testing.assert_array_equal(got, want)
