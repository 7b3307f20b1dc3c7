"""What a Python user expects: path-like arguments, named unknown keys, notes on batch and lookup
failures, ONNX Runtime's messages in logging, a warning for a model directory that is not there."""

import logging
import pathlib

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

import audio_models
import ensemble_dirs
import onnx_models
from model_dirs import (constant_model, detector_tables, toml_text, write_box_detector_dir, write_classifier_dir,
                        write_model_dir)
import zembrel_engine as ze

ROWS = np.array([[[8, 8, 32, 32, 0.9, 0]]], dtype=np.float32)


def unused_initializer_model(path):
    """y = x + 1, with an initializer no node reads: ONNX Runtime warns that it removes it."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 8, 8])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 2])
    inits = [numpy_helper.from_array(np.array([[0.25, 0.75]], np.float32), "logits"),
             numpy_helper.from_array(np.zeros(3, np.float32), "forgotten")]
    nodes = [helper.make_node("ReduceSum", ["x"], ["s"], keepdims=0),
             helper.make_node("Mul", ["s", "logits"], ["scaled"]),
             helper.make_node("Add", ["scaled", "logits"], ["y"])]
    model = helper.make_model(helper.make_graph(nodes, "unused", [x], [y], inits),
                              opset_imports=[helper.make_opsetid("", onnx_models.OPSET)])
    model.ir_version = onnx_models.IR_VERSION
    onnx.save(model, str(path))


@pytest.fixture
def workspace(tmp_path):
    models = tmp_path / "models"
    write_model_dir(models, "person_det", {**detector_tables("person_det"),
                                           "labels": {"file": "labels.txt", "format": "one_per_line"}},
                    constant_model({"out": ROWS}), labels=["person"])
    write_box_detector_dir(models, "boxes", [[0.5, 0.5, 0.5, 0.5, 0.8, 0]])
    write_classifier_dir(models, "species", constant_model({"out": np.zeros((1, 3), np.float32)}, (1, 3, 8, 8)))
    write_model_dir(models, "calls", audio_models.mel_tables("calls", labels=False, threshold=0.0),
                    lambda path: audio_models.mel_mean_logit(path, gain=0.0, bias=0.0))
    Image.new("RGB", (64, 48), (90, 120, 40)).save(tmp_path / "a.jpg")
    recording = ensemble_dirs.write_wav(tmp_path / "r.wav", [ensemble_dirs.chirp(1.0, 16000)], 16000)
    return models, tmp_path / "a.jpg", recording


# ---- os.PathLike ----


def test_every_path_argument_takes_a_path_like(workspace, tmp_path):
    models, image, recording = workspace
    engine = ze.PyEngine("cpu", models)
    try:
        assert sorted(m.id for m in engine.list_models()) == ["boxes", "calls", "person_det", "species"]
        [detected] = engine.detect([image], "boxes")
        assert engine.classify([image], "species")[0].image_size == (64, 48)
        assert engine.pipeline([image], detector="boxes", classifier="species")[0].image_size == (64, 48)
        [heard] = engine.detect_audio([recording], "calls")
        assert heard.duration_s == 1.0
        ze.visualize_audio(engine, [(recording, heard)], output_dir=tmp_path / "audio_out")
        assert (tmp_path / "audio_out" / "r_01_spec.png").is_file()
    finally:
        del engine
    assert ze.hash_file(image) == ze.hash_file(str(image))
    assert ze.day_night(image) == ze.day_night(str(image))
    assert ze.verify_model(models, "boxes") == ze.verify_model(str(models), "boxes")
    text = ze.export_results([(image, detected)], "csv", output=tmp_path / "out.csv")
    assert (tmp_path / "out.csv").read_text() == text
    ze.visualize([(image, detected)], output_dir=tmp_path / "viz")
    assert (tmp_path / "viz" / "a_viz.jpg").is_file()


class BytesPath:
    def __fspath__(self):
        return b"/tmp"


@pytest.mark.parametrize("bad", [b"/tmp/a.jpg", BytesPath(), 7, None])
def test_bytes_paths_and_other_objects_stay_refused(make_engine, bad):
    with pytest.raises(TypeError, match="cannot be converted to 'str or os.PathLike'"):
        ze.hash_file(bad)
    with pytest.raises(TypeError, match="cannot be converted to 'str or os.PathLike'"):
        make_engine().detect([bad], "boxes")


def test_a_path_like_that_raises_passes_its_exception_on():
    class Broken:
        def __fspath__(self):
            raise RuntimeError("no path today")

    with pytest.raises(RuntimeError, match="no path today"):
        ze.day_night(Broken())


# ---- notes on failures ----


def test_a_wrong_model_id_notes_the_closest_identifiers(make_engine, workspace):
    models, image, recording = workspace
    engine = make_engine(model_dir=models)
    for call in (lambda: engine.detect([image], "person_dett"), lambda: engine.detect_audio([recording], "person_dett"),
                 lambda: engine.load_model("person_dett")):
        with pytest.raises(ze.ZembrelEngineError) as failed:
            call()
        assert str(failed.value) == f"Model manifest not found: {models / 'person_dett' / 'manifest.toml'}"
        assert failed.value.__notes__ == ["closest available identifiers: 'person_det', 'boxes', 'species'"]


def test_an_empty_model_directory_says_so_in_the_note(make_engine, tmp_path):
    engine = make_engine(model_dir=tmp_path)
    with pytest.raises(ze.ZembrelEngineError) as failed:
        engine.detect([], "anything")
    assert failed.value.__notes__ == [f"no model identifiers are available in {tmp_path}"]


def test_a_batch_that_fails_whole_notes_its_first_failure(make_engine, workspace, tmp_path):
    models, image, _ = workspace
    (tmp_path / "broken.jpg").write_bytes(b"not a jpeg")
    engine = make_engine(model_dir=models)
    with pytest.raises(ze.ZembrelEngineError) as failed:
        engine.classify([tmp_path / "broken.jpg", tmp_path / "gone.jpg"], "species")
    assert str(failed.value) == "All files failed processing."
    [note] = failed.value.__notes__
    assert note.startswith(f"first failure: {tmp_path / 'broken.jpg'}: Failed to decode image: ")


# ---- unknown manifest keys ----


def test_unknown_keys_are_named_in_one_warning_per_manifest_read(make_engine, workspace, log_messages):
    models, image, _ = workspace
    tables = detector_tables("typos")
    tables["model"]["descripton"] = "misspelt"
    tables["postprocessing"]["iou_treshold"] = 0.3
    text = "stray = 1\n" + toml_text(tables) + "[extras]\nanything = true\n"
    directory = write_model_dir(models, "typos", tables, constant_model({"out": ROWS}))
    (directory / "manifest.toml").write_text(text)
    warned = log_messages("zembrel_engine_types.manifest")
    engine = make_engine(model_dir=models)
    assert len(engine.detect([image], "typos")[0].detections) == 1
    assert warned == [
        "ignoring unknown manifest keys: key 'extras' in the top level, key 'descripton' in [model], "
        "key 'iou_treshold' in [postprocessing], key 'stray' in the top level "
        f'path="{directory / "manifest.toml"}"'
    ]
    warned.clear()
    engine.detect([image], "boxes")
    assert warned == []


def test_pipeline_and_ensemble_manifests_name_their_unknown_keys(make_engine, workspace, log_messages):
    models, image, recording = workspace
    (models / "pipe").mkdir()
    (models / "pipe" / "pipeline.toml").write_text(
        '[pipeline]\nid = "pipe"\ndisplay = "x"\n\n[[pipeline.steps]]\nmodel = "boxes"\nrole = "detector"\n'
        'crop = "detector"\n\n[[pipeline.steps]]\nmodel = "species"\nrole = "classifier"\n')
    ensemble_dirs.write_ensemble_dir(models, "frames", extra="\n[member_extra]\nweight = 2\n")
    warned = log_messages("zembrel_engine_types.manifest")
    engine = make_engine(model_dir=models)
    engine.pipeline([image], pipeline_id="pipe")
    engine.detect_audio([recording], "frames")
    assert [w.split(" path=")[0] for w in warned] == [
        "ignoring unknown manifest keys: key 'display' in [pipeline], key 'crop' in [pipeline.steps[0]]",
        "ignoring unknown manifest keys: key 'member_extra' in the top level",
    ]


# ---- logging ----


def test_onnx_runtime_messages_reach_logging_without_colour(make_engine, tmp_path, log_messages):
    write_model_dir(tmp_path, "unused", {**detector_tables("unused", "softmax"),
                                         "preprocessing": {"method": "resize", "input_size": [8, 8],
                                                           "layout": "nchw", "normalization": "unit"},
                                         "labels": {"file": "labels.txt", "format": "one_per_line"}},
                    unused_initializer_model, labels=["a", "b"])
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record)

    handler = Keep(logging.DEBUG)
    logger = logging.getLogger("zembrel_engine.onnxruntime")
    logger.addHandler(handler)
    try:
        make_engine(model_dir=tmp_path).load_model("unused")
    finally:
        logger.removeHandler(handler)
    [record] = [r for r in records if "forgotten" in r.getMessage()]
    assert record.levelno == logging.WARNING
    assert "\x1b[" not in record.getMessage()
    assert " category=" in record.getMessage()


def test_ort_log_still_sets_onnx_runtimes_level(run_python, tmp_path):
    write_model_dir(tmp_path, "cls", {**detector_tables("cls", "softmax"),
                                      "preprocessing": {"method": "resize", "input_size": [8, 8],
                                                        "layout": "nchw", "normalization": "unit"},
                                      "labels": {"file": "labels.txt", "format": "one_per_line"}},
                    unused_initializer_model, labels=["a", "b"])
    code = f"""
        import logging, zembrel_engine as ze
        levels = []
        class Keep(logging.Handler):
            def emit(self, record):
                levels.append(record.levelno)
        logger = logging.getLogger("zembrel_engine.onnxruntime")
        logger.addHandler(Keep())
        logger.setLevel(logging.DEBUG)
        engine = ze.PyEngine("cpu", {str(tmp_path)!r})
        engine.load_model("cls")
        print(sorted(set(levels)))
    """
    verbose = run_python(code, env={"ORT_LOG": "verbose"})
    assert logging.DEBUG in eval(verbose.stdout)
    assert "\x1b[" not in verbose.stderr
    quiet = run_python(code, env={"ORT_LOG": "error"})
    assert eval(quiet.stdout) == []


@pytest.mark.parametrize("kind", ["missing", "file"])
def test_a_model_directory_that_is_not_there_warns_once_at_construction(make_engine, tmp_path, log_messages, kind):
    target = tmp_path / "models"
    if kind == "file":
        target.write_text("not a directory")
    warned = log_messages("zembrel_engine.engine")
    engine = make_engine(model_dir=target)
    problem = "does not exist" if kind == "missing" else "is not a directory"
    assert warned == [f"model directory {target} {problem}; no model can be listed or loaded from it"]
    assert engine.list_models() == []
    assert len(warned) == 1


def test_path_objects_come_back_unchanged_in_the_engine_repr(make_engine, tmp_path):
    engine = make_engine(model_dir=pathlib.Path(tmp_path))
    assert repr(engine) == f"PyEngine(device='cpu', model_dir='{tmp_path}')"
