import os
import subprocess
import sys
import textwrap

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

import onnx_models
import zembrel_engine as ze
from model_dirs import classifier_tables, constant_model, detector_tables, sha256_of, toml_text, write_model_dir

# yolo_e2e rows in pixels of the 64x64 test image (letterboxed at scale 1), by falling confidence.
ROWS = np.array([[
    [4, 4, 28, 40, 0.9, 0],        # red area
    [36, 4, 64, 40, 0.8, 1],       # green area, up to the right border
    [8, 50, 56, 62, 0.7, 0],       # black strip: the classifier divides by zero
    [10.4, 10, 11.4, 20, 0.6, 0],  # one pixel wide once rounded
]], dtype=np.float32)
RED_BOX = (4 / 64, 4 / 64, 28 / 64, 40 / 64)
DEGENERATE = "crop window is empty or below the configured minimum after clipping to 64x64"
NON_FINITE = "ONNX Runtime error: softmax logits contain non-finite values"


def colour_ratio_model(path):
    """Logits [mean red, mean green] / (mean red + mean green) of each crop, for any batch size."""
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["n", 3, 32, 32])
    y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 2])
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), n)
             for n, v in [("zero", [0]), ("two", [2]), ("axis1", [1])]]
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("Slice", ["means", "zero", "two", "axis1"], ["red_green"]),
        helper.make_node("ReduceSum", ["red_green", "axis1"], ["total"], keepdims=1),
        helper.make_node("Div", ["red_green", "total"], ["logits"]),
    ]
    model = helper.make_model(helper.make_graph(nodes, "colour_ratio", [x], [y], inits),
                              opset_imports=[helper.make_opsetid("", onnx_models.OPSET)])
    model.ir_version = onnx_models.IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def ratio_classifier(root, name, model_id=None, **crop):
    tables = classifier_tables(model_id or name)
    if crop:
        tables["crop"] = crop
    return write_model_dir(root, name, tables, colour_ratio_model, labels=["red", "green"])


def write_pipeline(root, name, steps, pipeline_id=None):
    lines = ["[pipeline]", f'id = "{pipeline_id or name}"', ""]
    for model, role in steps:
        lines += ["[[pipeline.steps]]", f'model = "{model}"', f'role = "{role}"', ""]
    (root / name).mkdir(parents=True, exist_ok=True)
    (root / name / "pipeline.toml").write_text("\n".join(lines))


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    labelled = {**detector_tables("det"), "labels": {"file": "labels.txt", "format": "one_per_line"}}
    directory = write_model_dir(root, "det", labelled, constant_model({"out": ROWS}), labels=["deer", "fox"])
    labelled["model"].update(version="1.2.0", onnx_sha256=sha256_of(directory / "model.onnx"))
    write_model_dir(root, "det", labelled)
    # Normalised boxes only: rtdetr_topk gives no source-pixel box.
    rtdetr = detector_tables("rtdetr", "rtdetr_topk")
    rtdetr["preprocessing"]["method"] = "resize"
    write_model_dir(root, "rtdetr", rtdetr,
                    constant_model({"out": np.array([[[0.25, 0.35, 0.375, 0.5, 0.9, 0],
                                                      [0.75, 0.35, 0.375, 0.5, 0.8, 0]]], np.float32)}))
    # The directory name differs from the manifest's id: failures name the first, provenance the second.
    ratio_classifier(root, "ratio", model_id="ratio_model", batch_size=4)
    ratio_classifier(root, "ratio_single")
    ratio_classifier(root, "ratio_truncate", window="truncate_extent", expand_pixels=2, batch_size=8)
    write_model_dir(root, "plain", classifier_tables("plain"),
                    constant_model({"out": np.array([[0.0, 3.0]], np.float32)}, (1, 3, 32, 32)), labels=["a", "b"])
    # A manifest beside an ensemble file is left out of the catalog but still loads as a model.
    ratio_classifier(root, "uncatalogued")
    (root / "uncatalogued" / "ensemble.toml").write_text("[ensemble]\n")

    write_pipeline(root, "pipe", [("det", "detector"), ("ratio", "classifier")])
    write_pipeline(root, "two_classifiers", [("ratio_truncate", "classifier"), ("det", "detector"),
                                             ("ratio", "classifier")])
    write_pipeline(root, "detect_only", [("det", "detector")])
    write_pipeline(root, "no_detector", [("ratio", "classifier")])
    write_pipeline(root, "missing_step", [("det", "detector"), ("nowhere", "classifier")])
    # Its file claims the identifier of another pipeline.
    (root / "wrong_kind").mkdir()
    (root / "wrong_kind" / "pipeline.toml").write_text(toml_text(detector_tables("wrong_kind")))
    write_pipeline(root, "impostor", [("det", "detector"), ("ratio_truncate", "classifier")], pipeline_id="pipe")
    return root


@pytest.fixture
def image(tmp_path):
    """64x64: red left half and green right half above a black strip of 16 rows."""
    pixels = np.zeros((64, 64, 3), np.uint8)
    pixels[:48, :32, 0] = 255
    pixels[:48, 32:, 1] = 255
    path = tmp_path / "scene.png"
    Image.fromarray(pixels).save(path)
    return str(path)




def box(b):
    return (b.x_min, b.y_min, b.x_max, b.y_max)


def outcome(detection):
    """The class label, or the failure as stage/code/model id/message."""
    if detection.classification is not None:
        assert detection.failure is None
        return detection.classification.label
    f = detection.failure
    return (f.stage, f.code, f.model_id, f.message)


def test_each_detection_gets_its_crops_class_or_the_reason_it_has_none(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    [result] = engine.pipeline([image], pipeline_id="pipe")
    assert result.pipeline_id == "pipe"
    assert result.image_size == (64, 64)
    assert result.processing_time_ms > 0
    assert [d.detection.label for d in result.detections] == ["deer", "fox", "deer", "deer"]
    assert [outcome(d) for d in result.detections] == [
        "red",
        "green",
        ("classifier", "classifier_inference", "ratio", NON_FINITE),
        ("crop", "crop_degenerate", None, DEGENERATE),
    ]
    red = result.detections[0]
    assert red.classification.confidence == pytest.approx(1 / (1 + np.exp(-1.0)), rel=1e-6)
    assert box(red.crop.bbox) == RED_BOX
    assert (red.crop.width_px, red.crop.height_px, red.crop.coordinate_source) == (24, 36, "normalized_bbox")
    assert result.detections[2].crop is not None
    assert result.detections[3].crop is None
    # The detector's own box is passed on unchanged.
    assert box(red.detection.bbox) == RED_BOX


def test_a_failed_crop_batch_is_retried_crop_by_crop(make_engine, model_dir, image, log_messages):
    retries = log_messages("zembrel_engine.classify")
    engine = make_engine(model_dir=model_dir)
    batched = engine.pipeline([image], detector="det", classifier="ratio")[0]
    assert len([w for w in retries if w.startswith("classifier batch failed; retrying per crop")]) == 1
    single = engine.pipeline([image], detector="det", classifier="ratio_single")[0]
    def codes(result):
        return [d.classification.label if d.failure is None else d.failure.code for d in result.detections]

    assert codes(batched) == codes(single) == ["red", "green", "classifier_inference", "crop_degenerate"]


def test_truncate_extent_crops_from_the_detectors_pixel_box_with_expansion(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    [result] = engine.pipeline([image], detector="det", classifier="ratio_truncate")
    red, green = result.detections[:2]
    assert (outcome(red), outcome(green)) == ("red", "green")
    assert box(red.crop.bbox) == (2 / 64, 2 / 64, 30 / 64, 42 / 64)
    assert (red.crop.width_px, red.crop.height_px, red.crop.coordinate_source) == (28, 40, "detector_pixels")
    # At the image's right border the window grows only to the left.
    assert box(green.crop.bbox) == (34 / 64, 2 / 64, 1.0, 42 / 64)


def test_a_detector_without_pixel_boxes_cannot_feed_a_truncate_extent_classifier(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    [result] = engine.pipeline([image], detector="rtdetr", classifier="ratio_truncate")
    message = ("classifier 'ratio_truncate' requires detector source-pixel coordinates, "
               "but detector 'rtdetr' did not provide them")
    assert [outcome(d) for d in result.detections] == [("crop", "crop_coords_unavailable", "rtdetr", message)] * 2
    assert all(d.crop is None for d in result.detections)
    # Under round_clamp the same detections are cropped from their normalised boxes.
    [rounded] = engine.pipeline([image], detector="rtdetr", classifier="ratio")
    assert [outcome(d) for d in rounded.detections] == ["red", "green"]


def test_stage_provenance_names_both_manifests(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    [both] = engine.pipeline([image], pipeline_id="pipe")
    detector, classifier = both.stage_provenance.detector, both.stage_provenance.classifier
    assert (detector.model_id, detector.model_version) == ("det", "1.2.0")
    assert detector.model_hash == sha256_of(model_dir / "det" / "model.onnx")
    assert (classifier.model_id, classifier.model_version, classifier.model_hash) == ("ratio_model", None, None)

    [only] = engine.pipeline([image], pipeline_id="detect_only")
    assert only.stage_provenance.classifier is None
    assert only.stage_provenance.detector.model_id == "det"
    assert len(only.detections) == 4
    assert all(d.classification is None and d.crop is None and d.failure is None for d in only.detections)


def test_only_the_first_classifier_step_runs_and_the_rest_are_loaded(make_engine, model_dir, image, log_messages):
    warned = log_messages("zembrel_engine.pipeline")
    engine = make_engine(model_dir=model_dir)
    results = engine.pipeline([image, image], pipeline_id="two_classifiers")
    assert [r.stage_provenance.classifier.model_id for r in results] == ["ratio_truncate"] * 2
    assert results[0].detections[0].crop.coordinate_source == "detector_pixels"
    assert warned == ['pipeline runtime executes only the first classifier step pipeline_id="two_classifiers" '
                      'classifier_count=2'] * 2


def test_ad_hoc_pipelines_are_named_after_their_pair(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    [result] = engine.pipeline([image], detector="det", classifier="ratio", top_k=2, threshold=0.75)
    assert result.pipeline_id == "adhoc:det+ratio"
    assert [outcome(d) for d in result.detections] == ["red", "green"]
    assert result.stage_provenance.classifier.model_id == "ratio_model"


@pytest.mark.parametrize("detector, classifier, message", [
    ("ratio", "plain", "Incompatible pipeline: detector=Some(Classifier), classifier=Some(Classifier): "
                       "classifier cannot produce regions"),
    ("det", "rtdetr", "Incompatible pipeline: detector=Some(Detector), classifier=Some(Detector): "
                      "classifier slot must be an image classifier and detector slot must be a detector"),
])
def test_ad_hoc_pairs_of_the_wrong_kinds_are_refused_before_any_image(make_engine, model_dir, image, detector,
                                                                      classifier, message):
    engine = make_engine(model_dir=model_dir)
    calls = []
    with pytest.raises(ze.ZembrelEngineError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        engine.pipeline([image], detector=detector, classifier=classifier, progress_callback=calls.append)
    assert calls == []


def test_ad_hoc_ids_outside_the_catalog_skip_the_compatibility_check(make_engine, model_dir, image, log_messages):
    skipped = log_messages("zembrel_engine.python")
    engine = make_engine(model_dir=model_dir)
    assert "uncatalogued" not in [m.id for m in engine.list_models()]
    [result] = engine.pipeline([image], detector="det", classifier="uncatalogued")
    assert [outcome(d) for d in result.detections][:2] == ["red", "green"]
    # A classifier in the detector slot is only found out when it runs.
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.pipeline([image], detector="uncatalogued", classifier="ratio")
    assert skipped[-2] == (f"skipping {image}: Model 'uncatalogued' is a classifier (postprocessing: softmax). "
                           "Use classify() instead.")


def test_a_missing_ad_hoc_model_fails_before_any_image(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    calls = []
    with pytest.raises(ze.ZembrelEngineError, match="^Model manifest not found: .*nope"):
        engine.pipeline([image], detector="nope", classifier="ratio", progress_callback=calls.append)
    assert calls == []
    with pytest.raises(ze.ZembrelEngineError, match="^Model manifest not found: .*nope"):
        engine.pipeline([image], detector="det", classifier="nope")


@pytest.mark.parametrize("kwargs", [
    {},
    {"detector": "det"},
    {"classifier": "ratio"},
    {"pipeline_id": "pipe", "detector": "det"},
    {"pipeline_id": "pipe", "detector": "det", "classifier": "ratio"},
])
def test_the_mode_must_be_a_pipeline_id_or_a_pair(make_engine, model_dir, image, kwargs):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(ValueError, match="^specify either pipeline_id or both detector and classifier$"):
        engine.pipeline([image], **kwargs)


def test_arguments_are_converted_before_anything_else(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(TypeError):
        engine.pipeline(image, pipeline_id="pipe")
    with pytest.raises(TypeError):
        engine.pipeline([image], detector=3, classifier="ratio")
    with pytest.raises(TypeError):
        engine.pipeline([image], pipeline_id=b"pipe")
    with pytest.raises(OverflowError):
        engine.pipeline([image], pipeline_id="pipe", top_k=-1)


@pytest.mark.parametrize("pipeline_id, message", [
    ("../models", "Path traversal or absolute path rejected: model_id: parent directory traversal not allowed: "
                  "'../models'"),
    ("a/pipe", "Path traversal or absolute path rejected: model_id: path separators not allowed: 'a/pipe'"),
    ("nowhere", "Model manifest not found: "),
    ("wrong_kind", "Expected pipeline manifest ([pipeline] section), found model manifest"),
    ("no_detector", "Invalid pipeline manifest: "),
    ("missing_step", "Model manifest not found: "),
    ("impostor", "Pipeline 'impostor' not found"),
])
def test_named_pipelines_that_cannot_be_prepared(make_engine, model_dir, image, pipeline_id, message):
    engine = make_engine(model_dir=model_dir)
    calls = []
    with pytest.raises(ze.ZembrelEngineError) as raised:
        engine.pipeline([image], pipeline_id=pipeline_id, progress_callback=calls.append)
    assert str(raised.value).startswith(message), str(raised.value)
    assert calls == []


def test_a_pipeline_file_naming_another_id_does_not_replace_that_pipeline(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    refused = []

    # Between the two images of a "pipe" batch, the impostor directory (whose file says
    # "pipe") is read; the second image must still run pipe's own classifier.
    def read_impostor(index, total, filename):
        if index == 0:
            with pytest.raises(ze.ZembrelEngineError) as raised:
                engine.pipeline([], pipeline_id="impostor")
            refused.append(str(raised.value))

    results = engine.pipeline([image, image], pipeline_id="pipe", progress_callback=read_impostor)
    assert refused == ["Pipeline 'impostor' not found"]
    assert [r.stage_provenance.classifier.model_id for r in results] == ["ratio_model", "ratio_model"]


def test_the_batch_loop_skips_failed_images_and_reports_progress(make_engine, model_dir, image, tmp_path,
                                                                 log_messages):
    warned = log_messages("zembrel_engine.python")
    engine = make_engine(model_dir=model_dir)
    missing = str(tmp_path / "missing.png")
    calls = []
    paths = [image, missing, image]
    results = engine.pipeline(paths, pipeline_id="pipe", progress_callback=lambda *a: calls.append(a))
    assert len(results) == 2
    assert calls == [(0, 3, image), (1, 3, missing), (2, 3, image)]
    assert warned[0].startswith(f"skipping {missing}: Image file not found: ")
    assert warned[-1] == "1 file(s) skipped due to errors"
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.pipeline([missing], detector="det", classifier="ratio")
    with pytest.raises(ZeroDivisionError):
        engine.pipeline([image, image], pipeline_id="pipe", progress_callback=lambda *a: 1 / 0)


def test_an_empty_batch_still_prepares_the_pipeline(make_engine, model_dir):
    engine = make_engine(model_dir=model_dir)
    assert engine.pipeline([], pipeline_id="pipe", progress_callback=1) == []
    assert engine.pipeline([], detector="det", classifier="ratio") == []
    with pytest.raises(ze.ZembrelEngineError, match="^Model manifest not found: "):
        engine.pipeline([], pipeline_id="nowhere")


PREPARATION_WITHOUT_THE_INTERPRETER_LOCK = """
import logging, sys, threading
import zembrel_engine as ze

entered, release = threading.Event(), threading.Event()

class BlockFirst(logging.Handler):
    # Holds the first forwarded record (emitted under the engine's loading lock) until released.
    def emit(self, record):
        if not entered.is_set():
            entered.set()
            release.wait(10)

logging.getLogger("zembrel_engine_types.manifest").addHandler(BlockFirst())
engine = ze.PyEngine("cpu", sys.argv[1])
loader = threading.Thread(target=lambda: engine.detect([], "noisy"))
loader.start()
assert entered.wait(10)
# Only a thread that can take the interpreter lock can release the loader.
threading.Timer(0.2, release.set).start()
print(engine.pipeline([], pipeline_id="pipe"))
loader.join()
"""


def test_preparation_does_not_hold_the_interpreter_lock_while_models_load(model_dir):
    noisy = detector_tables("noisy")
    # mode and the legacy flag disagree: reading this manifest logs a warning.
    noisy["inference.trt"] = {"mode": "off", "enabled": True}
    write_model_dir(model_dir, "noisy", noisy, constant_model({"out": ROWS}))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(PREPARATION_WITHOUT_THE_INTERPRETER_LOCK),
                           str(model_dir)], capture_output=True, text=True, timeout=30, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"
