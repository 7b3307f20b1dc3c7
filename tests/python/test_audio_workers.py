"""Spectrograms spread over the CPUs the process may use: the same bits on one CPU and on many."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from audio_models import mel_peak_sigmoid, mel_tables
from ensemble_dirs import chirp, write_ensemble_dir, write_wav
from model_dirs import write_model_dir

CHILD = textwrap.dedent("""
    import json, sys
    import zembrel_engine as ze

    model_dir, paths = sys.argv[1], json.loads(sys.argv[2])
    engine = ze.PyEngine("cpu", model_dir)
    segments = lambda r: [[s.start_time_s.hex(), s.end_time_s.hex()] + [[c.label, c.probability.hex()]
                                                                          for c in s.classes] for s in r.segments]
    print(json.dumps({
        "ensemble": [segments(r) for r in engine.detect_audio(paths["ensemble"], "birds", threshold=0.0)],
        "mel": [segments(r) for r in engine.detect_audio(paths["mel"], "calls", threshold=0.0)],
    }))
""")


@pytest.fixture
def inputs(tmp_path):
    root = tmp_path / "models"
    # Chunks of 2 s at 8 kHz: a 40 s recording has twenty, each of several blocks of frames.
    write_ensemble_dir(root, "birds", frontend={"chunk_samples": 16000, "chunk_columns": 200})
    write_model_dir(root, "calls", mel_tables("calls", duration=1.0, stride=0.25),
                    lambda path: mel_peak_sigmoid(path, n_mels=32), ["call"])
    paths = {"ensemble": [str(write_wav(tmp_path / "long8k.wav", [chirp(40.0, seed=1)]))],
             "mel": [str(write_wav(tmp_path / "long16k.wav", [chirp(12.0, 16000, seed=2)], 16000)),
                     str(write_wav(tmp_path / "short16k.wav", [chirp(1.3, 16000, seed=3)], 16000))]}
    return root, paths


def run_on_cpus(cpus, model_dir, paths):
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    env = dict(os.environ)
    env.pop("ZEMBREL_ENGINE_INTRA_THREADS", None)
    done = subprocess.run([sys.executable, "-c", CHILD, str(model_dir), json.dumps(paths)], capture_output=True,
                          text=True, env=env, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, allowed))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_ensembles_and_log_mel_windows_give_the_same_bits_on_one_cpu_and_many(inputs):
    cpus = min(4, len(os.sched_getaffinity(0)))
    if cpus < 2:
        pytest.skip("needs two CPUs")
    model_dir, paths = inputs
    alone = run_on_cpus(1, model_dir, paths)
    together = run_on_cpus(cpus, model_dir, paths)
    assert alone == together
    assert len(alone["ensemble"][0]) == 400
    assert len(alone["mel"][0]) > 40
