import gc

import pytest

import zembrel_engine as ze

ONE_ENGINE = "Engine already created. ORT Environment is process-global; only one Engine allowed."


@pytest.mark.parametrize(
    "device",
    ["auto", "cpu", "CPU", "Auto", "GPU", "cuda", "CUDA:3", "cuda:0", "cuda:+2", "cuda:4294967295"],
)
def test_accepted_device_texts_run_on_the_cpu(make_engine, device):
    engine = make_engine(device)
    assert engine.active_device() == "cpu"


@pytest.mark.parametrize(
    "device, message",
    [
        ("cuda:", "Invalid CUDA device index: cuda:"),
        ("cuda:-1", "Invalid CUDA device index: cuda:-1"),
        ("cuda:1a", "Invalid CUDA device index: cuda:1a"),
        ("cuda:4294967296", "Invalid CUDA device index: cuda:4294967296"),
        ("CUDA:x", "Invalid CUDA device index: cuda:x"),
        ("metal", "Unknown device 'metal'. Use: auto, cpu, cuda, cuda:N"),
        ("Metal", "Unknown device 'Metal'. Use: auto, cpu, cuda, cuda:N"),
        ("cuda0", "Unknown device 'cuda0'. Use: auto, cpu, cuda, cuda:N"),
        ("", "Unknown device ''. Use: auto, cpu, cuda, cuda:N"),
    ],
)
def test_rejected_device_texts_raise_runtime_error(device, message, tmp_path):
    with pytest.raises(RuntimeError) as raised:
        ze.PyEngine(device, str(tmp_path))
    assert str(raised.value) == message


@pytest.mark.parametrize("args, name", [((1, "/m"), "device"), (("cpu", b"/m"), "model_dir"), ((None, 2), "device")])
def test_non_text_arguments_raise_type_error_with_a_note(args, name):
    with pytest.raises(TypeError) as raised:
        ze.PyEngine(*args)
    assert f"while processing '{name}'" in getattr(raised.value, "__notes__", [])


def test_repr_shows_the_resolved_device_and_the_directory_as_given(make_engine):
    engine = make_engine("cuda:1", "models/../x")
    assert repr(engine) == "PyEngine(device='cpu', model_dir='models/../x')"


def test_keyword_arguments(tmp_path):
    engine = ze.PyEngine(model_dir=str(tmp_path), device="cpu")
    assert engine.active_device() == "cpu"
    del engine
    gc.collect()


def test_one_engine_per_process(run_python):
    done = run_python(
        """
        import gc, zembrel_engine as ze
        first = ze.PyEngine("cpu", "/m")
        try:
            ze.PyEngine("cpu", "/m")
        except ze.ZembrelEngineError as error:
            print(error)
        print(first.active_device())
        del first
        gc.collect()
        again = ze.PyEngine("auto", "/m")
        print(repr(again))
        """
    )
    assert done.stdout.splitlines() == [
        "Engine already created. ORT Environment is process-global; only one Engine allowed.",
        "cpu",
        "PyEngine(device='cpu', model_dir='/m')",
    ]


@pytest.mark.parametrize(
    "library, expected",
    [
        ("/no/such/libonnxruntime.so", "failed to load the ONNX Runtime library"),
        ("{text_file}", "failed to load the ONNX Runtime library"),
        ("{other_library}", "is not an ONNX Runtime library"),
    ],
)
def test_a_failed_load_leaves_the_one_engine_rule_clear(run_python, tmp_path, library, expected):
    text_file = tmp_path / "libonnxruntime.so"
    text_file.write_text("not a library")
    import ctypes.util

    other = ctypes.util.find_library("z") or "libz.so.1"
    library = library.format(text_file=text_file, other_library=other)
    done = run_python(
        """
        import zembrel_engine as ze
        for _ in range(2):
            try:
                ze.PyEngine("cpu", "/m")
            except ze.ZembrelEngineError as error:
                print(error)
        """,
        env={"ORT_DYLIB_PATH": library},
    )
    lines = done.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert line.startswith("ONNX Runtime error: ") and expected in line
        assert line != ONE_ENGINE


def test_dropping_an_engine_does_not_reload_the_runtime(run_python, tmp_path):
    # After the first construction the library stays loaded: pointing the
    # variable elsewhere does not break a second engine.
    done = run_python(
        """
        import gc, os, zembrel_engine as ze
        first = ze.PyEngine("cpu", "/m")
        del first
        gc.collect()
        os.environ["ORT_DYLIB_PATH"] = "/no/such/lib.so"
        print(ze.PyEngine("cpu", "/m").active_device())
        """
    )
    assert done.stdout.strip() == "cpu"


def test_a_thread_pool_that_cannot_start_fails_construction_clearly(run_python):
    # The shared pool starts with the engine: an override no process can start is refused
    # there, with the engine flag released, instead of failing or hanging at a model load.
    done = run_python(
        """
        import zembrel_engine as ze
        for _ in range(2):
            try:
                ze.PyEngine('cpu', '/m')
            except ze.ZembrelEngineError as error:
                print(error)
        """,
        env={"ZEMBREL_ENGINE_INTRA_THREADS": "4294967295"},
    )
    lines = done.stdout.splitlines()
    assert len(lines) == 2
    for line in lines:
        assert line.startswith("ONNX Runtime error: cannot start the 4294967294 threads of the intra-op thread pool")
