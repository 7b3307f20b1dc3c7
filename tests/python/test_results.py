"""The read-only result classes, on what the real runners return for generated models."""

import functools
import gc
import json
import os
import pathlib
import pickle
import struct
import types

import numpy as np
import pytest
from PIL import Image

import audio_models
import ensemble_dirs
import event_models
from model_dirs import (constant_model, detector_tables, sha256_of, write_box_detector_dir, write_classifier_dir,
                        write_model_dir)
import zembrel_engine as ze
from zembrel_engine import _zembrel_engine_core as core

CLASS_ATTRIBUTES = {
    "BBox": ["x_min", "y_min", "x_max", "y_max"],
    "Detection": ["label", "label_id", "confidence", "bbox"],
    "DetectResult": ["model_id", "image_size", "processing_time_ms", "detections", "path"],
    "Classification": ["label", "label_id", "confidence"],
    "ClassifyResult": ["model_id", "image_size", "processing_time_ms", "classifications", "top1", "path"],
    "EmbedResult": [
        "vector", "dim", "normalized", "metric", "model_id", "embedding_version", "model_hash",
        "embed_schema_version", "image_width", "image_height", "processing_time_ms", "path",
    ],
    "PipelineCropRegion": ["bbox", "width_px", "height_px", "coordinate_source"],
    "PipelineFailure": ["stage", "code", "model_id", "message"],
    "PipelineStageProvenance": ["model_id", "model_version", "model_hash"],
    "PipelineProvenance": ["detector", "classifier"],
    "PipelineDetection": ["detection", "classification", "crop", "failure"],
    "PipelineResult": ["pipeline_id", "image_size", "processing_time_ms", "detections", "stage_provenance", "path"],
    "AudioClass": ["class_idx", "label", "probability"],
    "AudioSegment": ["start_time_s", "end_time_s", "confidence", "classes"],
    "AudioResult": [
        "model_id", "duration_s", "sample_rate", "window_s", "stride_s", "processing_time_ms", "segments", "path",
    ],
    "AudioEvent": [
        "start_time_s", "end_time_s", "low_freq_hz", "high_freq_hz", "peak_time_s", "peak_freq_hz", "confidence",
        "classes",
    ],
    "AudioEventResult": [
        "model_id", "duration_s", "analyzed_duration_s", "sample_rate", "clip_duration_s", "clip_stride_s",
        "processing_time_ms", "events", "path",
    ],
    "ModelInfo": [
        "id", "model_type", "subtype", "default", "version", "description", "onnx_sha256", "onnx_size_bytes",
        "embedding_version", "embedding_dim", "normalized", "metric",
    ],
}
CLASS_NAMES = list(CLASS_ATTRIBUTES)

DOCSTRINGS = {
    "BBox": "Axis-aligned bounding box in normalized [0,1] coordinates.",
    "Detection": "A single detection (bbox + label + confidence).",
    "DetectResult": "Full detection output for a single image.",
    "Classification": "A single classification prediction.",
    "ClassifyResult": "Full classification output for a single image.",
    "EmbedResult": "Full image-embedding output for a single image.",
    "PipelineCropRegion": None,
    "PipelineFailure": None,
    "PipelineStageProvenance": None,
    "PipelineProvenance": None,
    "PipelineDetection": "A detection with an optional classification (from pipeline).",
    "PipelineResult": "Full pipeline output for a single image.",
    "AudioClass": "A single class entry within an AudioSegment's top-K classification output.",
    "AudioSegment": "A single detected audio segment.",
    "AudioResult": "Full audio detection output for a single audio file.",
    "AudioEvent": None,
    "AudioEventResult": None,
    "ModelInfo": "Model metadata (id, type, default status).",
}


def f32(value):
    """The single-precision value nearest to `value`, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def write_encoder(root, name, embedding, **model):
    """An encoder whose embedding is (3, 4, 0) for every image, with its checksum and size."""
    tables = {
        "model": {"id": name, "format": "onnx", "file": "model.onnx", **model},
        "preprocessing": {"method": "resize", "input_size": [32, 32], "layout": "nchw", "normalization": "unit"},
        "inference": {"strategy": "single"},
        "postprocessing": {"method": "embedding"},
        "embedding": embedding,
    }
    output = np.array([[3.0, 4.0, 0.0]], np.float32)
    directory = write_model_dir(root, name, tables, constant_model({"embedding": output}, (1, 3, 32, 32)))
    tables["model"].update(onnx_sha256=sha256_of(directory / "model.onnx"),
                           onnx_size_bytes=(directory / "model.onnx").stat().st_size)
    write_model_dir(root, name, tables)


def write_models(root):
    # rtdetr_topk rows (cx, cy, w, h, score, class) normalised to the image: deer 0.8 at (0.25, 0.5, 0.75, 1.0),
    # and class 7, beyond the labels, 0.625 at (0.125, 0.25, 0.375, 0.75).
    write_box_detector_dir(root, "boxes", [[0.5, 0.75, 0.5, 0.5, 0.8, 0], [0.25, 0.5, 0.25, 0.5, 0.625, 7]])
    write_box_detector_dir(root, "overhead", [[0.5, 0.5, 0.25, 0.25, 0.9, 0]], subtype="overhead")
    logits = np.log(np.array([[0.125, 0.8, 0.075]], np.float32))
    write_classifier_dir(root, "species", constant_model({"out": logits}, (1, 3, 32, 32)),
                         labels=("cat", "fox", "dog"), size=(32, 32))
    write_encoder(root, "clip-vit", {"version": "emb-v1", "dim": 3, "metric": "l2"}, version="1.2.0",
                  description="image encoder", default=True)
    # yolo_e2e rows in pixels of a 64 x 64 image: a box the classifier gets, and one too thin to crop.
    rows = np.array([[[4, 4, 28, 40, 0.9, 0], [10.4, 10, 11.4, 20, 0.6, 0]]], np.float32)
    tables = {**detector_tables("det"), "labels": {"file": "labels.txt", "format": "one_per_line"}}
    directory = write_model_dir(root, "det", tables, constant_model({"out": rows}), labels=["deer", "fox"])
    tables["model"].update(version="5.0", onnx_sha256=sha256_of(directory / "model.onnx"))
    write_model_dir(root, "det", tables)
    # Equal logits: every class at one half.
    write_model_dir(root, "birds", audio_models.mel_tables("birds", method="softmax"),
                    functools.partial(audio_models.mel_band_softmax, classes=2, gain=0.0), labels=["robin", "wren"])
    # A detector without labels: its one class has no label.
    write_model_dir(root, "calls", audio_models.mel_tables("calls", labels=False, threshold=0.0),
                    functools.partial(audio_models.mel_mean_logit, gain=0.0, bias=0.0))
    write_model_dir(root, "events", event_models.event_tables("events"),
                    event_models.constant_event_maps(*event_models.ranked_peaks()), labels=["bird", "frog"])
    return root


@pytest.fixture(scope="module")
def workspace(tmp_path_factory):
    """The model directory and the inputs: a 640 x 480 photo, a 64 x 64 scene (red and green above a black
    strip) and a 3 s recording at 16 kHz."""
    root = tmp_path_factory.mktemp("results")
    models = write_models(root / "models")
    photo = root / "photo.png"
    Image.new("RGB", (640, 480), (90, 120, 40)).save(photo)
    pixels = np.zeros((64, 64, 3), np.uint8)
    pixels[:48, :32, 0] = 255
    pixels[:48, 32:, 1] = 255
    scene = root / "scene.png"
    Image.fromarray(pixels).save(scene)
    recording = ensemble_dirs.write_wav(root / "recording.wav", [ensemble_dirs.chirp(3.0, 16000)], 16000)
    return models, {"photo": str(photo), "scene": str(scene), "recording": str(recording)}


def run_every_runner(engine, files):
    r = {}
    [r["DetectResult"]] = engine.detect([files["photo"]], "boxes")
    [r["DetectResult.empty"]] = engine.detect([files["photo"]], "boxes", threshold=0.9)
    r["Detection"] = r["DetectResult"].detections[0]
    r["BBox"] = r["Detection"].bbox
    r["bboxes"] = [d.bbox for d in r["DetectResult"].detections]
    [r["ClassifyResult"]] = engine.classify([files["photo"]], "species", top_k=2)
    r["Classification"] = r["ClassifyResult"].classifications[0]
    [r["EmbedResult"]] = engine.embed([files["photo"]], "clip-vit")
    [r["PipelineResult"]] = engine.pipeline([files["scene"]], detector="det", classifier="species")
    r["PipelineDetection"], r["PipelineDetection.unclassified"] = r["PipelineResult"].detections
    r["PipelineCropRegion"] = r["PipelineDetection"].crop
    r["PipelineFailure"] = r["PipelineDetection.unclassified"].failure
    r["PipelineProvenance"] = r["PipelineResult"].stage_provenance
    r["PipelineStageProvenance"] = r["PipelineProvenance"].detector
    [r["AudioResult"]] = engine.detect_audio([files["recording"]], "birds", segment_duration_s=1.5, stride_s=0.75)
    r["AudioSegment"] = r["AudioResult"].segments[1]
    r["AudioClass"] = r["AudioSegment"].classes[0]
    [calls] = engine.detect_audio([files["recording"]], "calls")
    r["AudioClass.unlabelled"] = calls.segments[0].classes[0]
    [r["AudioEventResult"]] = engine.detect_audio_events([files["recording"]], "events")
    # Row 6 of the event grid lies at 1906.25 Hz.
    r["AudioEvent"] = r["AudioEventResult"].events[1]
    [r["AudioEventResult.unclassified"]] = engine.detect_audio_events([files["recording"]], "events",
                                                                       classification_threshold=0.95)
    r["ModelInfo"] = engine.model_info("overhead")
    r["ModelInfo.encoder"] = engine.model_info("clip-vit")
    r["ModelInfo.list"] = engine.list_models()
    r["trt_state"] = engine.trt_state("boxes")
    return r


@pytest.fixture(scope="module")
def results(workspace):
    """One result of every class; the engine is gone before the tests read them."""
    models, files = workspace
    engine = ze.PyEngine("cpu", str(models))
    try:
        return run_every_runner(engine, files)
    finally:
        del engine
        gc.collect()


@pytest.fixture
def embedding(make_engine, workspace):
    """A fresh embedding, for the tests that write into its vector."""
    models, files = workspace
    [result] = make_engine(model_dir=models).embed([files["photo"]], "clip-vit")
    return result


# ---- classes ----


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_reports_the_package_module_its_doc_and_its_attributes_in_order(name):
    cls = getattr(core, name)
    assert cls.__module__ == "zembrel_engine._zembrel_engine_core"
    assert cls.__name__ == name
    assert cls.__doc__ == DOCSTRINGS[name]
    descriptors = [k for k, v in vars(cls).items() if isinstance(v, types.GetSetDescriptorType)]
    assert descriptors == CLASS_ATTRIBUTES[name]


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_cannot_be_instantiated_from_python(name):
    cls = getattr(core, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls.__new__(cls)


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_every_attribute_is_read_only(results, name):
    obj = results[name]
    assert type(obj) is getattr(core, name)
    for attribute in CLASS_ATTRIBUTES[name]:
        with pytest.raises(AttributeError):
            setattr(obj, attribute, getattr(obj, attribute))
        with pytest.raises(AttributeError):
            delattr(obj, attribute)
    with pytest.raises(AttributeError):
        obj.extra = 1


def test_only_the_documented_members_carry_docstrings():
    assert core.ModelInfo.subtype.__doc__ == (
        'Manifest [model].subtype hint: "overhead" or "standard", derived from model_type.'
    )
    assert core.ModelInfo.model_type.__doc__ is None
    assert core.ClassifyResult.top1.__doc__ == "First classification (highest confidence) or None when empty."
    assert core.BBox.to_pixels.__doc__ == "Convert normalized [0,1] bbox to pixel coordinates."
    assert core.BBox.to_pixels.__text_signature__ == "($self, width, height)"


# ---- text forms and lengths ----
# Special floats, boxes beyond the image, empty classifications and embeddings, which no runner
# returns, are covered by the binding's C++ tests.


@pytest.mark.parametrize(
    "key, text",
    [
        ("BBox", "BBox(x_min=0.2500, y_min=0.5000, x_max=0.7500, y_max=1.0000)"),
        ("Detection", "Detection(label='deer', confidence=0.8000, bbox=BBox(x_min=0.2500, y_min=0.5000, "
                      "x_max=0.7500, y_max=1.0000))"),
        ("DetectResult", "DetectResult(model_id='boxes', image_size=(640, 480), detections=2)"),
        ("DetectResult.empty", "DetectResult(model_id='boxes', image_size=(640, 480), detections=0)"),
        ("Classification", "Classification(label='fox', confidence=0.8000)"),
        ("ClassifyResult", "ClassifyResult(model_id='species', image_size=(640, 480), classifications=2)"),
        ("EmbedResult", "EmbedResult(model_id='clip-vit', dim=3, normalized=true, metric='l2')"),
        ("PipelineDetection", "PipelineDetection(det='deer' 0.9000, cls='fox' 0.8000)"),
        ("PipelineDetection.unclassified", "PipelineDetection(det='deer' 0.6000, cls=None)"),
        ("PipelineResult", "PipelineResult(pipeline_id='adhoc:det+species', image_size=(64, 64), detections=2)"),
        ("AudioClass", "AudioClass(idx=0, label='robin', p=0.5000)"),
        ("AudioClass.unlabelled", "AudioClass(idx=0, label=None, p=0.5000)"),
        ("AudioSegment", "AudioSegment(start=0.75s, end=2.25s, confidence=0.5000)"),
        ("AudioResult", "AudioResult(model_id='birds', duration=3.00s, stride=0.750s, segments=3)"),
        # 1906.25 and 2306.25 are ties in single precision: one decimal rounds them to even.
        ("AudioEvent", "AudioEvent(start=0.2800s, end=0.5800s, low=1906.2Hz, high=2306.2Hz, confidence=0.8000)"),
        ("AudioEventResult", "AudioEventResult(model_id='events', duration=3.00s, analyzed=3.00s, events=12)"),
        ("ModelInfo", "ModelInfo(id='overhead', model_type='overhead_detector', subtype='overhead', default=false)"),
        ("ModelInfo.encoder", "ModelInfo(id='clip-vit', model_type='image_encoder', subtype='standard', "
                              "default=true)"),
    ],
)
def test_repr_follows_its_template(results, key, text):
    assert repr(results[key]) == text


@pytest.mark.parametrize(
    "name", ["PipelineCropRegion", "PipelineFailure", "PipelineStageProvenance", "PipelineProvenance"]
)
def test_pipeline_parts_use_the_default_object_text(results, name):
    assert repr(results[name]).startswith(f"<zembrel_engine._zembrel_engine_core.{name} object at 0x")


@pytest.mark.parametrize(
    "key, length",
    [
        ("DetectResult", 2),
        ("DetectResult.empty", 0),
        ("ClassifyResult", 2),
        ("EmbedResult", 3),
        ("PipelineResult", 2),
        ("AudioResult", 3),
        ("AudioEventResult", 12),
    ],
)
def test_len_counts_the_items(results, key, length):
    assert len(results[key]) == length


@pytest.mark.parametrize("name", ["BBox", "Detection", "Classification", "AudioClass", "ModelInfo"])
def test_classes_without_items_have_no_length(results, name):
    with pytest.raises(TypeError):
        len(results[name])


# ---- values ----


def test_floats_keep_single_precision(results):
    assert results["Detection"].confidence == 0.800000011920929
    assert results["Detection"].bbox.x_min == 0.25
    assert results["DetectResult"].detections[1].confidence == 0.625
    assert results["AudioEvent"].low_freq_hz == 1906.25
    for key in ("DetectResult", "ClassifyResult", "EmbedResult", "PipelineResult", "AudioResult", "AudioEventResult"):
        elapsed = results[key].processing_time_ms
        assert elapsed > 0 and f32(elapsed) == elapsed, key
    confidence = results["Classification"].confidence
    assert f32(confidence) == confidence and confidence == pytest.approx(0.8)


def test_detection_results_expose_their_records(results):
    detect = results["DetectResult"]
    assert detect.model_id == "boxes"
    assert detect.image_size == (640, 480)
    deer, unknown = detect.detections
    assert (deer.label, deer.label_id, deer.confidence) == ("deer", 0, f32(0.8))
    assert (unknown.label, unknown.label_id) == ("unknown_7", 7)
    bbox = unknown.bbox
    assert (bbox.x_min, bbox.y_min, bbox.x_max, bbox.y_max) == (0.125, 0.25, 0.375, 0.75)
    assert results["DetectResult.empty"].detections == []


def test_object_valued_attributes_are_built_fresh_on_every_read(results):
    detect = results["DetectResult"]
    first, second = detect.detections, detect.detections
    assert first is not second and first[0] is not second[0]
    first.clear()
    assert len(detect.detections) == 2
    detection = results["Detection"]
    a, b = detection.bbox, detection.bbox
    assert a is not b and a != b  # identity equality: no comparison of their own
    assert (a.x_min, a.y_max) == (b.x_min, b.y_max)
    assert results["PipelineResult"].stage_provenance is not results["PipelineResult"].stage_provenance


def test_classify_top1_is_the_first_classification(results):
    top1 = results["ClassifyResult"].top1
    assert (top1.label, top1.label_id) == ("fox", 1)
    assert top1.confidence == results["ClassifyResult"].classifications[0].confidence
    assert top1 is not results["ClassifyResult"].top1
    assert [c.label for c in results["ClassifyResult"].classifications] == ["fox", "cat"]


def test_pipeline_results_expose_crops_failures_and_provenance(workspace, results):
    models, _ = workspace
    pipeline = results["PipelineResult"]
    assert pipeline.pipeline_id == "adhoc:det+species"
    assert pipeline.image_size == (64, 64)
    classified, failed = pipeline.detections
    assert classified.classification.label == "fox"
    assert classified.failure is None
    crop = classified.crop
    assert (crop.width_px, crop.height_px, crop.coordinate_source) == (24, 36, "normalized_bbox")
    assert (crop.bbox.x_min, crop.bbox.y_max) == (0.0625, 0.625)
    assert failed.classification is None and failed.crop is None
    failure = failed.failure
    assert (failure.stage, failure.code, failure.model_id, failure.message) == (
        "crop", "crop_degenerate", None, "crop window is empty or below the configured minimum after clipping to 64x64")
    provenance = pipeline.stage_provenance
    assert (provenance.detector.model_id, provenance.detector.model_version) == ("det", "5.0")
    assert provenance.detector.model_hash == sha256_of(models / "det" / "model.onnx")
    classifier = provenance.classifier
    assert (classifier.model_id, classifier.model_version, classifier.model_hash) == ("species", None, None)


def test_audio_results_expose_their_records(results):
    audio = results["AudioResult"]
    assert (audio.model_id, audio.duration_s, audio.sample_rate) == ("birds", 3.0, 16000)
    assert (audio.window_s, audio.stride_s) == (1.5, 0.75)
    assert [(s.start_time_s, s.end_time_s, s.confidence) for s in audio.segments] == [
        (0.0, 1.5, 0.5), (0.75, 2.25, 0.5), (1.5, 3.0, 0.5)]
    robin, wren = audio.segments[0].classes
    assert (robin.class_idx, robin.label, robin.probability) == (0, "robin", 0.5)
    assert (wren.class_idx, wren.label, wren.probability) == (1, "wren", 0.5)
    unlabelled = results["AudioClass.unlabelled"]
    assert (unlabelled.class_idx, unlabelled.label, unlabelled.probability) == (0, None, 0.5)
    event = results["AudioEvent"]
    assert (event.peak_time_s, event.peak_freq_hz, event.low_freq_hz) == (f32(0.28), 1906.25, 1906.25)
    assert [(c.label, c.probability) for c in event.classes] == [("bird", f32(0.8))]
    events = results["AudioEventResult"]
    assert (events.duration_s, events.analyzed_duration_s, events.sample_rate) == (3.0, 3.0, 16000)
    assert (events.clip_duration_s, events.clip_stride_s) == (1.0, 1.0)
    assert len(events.events) == 12 and events.events[0].classes[0].label == "bird"
    assert all(e.classes == [] for e in results["AudioEventResult.unclassified"].events)


def test_model_info_carries_catalog_facts_or_none(workspace, results):
    models, _ = workspace
    bare = results["ModelInfo"]
    assert (bare.id, bare.model_type, bare.subtype, bare.default) == ("overhead", "overhead_detector", "overhead", False)
    for attribute in CLASS_ATTRIBUTES["ModelInfo"][4:]:
        assert getattr(bare, attribute) is None, attribute
    encoder = results["ModelInfo.encoder"]
    model_file = models / "clip-vit" / "model.onnx"
    assert [getattr(encoder, a) for a in CLASS_ATTRIBUTES["ModelInfo"]] == [
        "clip-vit", "image_encoder", "standard", True, "1.2.0", "image encoder", sha256_of(model_file),
        model_file.stat().st_size, "emb-v1", 3, True, "l2",
    ]
    assert sorted(info.id for info in results["ModelInfo.list"]) == sorted(p.name for p in models.iterdir())


def test_trt_state_view_is_a_dict_with_state_first(results):
    state = results["trt_state"]
    assert list(state.items()) == [("state", "unsupported"), ("detail", None)]


# ---- BBox.to_pixels ----


@pytest.mark.parametrize(
    "index, width, height, pixels",
    [
        (0, 640, 480, (160, 240, 480, 480)),
        (0, 4294967295, 0, (1073741824, 0, 3221225472, 0)),
        # 0.125 x 4 = 0.5, 0.25 x 2 = 0.5, and 1.5 twice: halves round away from zero.
        (1, 4, 2, (1, 1, 2, 2)),
        (1, 0, 0, (0, 0, 0, 0)),
    ],
)
def test_to_pixels_rounds_half_away_from_zero(results, index, width, height, pixels):
    assert results["bboxes"][index].to_pixels(width, height) == pixels


def test_to_pixels_takes_keywords(results):
    assert results["BBox"].to_pixels(height=480, width=640) == (160, 240, 480, 480)


@pytest.mark.parametrize(
    "width, height, error, argument",
    [
        (-1, 10, OverflowError, "width"),
        (4294967296, 10, OverflowError, "width"),
        (10, -1, OverflowError, "height"),
        (1.5, 10, TypeError, "width"),
        (10, "10", TypeError, "height"),
        # width is converted first
        (1.5, -1, TypeError, "width"),
    ],
)
def test_to_pixels_refuses_values_outside_unsigned_32_bits(results, width, height, error, argument):
    with pytest.raises(error) as raised:
        results["BBox"].to_pixels(width, height)
    assert f"while processing '{argument}'" in getattr(raised.value, "__notes__", [])


def test_to_pixels_requires_both_arguments(results):
    with pytest.raises(TypeError):
        results["BBox"].to_pixels(640)


# ---- the embedding vector ----


def test_embedding_vector_is_one_float32_array_shared_by_every_read(embedding):
    vector = embedding.vector
    assert vector is embedding.vector
    assert isinstance(vector, np.ndarray)
    assert vector.dtype == np.float32 and vector.ndim == 1 and vector.strides == (4,)
    assert len(vector) == embedding.dim == len(embedding) == 3
    assert vector.tolist() == [f32(0.6), f32(0.8), 0.0]
    assert vector.flags.writeable
    vector[0] = 5.0
    assert embedding.vector[0] == 5.0


def test_embedding_vector_is_not_copied_and_outlives_its_result(embedding):
    vector = embedding.vector
    # The array does not own its memory: an internal holder does, as its base.
    assert not vector.flags.owndata
    assert not isinstance(vector.base, np.ndarray)
    assert type(vector.base).__name__ == "_EmbeddingBuffer"
    del embedding
    gc.collect()
    assert vector.tolist() == [f32(0.6), f32(0.8), 0.0]
    vector[2] = 1.5
    assert vector[2] == 1.5


def test_embedding_facts(workspace, results):
    models, _ = workspace
    embed = results["EmbedResult"]
    assert (embed.normalized, embed.metric, embed.model_id) == (True, "l2", "clip-vit")
    assert (embed.embedding_version, embed.embed_schema_version) == ("emb-v1", "1.0")
    assert embed.model_hash == sha256_of(models / "clip-vit" / "model.onnx")
    assert (embed.image_width, embed.image_height) == (640, 480)


def test_the_embedding_holder_is_not_a_public_name():
    assert not hasattr(core, "_EmbeddingBuffer")


# ---- Python to native, as the output functions read it ----
# The records they get back are compared field by field in the binding's C++ tests.


def test_export_reads_a_detection_result_as_the_object_shows_it(results):
    detect = results["DetectResult"]
    coco = json.loads(ze.export_results([("photo.png", detect)], "coco"))
    width, height = detect.image_size
    assert coco["images"] == [{"file_name": "photo.png", "height": height, "id": 1, "width": width}]
    names = {c["id"]: c["name"] for c in coco["categories"]}
    shown = []
    for d in detect.detections:
        b = d.bbox
        shown.append((d.label, d.label_id, d.confidence,
                      [b.x_min * width, b.y_min * height, (b.x_max - b.x_min) * width, (b.y_max - b.y_min) * height]))
    assert [(names[a["category_id"]], a["category_id"], a["score"], a["bbox"]) for a in coco["annotations"]] == shown
    summary = ze.summarize([detect, results["DetectResult.empty"]])
    assert (summary["total_images"], summary["total_detections"], summary["confidence_max"]) == (2, 2, f32(0.8))


def test_export_reads_a_pipeline_result_with_its_classifications(results):
    pipeline = results["PipelineResult"]
    rows = ze.export_results([("scene.png", pipeline)], "csv").splitlines()[1:]
    classified, unclassified = pipeline.detections
    expected = []
    for d, named in ((classified, classified.classification), (unclassified, unclassified.detection)):
        b = d.detection.bbox
        values = ",".join(f"{v:.6f}" for v in (named.confidence, b.x_min, b.y_min, b.x_max, b.y_max))
        expected.append(f"scene.png,{named.label},{values}")
    assert rows == expected


def test_numpy_is_imported_only_when_an_embedding_array_is_made(run_python, workspace):
    models, files = workspace
    done = run_python(
        f"""
        import sys
        import zembrel_engine as ze
        engine = ze.PyEngine("cpu", {str(models)!r})
        engine.detect([{files["photo"]!r}], "boxes")
        print("numpy" in sys.modules)
        engine.embed([{files["photo"]!r}], "clip-vit")
        print("numpy" in sys.modules)
        """
    )
    assert done.stdout.split() == ["False", "True"]


def test_an_embedding_without_numpy_fails_with_a_python_exception(run_python, workspace):
    models, files = workspace
    done = run_python(
        f"""
        import sys
        sys.modules["numpy"] = None
        import zembrel_engine as ze
        engine = ze.PyEngine("cpu", {str(models)!r})
        try:
            engine.embed([{files["photo"]!r}], "clip-vit")
        except ImportError as error:
            print("ImportError")
        """
    )
    assert done.stdout.strip() == "ImportError"


def test_a_re_import_keeps_the_classes_so_earlier_results_stay_instances(run_python, workspace):
    models, files = workspace
    done = run_python(
        f"""
        import importlib
        import sys
        from zembrel_engine import _zembrel_engine_core as first
        engine = first.PyEngine("cpu", {str(models)!r})
        [old] = engine.detect([{files["photo"]!r}], "boxes")
        del sys.modules["zembrel_engine._zembrel_engine_core"]
        second = importlib.import_module("zembrel_engine._zembrel_engine_core")
        print(second is not first, type(old) is second.DetectResult)
        print(second.export_results([("photo.png", old)], "csv"), end="")
        """
    )
    assert done.stdout.splitlines() == [
        "True True",
        "file,label,confidence,x_min,y_min,x_max,y_max",
        "photo.png,deer,0.800000,0.250000,0.500000,0.750000,1.000000",
        "photo.png,unknown_7,0.625000,0.125000,0.250000,0.375000,0.750000",
    ]


# ---- the input each result came from ----

IMAGES = {"a.png": (40, 30), "c.png": (50, 20), "d.png": (70, 60)}
# Whole seconds at 16 kHz.
RECORDINGS = {"a.wav": 1.0, "c.wav": 2.0, "d.wav": 3.0}


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """Relative inputs in the forms a caller writes them, a corrupt file second: for images and for recordings,
    (the inputs, what tells each input's result apart: its image size or its duration)."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in").mkdir()
    for name, size in IMAGES.items():
        Image.new("RGB", size, (90, 120, 40)).save(tmp_path / "in" / name)
    for name, seconds in RECORDINGS.items():
        ensemble_dirs.write_wav(tmp_path / "in" / name, [ensemble_dirs.chirp(seconds, 16000)], 16000)
    for name in ("broken.png", "broken.wav"):
        (tmp_path / "in" / name).write_bytes(b"RIFF\x10\0\0\0WAVEnot a picture nor a sound")

    def forms(suffix, facts):
        a, c, d = facts
        # "./" stays in a str; a Path gives its own text.
        given = [f"in/./a.{suffix}", pathlib.Path(f"in/broken.{suffix}"), pathlib.Path(f"in/c.{suffix}"),
                 f"in//d.{suffix}"]
        return given, {os.fspath(given[0]): a, os.fspath(given[2]): c, os.fspath(given[3]): d}

    return {"images": forms("png", IMAGES.values()), "recordings": forms("wav", RECORDINGS.values())}


BATCHES = {
    "detect": ("images", lambda engine, paths: engine.detect(paths, "boxes")),
    "classify": ("images", lambda engine, paths: engine.classify(paths, "species")),
    "embed_aligned": ("images", lambda engine, paths: engine.embed_aligned(paths, "clip-vit")),
    "pipeline": ("images", lambda engine, paths: engine.pipeline(paths, detector="det", classifier="species")),
    "detect_audio": ("recordings", lambda engine, paths: engine.detect_audio(paths, "birds")),
    "detect_audio_events": ("recordings", lambda engine, paths: engine.detect_audio_events(paths, "events")),
}


def told_apart(result):
    if isinstance(result, core.EmbedResult):
        return (result.image_width, result.image_height)
    return result.image_size if hasattr(result, "image_size") else result.duration_s


@pytest.mark.parametrize("method", BATCHES)
def test_every_result_names_its_own_input_when_a_file_before_it_failed(make_engine, workspace, inputs, monkeypatch,
                                                                       method):
    # Windows of two make the embedding's outcomes cross a window.
    monkeypatch.setenv("ZEMBREL_ENGINE_EMBED_WINDOW", "2")
    models, _ = workspace
    kind, run = BATCHES[method]
    given, facts = inputs[kind]
    results = run(make_engine(model_dir=models), given)
    if method == "embed_aligned":
        assert results[1] is None
        results = [r for r in results if r is not None]
    assert [r.path for r in results] == list(facts)
    for result in results:
        assert told_apart(result) == facts[result.path]
        assert result.path not in repr(result)


def test_a_coco_export_built_from_each_results_path_names_the_right_image(make_engine, workspace, inputs):
    models, _ = workspace
    given, sizes = inputs["images"]
    results = make_engine(model_dir=models).detect(given, "boxes")
    document = json.loads(ze.export_results([(r.path, r) for r in results], "coco"))
    assert {image["file_name"]: (image["width"], image["height"]) for image in document["images"]} == sizes


# ---- pickling ----


def same_result(a, b):
    """Equal class and equal attributes, nested results and embedding arrays included."""
    assert type(a) is type(b)
    if isinstance(a, list):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            same_result(x, y)
        return
    if isinstance(a, np.ndarray):
        assert b.dtype == np.float32 and b.shape == a.shape
        assert a.tobytes() == b.tobytes()
        return
    name = type(a).__name__
    if name not in CLASS_ATTRIBUTES:
        assert a == b or (a != a and b != b)
        return
    for attribute in CLASS_ATTRIBUTES[name]:
        same_result(getattr(a, attribute), getattr(b, attribute))


PICKLED = CLASS_NAMES + ["DetectResult.empty", "PipelineDetection.unclassified", "AudioClass.unlabelled",
                         "AudioEventResult.unclassified", "ModelInfo.encoder", "ModelInfo.list"]


@pytest.mark.parametrize("name", PICKLED)
def test_every_result_class_comes_back_from_pickle_equal(results, name):
    original = results[name]
    for protocol in (2, pickle.HIGHEST_PROTOCOL):
        copy = pickle.loads(pickle.dumps(original, protocol=protocol))
        same_result(original, copy)
        if " at 0x" not in repr(original):
            assert repr(copy) == repr(original)


def test_a_pickled_embedding_keeps_its_current_float32_values(embedding):
    embedding.vector[1] = 0.5
    copy = pickle.loads(pickle.dumps(embedding))
    assert copy.vector.dtype == np.float32
    assert copy.vector.tolist() == [0.6000000238418579, 0.5, 0.0]
    # The copy owns its own values.
    copy.vector[0] = 2.0
    assert embedding.vector[0] == np.float32(0.6)


def test_a_malformed_state_is_refused(results):
    restore, (state, path) = results["DetectResult"].__reduce__()
    assert restore.__self__ is core.DetectResult
    for bad in (state[:-1], state + b"\0", b"", b"\xff" * 8):
        with pytest.raises(ValueError, match="malformed result state"):
            restore(bad, path)
    for bad_arguments in (("text",), (state, 5), (state, path.encode()), (state, path, path), ()):
        with pytest.raises(TypeError):
            restore(*bad_arguments)
    # Classes without an input path take no path.
    restore_box, (box_state,) = results["BBox"].__reduce__()
    with pytest.raises(TypeError):
        restore_box(box_state, path)


WITH_PATHS = ["DetectResult", "ClassifyResult", "EmbedResult", "PipelineResult", "AudioResult", "AudioEventResult"]


@pytest.mark.parametrize("name", WITH_PATHS)
def test_a_state_pickled_before_results_had_paths_loads_with_an_empty_path(workspace, results, name):
    _, files = workspace
    original = results[name]
    restore, (state, path) = original.__reduce__()
    assert path == original.path and path in files.values()
    # A pickle as the earlier version wrote it: the same bytes, no path beside them.
    class EarlierForm:
        def __reduce__(self):
            return restore, (state,)

    old = pickle.loads(pickle.dumps(EarlierForm()))
    assert type(old) is type(original) and old.path == ""
    for attribute in CLASS_ATTRIBUTES[name]:
        if attribute != "path":
            same_result(getattr(original, attribute), getattr(old, attribute))
    assert repr(old) == repr(original)
