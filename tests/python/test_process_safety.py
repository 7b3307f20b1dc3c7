"""One process that never hangs: one thread pool for every model, fork and Ctrl-C.

Every check runs in a child interpreter with a timeout, so that a hang fails the test
instead of stopping the run."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from PIL import Image

import onnx_models
from audio_models import mel_peak_sigmoid, mel_tables
from ensemble_dirs import chirp, write_ensemble_dir, write_wav
from model_dirs import detector_tables, write_classifier_dir, write_model_dir

BOXES = np.array([[[0, 0, 32, 32, 0.9, 0], [20, 16, 64, 60, 0.8, 1]]], np.float32)
EIGHT_GIB = 8 << 30


def child(code, *args, env=None, timeout=120):
    full_env = {**os.environ, **(env or {})}
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, env=full_env, timeout=timeout)


def check(done):
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    for i in range(40):
        write_model_dir(root, f"audio{i:02d}", mel_tables(f"audio{i:02d}"), mel_peak_sigmoid, labels=["call"])
    write_ensemble_dir(root, "five", members=[{"id": f"m{i}", "weights": (1.0, 0.5 / (i + 1), 0.25)} for i in range(4)],
                       auxiliary={"labels": ["call", "song"], "merge": [("call", "frog")]})
    write_model_dir(root, "boxes", detector_tables("boxes"),
                    lambda path: onnx_models.constant_outputs(path, {"out": BOXES}, input_shape=(1, 3, 64, 64)))
    write_classifier_dir(root, "colour", lambda path: onnx_models.channel_means(path, ("n", 3, 8, 8)))
    return root


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    directory = tmp_path_factory.mktemp("photos")
    rng = np.random.default_rng(3)
    paths = []
    for i in range(6):
        path = directory / f"photo{i}.jpg"
        Image.fromarray(rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)).save(path, quality=90)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return str(write_wav(tmp_path_factory.mktemp("audio") / "chirp.wav", [chirp(6.0, 8000)], 8000))


THREADS = """
    import json, os, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), resource.RLIM_INFINITY))
    import zembrel_engine as ze
    model_dir, photos, recording = sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
    threads = lambda: len(os.listdir("/proc/self/task"))
    engine = ze.PyEngine("cpu", model_dir)
    counts = {"engine": threads()}
    engine.detect_audio([recording], "audio00")
    counts["one"] = threads()
    for i in range(1, 40):
        engine.detect_audio([recording], f"audio{i:02d}")
    counts["forty"] = threads()
    engine.detect_audio([recording], "five")
    engine.pipeline(photos, detector="boxes", classifier="colour")
    counts["ensemble_pipeline"] = threads()
    print(json.dumps(counts))
"""


def test_threads_stay_flat_however_many_models_load(model_dir, photos, recording):
    import json

    done = child(THREADS, EIGHT_GIB, model_dir, json.dumps(photos), recording,
                 env={"ZEMBREL_ENGINE_INTRA_THREADS": "8"})
    counts = json.loads(check(done))
    # The pool's seven threads start with the engine; models and batches add none that stay.
    assert counts["one"] == counts["engine"]
    assert counts["forty"] == counts["one"]
    assert counts["ensemble_pipeline"] == counts["one"]
