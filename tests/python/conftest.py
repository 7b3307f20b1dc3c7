import gc
import logging
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "models"))


@pytest.fixture
def run_python():
    """Runs code in a fresh interpreter (the one-engine rule is process-wide)."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        for key, value in list(full_env.items()):
            if value is None:
                del full_env[key]
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=120,
        )
        if check and done.returncode != 0:
            raise AssertionError(f"subprocess failed:\n{done.stdout}\n{done.stderr}")
        return done

    return run


class EngineProxy:
    """Forwards to a PyEngine that the fixture can drop even while a failed
    test's traceback still references this proxy (one engine per process)."""

    def __init__(self, engine):
        self.engine = engine

    def __getattr__(self, name):
        return getattr(self.__dict__["engine"], name)

    def __repr__(self):
        return repr(self.engine)


@pytest.fixture
def make_engine(tmp_path):
    """Builds PyEngines that are dropped (and the one-engine rule released) after the test."""
    import zembrel_engine as ze

    made = []

    def make(device="cpu", model_dir=None):
        proxy = EngineProxy(ze.PyEngine(device, str(model_dir or tmp_path)))
        made.append(proxy)
        return proxy

    yield make
    for proxy in made:
        proxy.engine = None
    made.clear()
    gc.collect()


@pytest.fixture
def log_messages():
    """log_messages(logger_name) -> the list that collects that logger's messages for the test."""
    attached = []

    def collect(name):
        seen = []

        class Collect(logging.Handler):
            def emit(self, record):
                seen.append(record.getMessage())

        handler = Collect(logging.DEBUG)
        logging.getLogger(name).addHandler(handler)
        attached.append((name, handler))
        return seen

    yield collect
    for name, handler in attached:
        logging.getLogger(name).removeHandler(handler)


@pytest.fixture
def python_warnings(log_messages):
    """Messages of the binding's own logger, "zembrel_engine.python"."""
    return log_messages("zembrel_engine.python")
