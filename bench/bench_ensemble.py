"""Audio frame ensemble benchmark: PyEngine.detect_audio on an ensemble (one cached spectrogram
shared by every member) against the same members run one by one through onnxruntime Python,
each on its own NumPy spectrogram of the recording, with the same windows, batches and frame grid.

Each side runs in its own process pinned with taskset to the same CPUs (4 by default) and prints
its median time, minor page faults a run and peak resident memory; the ratio is the script's time
over the engine's. With --memory only the engine runs, once, and the increase of its peak resident
memory over the loaded engine is compared with the recording's decoded float32 samples.

Run: .venv/bin/python bench/bench_ensemble.py
     .venv/bin/python bench/bench_ensemble.py --memory --rate 192000 --minutes 60
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
import ensemble_dirs  # noqa: E402
from baseline_script import engine_like_threads  # noqa: E402
from bench_throughput import cpu_list  # noqa: E402
import ensemble_reference  # noqa: E402
import zembrel_engine as ze  # noqa: E402

ENSEMBLE_ID = "bench_ensemble"
MEMBERS = 4
SPEEDUP_GOAL = 3.0
# Peak resident increase over the decoded float32 samples.
MEMORY_GOAL = 1.5
# 16 kHz, 64 bands, 3 s windows of 300 columns scored in 150 frames at 50 Hz.
FRONTEND = {"sample_rate": 16000, "n_fft": 1024, "win_length": 800, "hop_length": 160, "filter_rows": 64,
            "filter_columns": 513, "chunk_samples": 160000, "chunk_columns": 1000, "window_duration_s": 3.0,
            "window_columns": 300, "min_coverage_columns": 150}
FRAMES, CLASSES = 150, 8


def frame_classifier(path: Path, seed: int) -> None:
    """A small frame classifier: 3 x 3 convolution with 8 channels, ReLU, the mean over the bands,
    pairs of columns pooled into frames and a 1 x 1 convolution to the classes, then a sigmoid."""
    rng = np.random.default_rng(seed)
    x = helper.make_tensor_value_info("spec", TensorProto.FLOAT, ["n", 1, 64, 300])
    y = helper.make_tensor_value_info("frames", TensorProto.FLOAT, ["n", FRAMES, CLASSES])
    inits = [numpy_helper.from_array(rng.normal(0, 0.5, (8, 1, 3, 3)).astype(np.float32), "w1"),
             numpy_helper.from_array(rng.normal(0, 0.5, (CLASSES, 8, 1)).astype(np.float32), "w2"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "band_axis")]
    nodes = [helper.make_node("Conv", ["spec", "w1"], ["c1"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["c1"], ["r1"]),
             helper.make_node("ReduceMean", ["r1", "band_axis"], ["bands"], keepdims=0),
             helper.make_node("MaxPool", ["bands"], ["pooled"], kernel_shape=[2], strides=[2]),
             helper.make_node("Conv", ["pooled", "w2"], ["logits"]),
             helper.make_node("Sigmoid", ["logits"], ["scores"]),
             helper.make_node("Transpose", ["scores"], ["frames"], perm=[0, 2, 1])]
    model = helper.make_model(helper.make_graph(nodes, "frame_classifier", [x], [y], inits),
                              opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def frontend(rate: int) -> dict:
    """The bench front end at `rate`: the same hop and chunks in samples, so at 192 kHz the
    spectrogram has 12 times the columns a second (0.4 times the samples' size) and the windows,
    still 100 columns a second, cover its first twelfth."""
    return dict(FRONTEND, sample_rate=rate)


def write_chirp_wav(path: Path, seconds: float, rate: int) -> Path:
    """16-bit mono, written a minute at a time so that an hour at 192 kHz never sits in memory."""
    import wave

    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        total = int(seconds * rate)
        rng = np.random.default_rng(0)
        for first in range(0, total, 60 * rate):
            t = np.arange(first, min(total, first + 60 * rate)) / rate
            tone = 0.5 * np.sin(2 * np.pi * (200 + 3 * (t % 100)) * t)
            x = (tone + 0.05 * rng.standard_normal(t.size)) * (0.6 + 0.4 * np.sin(2 * np.pi * 0.3 * t))
            out.writeframes(np.clip(np.round(x * 32767.0), -32768, 32767).astype("<i2").tobytes())
    return path


def write_inputs(workdir: Path, minutes: float, rate: int) -> tuple[Path, Path]:
    models = workdir / "models"
    labels = [f"species_{i}" for i in range(CLASSES)]
    members = [{"id": f"member_{i}", "offset_s": 1.5 * (i % 2), "lead_window": i % 2 == 1,
                "writer": lambda path, i=i: frame_classifier(path, i)} for i in range(MEMBERS)]
    ensemble_dirs.write_ensemble_dir(
        models, ENSEMBLE_ID, members=members, labels=labels, frontend=frontend(rate),
        ensemble={"frame_rate_hz": 50.0, "frames_per_window": FRAMES, "max_classes": 3, "confidence_threshold": 0.5,
                  "inference_batch_size": 200})
    recording = write_chirp_wav(workdir / f"recording_{rate}_{minutes:g}.wav", minutes * 60, rate)
    return models, recording


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def minor_faults() -> int:
    """Minor page faults of this process so far (field 10 of /proc/self/stat)."""
    with open("/proc/self/stat") as stat:
        return int(stat.read().rsplit(")", 1)[1].split()[7])


def run_child(args) -> None:
    """One side in this process: model loading and a first run outside the figures, then the runs."""
    models, recording = Path(args.models), Path(args.recording)
    if args.child == "engine":
        engine = ze.PyEngine("cpu", str(models))
        engine.load_model(ENSEMBLE_ID)
        work = lambda: engine.detect_audio([str(recording)], ENSEMBLE_ID)  # noqa: E731
    else:
        reference = ensemble_reference.Ensemble(models / ENSEMBLE_ID, threads=engine_like_threads())

        def work():
            channels, _ = ensemble_reference.read_wav(recording)
            return reference.frame_map(channels.mean(axis=0, dtype=np.float32))
    if args.memory:
        # The increase over the loaded engine's resident memory, nothing run before.
        before = status_kib("VmRSS")
        work()
        print(json.dumps({"increase_kib": status_kib("VmHWM") - before}))
        return
    work()
    faults = minor_faults()
    times = []
    for _ in range(args.repeats):
        start = time.perf_counter()
        work()
        times.append(time.perf_counter() - start)
    print(json.dumps({"median_s": statistics.median(times), "faults": (minor_faults() - faults) / args.repeats,
                      "peak_mib": status_kib("VmHWM") / 1024.0}))


def child(args, side: str, models: Path, recording: Path, cpus: str, memory: bool = False) -> dict:
    command = [sys.executable, str(Path(__file__).resolve()), "--child", side, "--models", str(models),
               "--recording", str(recording), "--repeats", str(args.repeats)] + (["--memory"] if memory else [])
    if cpus:
        command = ["taskset", "-c", cpus] + command
    env = dict(os.environ)
    env.pop("ZEMBREL_ENGINE_INTRA_THREADS", None)
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
    if done.returncode != 0:
        raise SystemExit(f"{side} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def race(args, workdir: Path) -> None:
    models, recording = write_inputs(workdir, args.minutes, args.rate)
    cpus = cpu_list(args.cpus)
    engine = child(args, "engine", models, recording, cpus)
    script = child(args, "script", models, recording, cpus)
    ratio = script["median_s"] / engine["median_s"]
    print(f"{args.minutes:g} min at {args.rate} Hz, {MEMBERS} members, batches of 200 windows, {args.cpus} CPUs "
          f"({cpus}), medians of {args.repeats}:")
    for name, side in [("engine (one cached spectrogram)", engine), ("script (members one by one, NumPy + ORT)", script)]:
        print(f"  {name:42s} {side['median_s'] * 1000:9.1f} ms  {side['faults']:10.0f} page faults a run  "
              f"peak {side['peak_mib']:7.1f} MiB")
    verdict = "met" if ratio >= SPEEDUP_GOAL else "MISSED"
    print(f"  ratio {ratio:.2f}x (goal: at least {SPEEDUP_GOAL:g}x) -> {verdict}")


def memory(args, workdir: Path) -> None:
    models, recording = write_inputs(workdir, args.minutes, args.rate)
    increase = child(args, "engine", models, recording, "", memory=True)["increase_kib"] * 1024
    decoded = int(args.minutes * 60 * args.rate) * 4
    ratio = increase / decoded
    verdict = "met" if ratio < MEMORY_GOAL else "MISSED"
    print(f"{args.minutes:g} min at {args.rate} Hz through the ensemble (front end at {args.rate} Hz):")
    print(f"  decoded float32 samples {decoded / 2**20:9.1f} MiB, peak resident increase {increase / 2**20:9.1f} MiB")
    print(f"  ratio {ratio:.2f} (goal: under {MEMORY_GOAL:g}) -> {verdict}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the recording")
    parser.add_argument("--rate", type=int, default=16000, help="the recording's and the front end's sample rate")
    parser.add_argument("--cpus", type=int, default=4, help="CPUs both sides are pinned to")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--memory", action="store_true",
                        help="only the engine's peak resident memory over the decoded samples (e.g. --rate 192000 "
                             "--minutes 60)")
    parser.add_argument("--workdir", type=Path, help="keep the inputs here")
    parser.add_argument("--child", choices=["engine", "script"], help=argparse.SUPPRESS)
    parser.add_argument("--models", help=argparse.SUPPRESS)
    parser.add_argument("--recording", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return run_child(args)
    with tempfile.TemporaryDirectory(prefix="zembrel_bench_ensemble_") as scratch:
        workdir = args.workdir or Path(scratch)
        workdir.mkdir(parents=True, exist_ok=True)
        (memory if args.memory else race)(args, workdir)


if __name__ == "__main__":
    main()
