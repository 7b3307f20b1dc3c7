import math

import numpy as np
import pytest
from PIL import Image

import onnx_models
import zembrel_engine as ze
from model_dirs import constant_model, detector_tables, write_classifier_dir, write_model_dir

RED, GREEN, BLUE = (250, 10, 10), (10, 250, 10), (10, 10, 250)


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    write_classifier_dir(root, "colour", lambda path: onnx_models.channel_means(path, ("n", 3, 8, 8)))
    write_classifier_dir(root, "ties", constant_model({"out": np.array([[2.0, 5.0, 5.0]], np.float32)},
                                                      input_shape=(1, 3, 8, 8)), labels=["a", "b"])
    write_model_dir(root, "det", detector_tables("det"), constant_model({"out": np.zeros((1, 10, 6), np.float32)}))
    return root


@pytest.fixture
def images(tmp_path):
    paths = []
    for name, size, colour in [("red.jpg", (40, 30), RED), ("green.png", (9, 17), GREEN), ("blue.PNG", (8, 8), BLUE)]:
        Image.new("RGB", size, colour).save(tmp_path / name, quality=95)
        paths.append(str(tmp_path / name))
    return paths


def test_each_image_gets_its_best_class_and_its_size(make_engine, model_dir, images):
    engine = make_engine(model_dir=model_dir)
    results = engine.classify(images, "colour")
    assert [r.model_id for r in results] == ["colour"] * 3
    assert [r.image_size for r in results] == [(40, 30), (9, 17), (8, 8)]
    assert [[c.label for c in r.classifications] for r in results] == [["red"], ["green"], ["blue"]]
    assert results[0].top1.label_id == 0
    assert all(r.processing_time_ms > 0 for r in results)


def test_top_k_bounds_the_classes_and_keeps_ties_in_class_order(make_engine, model_dir, images):
    engine = make_engine(model_dir=model_dir)
    [every] = engine.classify(images[:1], "colour", top_k=10)
    confidences = [c.confidence for c in every.classifications]
    assert sorted(c.label for c in every.classifications) == ["blue", "green", "red"]
    assert every.top1.label == "red" and confidences == sorted(confidences, reverse=True)
    assert math.fsum(c.confidence for c in every.classifications) == pytest.approx(1.0, abs=1e-6)
    # Single precision reaches Python unchanged.
    assert all(c.confidence == float(np.float32(c.confidence)) for c in every.classifications)
    [tied] = engine.classify(images[:1], "ties", top_k=3)
    assert [(c.label, c.label_id) for c in tied.classifications] == [("b", 1), ("unknown_2", 2), ("a", 0)]
    assert tied.classifications[0].confidence == tied.classifications[1].confidence


@pytest.mark.parametrize(
    "model, top_k, reason",
    [
        # top_k is not checked up front: every file runs and then fails.
        ("colour", 0, "ONNX Runtime error: softmax top_k must be >= 1"),
        ("det", None, "Model 'det' is a detector (postprocessing: yolo_e2e). Use detect() instead."),
    ],
)
def test_a_request_every_file_refuses_fails_file_by_file(make_engine, model_dir, images, python_warnings, model, top_k,
                                                         reason):
    engine = make_engine(model_dir=model_dir)
    calls = []
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.classify(images, model, top_k=top_k, progress_callback=lambda *a: calls.append(a))
    assert python_warnings == [f"skipping {p}: {reason}" for p in images] + ["3 file(s) skipped due to errors"]
    assert [c[0] for c in calls] == [0, 1, 2]


def test_failed_files_are_logged_left_out_and_still_reported(make_engine, model_dir, images, python_warnings, tmp_path):
    engine = make_engine(model_dir=model_dir)
    missing = str(tmp_path / "missing.jpg")
    paths = [images[0], missing, images[2]]
    calls = []
    results = engine.classify(paths, "colour", progress_callback=lambda *a: calls.append(a))
    assert [r.top1.label for r in results] == ["red", "blue"]
    assert calls == [(0, 3, images[0]), (1, 3, missing), (2, 3, images[2])]
    assert len(python_warnings) == 2
    assert python_warnings[0].startswith(f"skipping {missing}: Image file not found: ")
    assert python_warnings[1] == "1 file(s) skipped due to errors"


def test_callback_exceptions_end_the_call_at_once(make_engine, model_dir, images, python_warnings, tmp_path):
    engine = make_engine(model_dir=model_dir)
    calls = []

    def stop_at_second(index, total, name):
        calls.append(index)
        if index == 1:
            raise KeyError("stop")

    paths = [images[0], str(tmp_path / "missing.jpg"), images[2]]
    with pytest.raises(KeyError, match="stop"):
        engine.classify(paths, "colour", progress_callback=stop_at_second)
    assert calls == [0, 1]
    assert not any(w.endswith("skipped due to errors") for w in python_warnings)
    with pytest.raises(TypeError):
        engine.classify(images, "colour", progress_callback=3)


def test_arguments_are_checked_before_the_model_is_looked_up(make_engine, model_dir, images):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(TypeError):
        engine.classify(images[0], "unknown")
    with pytest.raises(OverflowError):
        engine.classify(images, "unknown", top_k=-1)
    with pytest.raises(OverflowError):
        engine.classify(images, "unknown", top_k=2**32)
    with pytest.raises(ze.ZembrelEngineError, match="^Model manifest not found: "):
        engine.classify([], "unknown")
    assert engine.classify([], "colour", progress_callback=3) == []
    results = engine.classify(tuple(images), model="colour", top_k=2, progress_callback=None)
    assert [len(r.classifications) for r in results] == [2, 2, 2]
