"""Audio frame ensemble benchmark: PyEngine.detect_audio on an ensemble (one cached spectrogram
shared by every member) against the same members run one by one through onnxruntime Python,
each on its own NumPy spectrogram of the recording, with the same windows, batches and frame grid.

Run: .venv/bin/python bench/bench_ensemble.py
"""

from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
import ensemble_dirs  # noqa: E402
from baseline_script import engine_like_threads  # noqa: E402
from bench_audio import median_s  # noqa: E402
import ensemble_reference  # noqa: E402
import zembrel_engine as ze  # noqa: E402

ENSEMBLE_ID = "bench_ensemble"
MEMBERS = 4
SPEEDUP_GOAL = 3.0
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


def write_inputs(workdir: Path, minutes: float) -> tuple[Path, Path]:
    models = workdir / "models"
    labels = [f"species_{i}" for i in range(CLASSES)]
    members = [{"id": f"member_{i}", "offset_s": 1.5 * (i % 2), "lead_window": i % 2 == 1,
                "writer": lambda path, i=i: frame_classifier(path, i)} for i in range(MEMBERS)]
    ensemble_dirs.write_ensemble_dir(
        models, ENSEMBLE_ID, members=members, labels=labels, frontend=FRONTEND,
        ensemble={"frame_rate_hz": 50.0, "frames_per_window": FRAMES, "max_classes": 3, "confidence_threshold": 0.5,
                  "inference_batch_size": 200})
    seconds = minutes * 60
    recording = ensemble_dirs.write_wav(workdir / "recording.wav", [ensemble_dirs.chirp(seconds, 16000)], 16000)
    return models, recording


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--minutes", type=float, default=10.0, help="length of the recording")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--workdir", type=Path, help="keep the inputs here")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="zembrel_bench_ensemble_") as scratch:
        workdir = args.workdir or Path(scratch)
        workdir.mkdir(parents=True, exist_ok=True)
        models, recording = write_inputs(workdir, args.minutes)
        engine = ze.PyEngine("cpu", str(models))
        engine.load_model(ENSEMBLE_ID)
        reference = ensemble_reference.Ensemble(models / ENSEMBLE_ID, threads=engine_like_threads())

        def script():
            channels, _ = ensemble_reference.read_wav(recording)
            return reference.frame_map(channels.mean(axis=0, dtype=np.float32))

        engine_s = median_s(lambda: engine.detect_audio([str(recording)], ENSEMBLE_ID), args.repeats)
        script_s = median_s(script, args.repeats)
        ratio = script_s / engine_s
        print(f"{args.minutes:g} min at 16 kHz, {MEMBERS} members, medians of {args.repeats}:")
        print(f"  engine (one cached spectrogram)           {engine_s * 1000:9.1f} ms")
        print(f"  script (members one by one, NumPy + ORT)  {script_s * 1000:9.1f} ms")
        verdict = "met" if ratio >= SPEEDUP_GOAL else "MISSED"
        print(f"  ratio {ratio:.2f}x (goal: at least {SPEEDUP_GOAL:g}x) -> {verdict}")


if __name__ == "__main__":
    main()
