"""The read-only result classes, through fixed records built by the binding."""

import gc
import struct
import types

import numpy as np
import pytest

from zembrel_engine import _zembrel_engine_core as core

CLASS_ATTRIBUTES = {
    "BBox": ["x_min", "y_min", "x_max", "y_max"],
    "Detection": ["label", "label_id", "confidence", "bbox"],
    "DetectResult": ["model_id", "image_size", "processing_time_ms", "detections"],
    "Classification": ["label", "label_id", "confidence"],
    "ClassifyResult": ["model_id", "image_size", "processing_time_ms", "classifications", "top1"],
    "EmbedResult": [
        "vector", "dim", "normalized", "metric", "model_id", "embedding_version", "model_hash",
        "embed_schema_version", "image_width", "image_height", "processing_time_ms",
    ],
    "PipelineCropRegion": ["bbox", "width_px", "height_px", "coordinate_source"],
    "PipelineFailure": ["stage", "code", "model_id", "message"],
    "PipelineStageProvenance": ["model_id", "model_version", "model_hash"],
    "PipelineProvenance": ["detector", "classifier"],
    "PipelineDetection": ["detection", "classification", "crop", "failure"],
    "PipelineResult": ["pipeline_id", "image_size", "processing_time_ms", "detections", "stage_provenance"],
    "AudioClass": ["class_idx", "label", "probability"],
    "AudioSegment": ["start_time_s", "end_time_s", "confidence", "classes"],
    "AudioResult": ["model_id", "duration_s", "sample_rate", "window_s", "stride_s", "processing_time_ms", "segments"],
    "AudioEvent": [
        "start_time_s", "end_time_s", "low_freq_hz", "high_freq_hz", "peak_time_s", "peak_freq_hz", "confidence",
        "classes",
    ],
    "AudioEventResult": [
        "model_id", "duration_s", "analyzed_duration_s", "sample_rate", "clip_duration_s", "clip_stride_s",
        "processing_time_ms", "events",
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


@pytest.fixture
def results():
    return core._make_test_results()


# ---- classes ----


def test_result_classes_are_registered_in_order_after_the_functions():
    names = [n for n in vars(core) if not n.startswith("__")]
    start = names.index("BBox")
    assert names[start:start + 18] == CLASS_NAMES
    assert names.index("PyEngine") < start and names.index("hash_file") < start
    assert names[start + 18:] == ["_make_test_results"]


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


@pytest.mark.parametrize(
    "key, text",
    [
        ("BBox", "BBox(x_min=0.2500, y_min=0.5000, x_max=0.7500, y_max=1.0000)"),
        ("Detection", "Detection(label='deer', confidence=0.8000, bbox=BBox(x_min=0.1000, y_min=0.2000, "
                      "x_max=0.3000, y_max=0.4000))"),
        ("DetectResult", "DetectResult(model_id='requested/id', image_size=(640, 480), detections=2)"),
        ("DetectResult.empty", "DetectResult(model_id='empty', image_size=(1, 2), detections=0)"),
        ("Classification", "Classification(label='fox', confidence=0.8000)"),
        ("ClassifyResult", "ClassifyResult(model_id='species-cls', image_size=(320, 240), classifications=2)"),
        ("EmbedResult", "EmbedResult(model_id='clip-vit', dim=3, normalized=true, metric='cosine')"),
        ("EmbedResult.empty", "EmbedResult(model_id='enc', dim=0, normalized=false, metric='dot')"),
        ("PipelineDetection", "PipelineDetection(det='deer' 0.8000, cls='red_deer' 0.9000)"),
        ("PipelineDetection.unclassified", "PipelineDetection(det='boar' 0.2500, cls=None)"),
        ("PipelineResult", "PipelineResult(pipeline_id='adhoc:camera_trap_detector+species', "
                           "image_size=(1920, 1080), detections=2)"),
        ("AudioClass", "AudioClass(idx=4, label='robin', p=0.5000)"),
        ("AudioClass.unlabelled", "AudioClass(idx=9, label=None, p=0.2500)"),
        ("AudioSegment", "AudioSegment(start=1.00s, end=2.50s, confidence=0.7500)"),
        ("AudioResult", "AudioResult(model_id='birds', duration=10.00s, stride=1.500s, segments=1)"),
        # 4000.25 is a tie in single precision: one decimal rounds it to even.
        ("AudioEvent", "AudioEvent(start=0.1250s, end=0.5000s, low=1000.0Hz, high=4000.2Hz, confidence=0.8000)"),
        ("AudioEventResult", "AudioEventResult(model_id='events', duration=12.35s, analyzed=12.00s, events=1)"),
        ("ModelInfo", "ModelInfo(id='overhead-det', model_type='overhead_detector', subtype='overhead', "
                      "default=false)"),
        ("ModelInfo.encoder", "ModelInfo(id='clip-vit', model_type='image_encoder', subtype='standard', "
                              "default=true)"),
    ],
)
def test_repr_follows_its_template(results, key, text):
    assert repr(results[key]) == text


def test_repr_writes_special_floats_and_exact_expansions(results):
    boxes = results["bboxes"]
    assert repr(boxes[1]) == "BBox(x_min=0.5000, y_min=-0.5000, x_max=1.2000, y_max=NaN)"
    assert repr(boxes[2]) == (
        "BBox(x_min=1000000015047466219876688855040.0000, y_min=-1000000015047466219876688855040.0000, "
        "x_max=inf, y_max=-inf)"
    )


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
        ("ClassifyResult.empty", 0),
        ("EmbedResult", 3),
        ("EmbedResult.empty", 0),
        ("PipelineResult", 2),
        ("AudioResult", 1),
        ("AudioEventResult", 1),
    ],
)
def test_len_counts_the_items(results, key, length):
    assert len(results[key]) == length


def test_len_of_an_embedding_beyond_the_signed_range_overflows(results):
    huge = results["EmbedResult.huge_dim"]
    assert huge.dim == 2**63
    with pytest.raises(OverflowError):
        len(huge)


@pytest.mark.parametrize("name", ["BBox", "Detection", "Classification", "AudioClass", "ModelInfo"])
def test_classes_without_items_have_no_length(results, name):
    with pytest.raises(TypeError):
        len(results[name])


# ---- values ----


def test_floats_keep_single_precision(results):
    assert results["Detection"].confidence == 0.800000011920929
    assert results["Classification"].confidence == f32(0.8)
    assert results["Detection"].bbox.x_min == f32(0.1)
    assert results["DetectResult"].processing_time_ms == 12.5
    assert results["AudioEvent"].high_freq_hz == 4000.25


def test_detection_results_expose_their_records(results):
    detect = results["DetectResult"]
    assert detect.model_id == "requested/id"
    assert detect.image_size == (640, 480)
    deer, unknown = detect.detections
    assert (deer.label, deer.label_id, deer.confidence) == ("deer", 3, f32(0.8))
    assert (unknown.label, unknown.label_id) == ("unknown_7", 7)
    bbox = deer.bbox
    assert (bbox.x_min, bbox.y_min, bbox.x_max, bbox.y_max) == (f32(0.1), f32(0.2), f32(0.3), f32(0.4))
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


def test_classify_top1_is_the_first_classification_or_none(results):
    top1 = results["ClassifyResult"].top1
    assert (top1.label, top1.label_id, top1.confidence) == ("fox", 2, f32(0.8))
    assert [c.label for c in results["ClassifyResult"].classifications] == ["fox", "cat"]
    assert results["ClassifyResult.empty"].top1 is None
    assert results["ClassifyResult.empty"].classifications == []


def test_pipeline_results_expose_crops_failures_and_provenance(results):
    pipeline = results["PipelineResult"]
    assert pipeline.pipeline_id == "adhoc:camera_trap_detector+species"
    assert pipeline.image_size == (1920, 1080)
    classified, failed = pipeline.detections
    assert classified.classification.label == "red_deer"
    assert classified.failure is None
    crop = classified.crop
    assert (crop.width_px, crop.height_px, crop.coordinate_source) == (128, 96, "detector_pixels")
    assert crop.bbox.x_max == f32(0.3)
    assert failed.classification is None and failed.crop is None
    failure = failed.failure
    assert (failure.stage, failure.code, failure.model_id, failure.message) == (
        "crop", "crop_degenerate", "species", "crop has zero width")
    provenance = pipeline.stage_provenance
    assert (provenance.detector.model_id, provenance.detector.model_version) == ("camera_trap_detector", "5.0")
    assert provenance.detector.model_hash == "a" * 64
    classifier = provenance.classifier
    assert (classifier.model_id, classifier.model_version, classifier.model_hash) == ("species", None, None)


def test_audio_results_expose_their_records(results):
    audio = results["AudioResult"]
    assert (audio.model_id, audio.duration_s, audio.sample_rate) == ("birds", 10.0, 48000)
    assert (audio.window_s, audio.stride_s, audio.processing_time_ms) == (3.0, 1.5, 20.25)
    (segment,) = audio.segments
    assert (segment.start_time_s, segment.end_time_s, segment.confidence) == (1.0, 2.5, 0.75)
    labelled, unlabelled = segment.classes
    assert (labelled.class_idx, labelled.label, labelled.probability) == (4, "robin", 0.5)
    assert (unlabelled.class_idx, unlabelled.label, unlabelled.probability) == (9, None, 0.25)
    event = results["AudioEvent"]
    assert (event.peak_time_s, event.peak_freq_hz, event.low_freq_hz) == (0.25, 2000.0, 1000.0)
    assert [c.label for c in event.classes] == ["robin"]
    events = results["AudioEventResult"]
    assert (events.duration_s, events.analyzed_duration_s, events.sample_rate) == (f32(12.345), 12.0, 22050)
    assert (events.clip_duration_s, events.clip_stride_s, events.processing_time_ms) == (2.0, 2.0, 7.0)
    assert len(events.events) == 1 and events.events[0].classes == []


def test_model_info_carries_catalog_facts_or_none(results):
    bare = results["ModelInfo"]
    assert (bare.id, bare.model_type, bare.subtype, bare.default) == (
        "overhead-det", "overhead_detector", "overhead", False)
    for attribute in CLASS_ATTRIBUTES["ModelInfo"][4:]:
        assert getattr(bare, attribute) is None, attribute
    encoder = results["ModelInfo.encoder"]
    assert [getattr(encoder, a) for a in CLASS_ATTRIBUTES["ModelInfo"]] == [
        "clip-vit", "image_encoder", "standard", True, "1.2.0", "image encoder", "b" * 64, 123456,
        "emb-v1", 512, True, "l2",
    ]
    assert [info.id for info in results["ModelInfo.list"]] == ["clip-vit", "det"]


def test_trt_state_view_is_a_dict_with_state_first(results):
    state = results["trt_state"]
    assert list(state.items()) == [("state", "not_loaded"), ("detail", None)]


# ---- BBox.to_pixels ----


@pytest.mark.parametrize(
    "index, width, height, pixels",
    [
        (0, 640, 480, (160, 240, 480, 480)),
        # 0.5 * 3 = 1.5 rounds away from zero; -0.5 * 5 = -2.5 as well; 1.2 is not clamped; NaN gives 0.
        (1, 3, 5, (2, -3, 4, 0)),
        (1, 100, 0, (50, 0, 120, 0)),
        # Values beyond the signed 64-bit range saturate.
        (2, 1, 1, (2**63 - 1, -(2**63), 2**63 - 1, -(2**63))),
        (0, 4294967295, 0, (1073741824, 0, 3221225472, 0)),
    ],
)
def test_to_pixels_rounds_half_away_from_zero_without_clamping(results, index, width, height, pixels):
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


def test_embedding_vector_is_one_float32_array_shared_by_every_read(results):
    embed = results["EmbedResult"]
    vector = embed.vector
    assert vector is embed.vector
    assert isinstance(vector, np.ndarray)
    assert vector.dtype == np.float32 and vector.ndim == 1 and vector.strides == (4,)
    assert len(vector) == embed.dim == len(embed) == 3
    assert vector.tolist() == [f32(0.6), f32(0.8), 0.0]
    assert vector.flags.writeable
    vector[0] = 5.0
    assert embed.vector[0] == 5.0


def test_embedding_vector_is_not_copied_and_outlives_its_result(results):
    embed = results.pop("EmbedResult")
    vector = embed.vector
    # The array does not own its memory: an internal holder does, as its base.
    assert not vector.flags.owndata
    assert not isinstance(vector.base, np.ndarray)
    assert type(vector.base).__name__ == "_EmbeddingBuffer"
    del embed
    gc.collect()
    assert vector.tolist() == [f32(0.6), f32(0.8), 0.0]
    vector[2] = 1.5
    assert vector[2] == 1.5


def test_empty_embedding_gives_an_empty_array(results):
    vector = results["EmbedResult.empty"].vector
    assert vector.shape == (0,) and vector.dtype == np.float32


def test_embedding_facts(results):
    embed = results["EmbedResult"]
    assert (embed.normalized, embed.metric, embed.model_id) == (True, "cosine", "clip-vit")
    assert (embed.embedding_version, embed.model_hash, embed.embed_schema_version) == ("emb-v1", "c" * 64, "1.0")
    assert (embed.image_width, embed.image_height, embed.processing_time_ms) == (224, 224, 3.25)


def test_the_embedding_holder_is_not_a_public_name():
    assert not hasattr(core, "_EmbeddingBuffer")


# ---- Python to native and back ----


def detection_fields(detection):
    box = detection.bbox
    return (detection.label, detection.label_id, detection.confidence, box.x_min, box.y_min, box.x_max, box.y_max)


def test_detect_and_classify_results_survive_the_round_trip(results):
    original, back = results["DetectResult"], results["DetectResult.round_trip"]
    assert back is not original
    assert (back.model_id, back.image_size, back.processing_time_ms) == (
        original.model_id, original.image_size, original.processing_time_ms)
    assert [detection_fields(d) for d in back.detections] == [detection_fields(d) for d in original.detections]
    original, back = results["ClassifyResult"], results["ClassifyResult.round_trip"]
    assert [(c.label, c.label_id, c.confidence) for c in back.classifications] == [
        (c.label, c.label_id, c.confidence) for c in original.classifications]
    assert (back.image_size, back.processing_time_ms) == (original.image_size, original.processing_time_ms)


def test_pipeline_round_trip_keeps_classifications_and_drops_crops_and_failures(results):
    original, back = results["PipelineResult"], results["PipelineResult.round_trip"]
    assert (back.pipeline_id, back.image_size, back.processing_time_ms) == (
        original.pipeline_id, original.image_size, original.processing_time_ms)
    assert [detection_fields(d.detection) for d in back.detections] == [
        detection_fields(d.detection) for d in original.detections]
    assert back.detections[0].classification.label == "red_deer"
    assert back.detections[1].classification is None
    assert all(d.crop is None and d.failure is None for d in back.detections)
    provenance = back.stage_provenance
    assert (provenance.detector.model_id, provenance.detector.model_version, provenance.detector.model_hash) == (
        "camera_trap_detector", "5.0", "a" * 64)
    assert provenance.classifier.model_id == "species"


def test_audio_segments_survive_the_round_trip(results):
    (segment,) = results["AudioResult.segments_round_trip"]
    assert repr(segment) == "AudioSegment(start=1.00s, end=2.50s, confidence=0.7500)"
    assert [(c.class_idx, c.label, c.probability) for c in segment.classes] == [(4, "robin", 0.5), (9, None, 0.25)]


def test_numpy_is_imported_only_when_an_embedding_array_is_made(run_python):
    done = run_python(
        """
        import sys
        from zembrel_engine import _zembrel_engine_core as core
        print("numpy" in sys.modules)
        core._make_test_results()
        print("numpy" in sys.modules)
        """
    )
    assert done.stdout.split() == ["False", "True"]


def test_an_embedding_without_numpy_fails_with_a_python_exception(run_python):
    done = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        from zembrel_engine import _zembrel_engine_core as core
        try:
            core._make_test_results()
        except ImportError as error:
            print("ImportError")
        """
    )
    assert done.stdout.strip() == "ImportError"


def test_a_re_import_keeps_the_classes_so_earlier_results_stay_instances(run_python):
    done = run_python(
        """
        import sys
        from zembrel_engine import _zembrel_engine_core as first
        old = first._make_test_results()["DetectResult"]
        del sys.modules["zembrel_engine._zembrel_engine_core"]
        import importlib
        second = importlib.import_module("zembrel_engine._zembrel_engine_core")
        print(second is not first, type(old) is second.DetectResult)
        print(repr(second._make_test_results()["DetectResult.round_trip"]))
        """
    )
    assert done.stdout.splitlines() == [
        "True True",
        "DetectResult(model_id='requested/id', image_size=(640, 480), detections=2)",
    ]
