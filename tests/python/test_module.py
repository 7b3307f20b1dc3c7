import copy
import pickle

import pytest

import zembrel_engine as ze
from zembrel_engine import _zembrel_engine_core as core


def test_exception_family():
    assert issubclass(ze.ZembrelEngineError, Exception)
    for sub in (ze.TrtUnsupportedHardware, ze.EmbedPartialFailureError, ze.EmbedAllFailedError):
        assert issubclass(sub, ze.ZembrelEngineError)
    assert ze.ZembrelEngineError.__module__ == "_zembrel_engine_core"
    assert ze.PyEngine.__module__ == "zembrel_engine._zembrel_engine_core"


def engine_error(kind, *args, notes=(), **attributes):
    error = kind(*args)
    for note in notes:
        error.add_note(note)
    for name, value in attributes.items():
        setattr(error, name, value)
    return error


def error_state(error):
    return type(error), str(error), error.args, vars(error)


FIRST_FAILURE = "first failure: a.jpg: Image file not found: a.jpg"
PARTIAL = "1 of 3 files failed; use PyEngine.embed_aligned() to preserve input positions"
PICKLED_ERRORS = {
    "all failed": engine_error(ze.ZembrelEngineError, "All files failed processing.", notes=[FIRST_FAILURE]),
    "no argument": engine_error(ze.ZembrelEngineError),
    "several arguments": engine_error(ze.ZembrelEngineError, "text", 2, None),
    "warm-up": engine_error(ze.TrtUnsupportedHardware, "TensorRT warm-up rejected (cpu_build): no TensorRT"),
    # A caller's own attributes travel with the notes.
    "partial": engine_error(ze.EmbedPartialFailureError, PARTIAL, notes=["one", "two"], failed=["b.jpg"]),
    "embedding all failed": engine_error(ze.EmbedAllFailedError, "All files failed processing.", notes=[FIRST_FAILURE]),
}


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("error", PICKLED_ERRORS.values(), ids=PICKLED_ERRORS.keys())
def test_engine_errors_pickle_whole_under_their_own_names(error, protocol):
    copied = pickle.loads(pickle.dumps(error, protocol))
    assert error_state(copied) == error_state(error)
    assert type(copied).__module__ == "_zembrel_engine_core"
    assert error_state(copy.deepcopy(error)) == error_state(error)


def test_an_engine_error_unpickles_where_the_package_was_never_imported(run_python):
    error = PICKLED_ERRORS["embedding all failed"]
    done = run_python(f"""
        import pickle, sys
        assert "zembrel_engine" not in sys.modules
        error = pickle.loads({pickle.dumps(error)!r})
        print(type(error).__module__, type(error).__qualname__, error.args, error.__notes__)
    """)
    assert done.stdout.strip() == f"_zembrel_engine_core EmbedAllFailedError {error.args} {error.__notes__}"


MODULE_NAMES = [
    "ZembrelEngineError", "TrtUnsupportedHardware", "EmbedPartialFailureError", "EmbedAllFailedError",
    "PyEngine",
    "hash_file", "day_night", "verify_model", "summarize", "visualize", "visualize_audio", "export_results",
    "_emit_test_warn", "_invoke_test_progress_callback",
    "BBox", "Detection", "DetectResult", "Classification", "ClassifyResult", "EmbedResult", "PipelineCropRegion",
    "PipelineFailure", "PipelineStageProvenance", "PipelineProvenance", "PipelineDetection", "PipelineResult",
    "AudioClass", "AudioSegment", "AudioResult", "AudioEvent", "AudioEventResult", "ModelInfo",
]


def test_module_holds_exactly_its_names_in_start_up_order():
    # The module's own dict keeps the order in which start-up added them; the interpreter adds
    # only the double-underscore attributes of every module.
    names = [n for n in vars(core) if not (n.startswith("__") and n.endswith("__"))]
    assert names == MODULE_NAMES
    assert not hasattr(core, "__version__")
    assert core.__doc__ == ""


def test_pyengine_cannot_be_subclassed_and_documents_its_signature():
    import pytest

    with pytest.raises(TypeError):
        type("Sub", (ze.PyEngine,), {})
    assert ze.PyEngine.__doc__.startswith("ORT inference engine.")
    assert ze.PyEngine.__text_signature__ == "(device, model_dir)"


def test_import_does_not_load_onnx_runtime(run_python):
    done = run_python(
        """
        import zembrel_engine as ze
        try:
            ze.PyEngine("cpu", "/nowhere")
        except ze.ZembrelEngineError as error:
            print(error)
        """,
        env={"ORT_DYLIB_PATH": "/no/such/libonnxruntime.so"},
    )
    assert done.stdout.startswith("ONNX Runtime error: failed to load the ONNX Runtime library '/no/such/")


def test_package_points_at_the_bundled_library(run_python):
    done = run_python(
        """
        import os, zembrel_engine
        print(os.environ["ORT_DYLIB_PATH"])
        """,
        env={"ORT_DYLIB_PATH": None},
    )
    path = done.stdout.strip()
    assert "onnxruntime" in path and "libonnxruntime.so" in path
    done = run_python("import os, zembrel_engine; print(os.environ['ORT_DYLIB_PATH'])",
                      env={"ORT_DYLIB_PATH": "/custom/lib.so"})
    assert done.stdout.strip() == "/custom/lib.so"


def test_hash_file_of_an_empty_file(tmp_path):
    path = tmp_path / "empty"
    path.write_bytes(b"")
    assert ze.hash_file(str(path)) == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def test_pyengine_methods_and_their_signatures():
    methods = [name for name in vars(ze.PyEngine) if not name.startswith("__")]
    assert methods == [
        "load_model", "trt_warmup", "trt_state", "detect", "classify", "embed", "embed_aligned", "detect_audio",
        "detect_audio_events", "pipeline", "list_models", "model_info", "active_device", "hash_file", "day_night",
        "verify_model",
    ]
    assert ze.PyEngine.detect.__text_signature__ == (
        "($self, paths, model, threshold=None, max_detections=None, progress_callback=None)"
    )
    assert ze.PyEngine.detect.__doc__.splitlines()[0].endswith("Models are loaded automatically on first use.")
    assert ze.PyEngine.detect.__doc__.splitlines()[-1].endswith("Returns list[DetectResult] in input order.")
