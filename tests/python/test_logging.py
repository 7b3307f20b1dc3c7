import logging

import pytest

import zembrel_engine as ze
from zembrel_engine import _zembrel_engine_core as core


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def collected():
    handler = Collect()
    parent = logging.getLogger("zembrel_engine")
    parent.addHandler(handler)
    yield handler.records
    parent.removeHandler(handler)


def test_warning_reaches_the_child_logger_through_propagation(collected):
    core._emit_test_warn("hello")
    [record] = [r for r in collected if r.getMessage() == "hello"]
    assert record.name == "zembrel_engine.python"
    assert record.levelno == logging.WARNING
    assert record.args == ()


def test_cuda_request_logs_a_warning_with_its_fields(collected, make_engine):
    engine = make_engine("cuda:2")
    assert engine.active_device() == "cpu"
    [record] = [r for r in collected if r.name == "zembrel_engine.engine"]
    assert record.levelno == logging.WARNING
    assert record.getMessage() == (
        "zembrel-engine-cpu flavor cannot use CUDA; coercing Device::Cuda(2) to Device::Cpu. "
        "Install / link the zembrel-engine-gpu flavor for CUDA inference. requested_cuda_device=2"
    )


def test_levels_are_cached_per_target_on_first_use(run_python):
    done = run_python(
        """
        import logging, zembrel_engine as ze
        from zembrel_engine import _zembrel_engine_core as core
        seen = []
        class H(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())
        logging.getLogger("zembrel_engine").addHandler(H())
        logging.getLogger("zembrel_engine").setLevel(logging.ERROR)
        core._emit_test_warn("first")
        logging.getLogger("zembrel_engine").setLevel(logging.WARNING)
        core._emit_test_warn("second")
        print(seen)
        """
    )
    assert done.stdout.strip() == "[]"


def test_a_failing_handler_does_not_break_the_call(run_python):
    done = run_python(
        """
        import logging, zembrel_engine as ze
        from zembrel_engine import _zembrel_engine_core as core
        class Broken(logging.Handler):
            def emit(self, record):
                raise RuntimeError("handler failed")
            def handleError(self, record):
                raise
        logging.getLogger("zembrel_engine.python").addHandler(Broken())
        print(core._emit_test_warn("x"))
        print("still running")
        """
    )
    assert done.stdout.splitlines() == ["None", "still running"]


def test_warnings_from_other_threads_are_forwarded(collected):
    import threading

    threads = [threading.Thread(target=core._emit_test_warn, args=(f"t{i}",)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(r.getMessage() for r in collected if r.getMessage().startswith("t")) == [f"t{i}" for i in range(8)]
