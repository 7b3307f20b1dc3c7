"""Crop classification batched against one crop per run.

One command, from the repository root:
    python bench/bench_classify_crops.py [--crops 32] [--repeats 20] [--native [--build-dir build/bench]]

By default the crops go through the installed module: an ad hoc pipeline whose detector finds --crops boxes
in one photo, with the same classifier under [crop] batch sizes 1 to 64 (so the times include detection and
cropping). --native times the crop classification alone in a small native program
(bench/bench_classify_crops.cpp), configured and built here on demand in Release mode.
ORT_DYLIB_PATH must name the ONNX Runtime library.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "models"))
import onnx_models  # noqa: E402
from model_dirs import constant_model, detector_tables, write_classifier_dir, write_model_dir  # noqa: E402

SIZE = 64
CLASSES = 10
BATCH_SIZES = (1, 4, 8, 16, 32, 64)


def small_cnn(path: Path) -> None:
    """Conv 3x3 (16 channels), ReLU, global mean, linear: a classifier with a dynamic batch."""
    rng = np.random.default_rng(7)
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["n", 3, SIZE, SIZE])
    y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", CLASSES])
    inits = [
        numpy_helper.from_array(rng.normal(0, 0.2, (16, 3, 3, 3)).astype(np.float32), "w"),
        numpy_helper.from_array(np.zeros(16, np.float32), "b"),
        numpy_helper.from_array(rng.normal(0, 0.5, (16, CLASSES)).astype(np.float32), "fc"),
    ]
    nodes = [
        helper.make_node("Conv", ["images", "w", "b"], ["conv"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv"], ["relu"]),
        helper.make_node("ReduceMean", ["relu"], ["pooled"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["pooled", "fc"], ["logits"]),
    ]
    onnx_models._save(helper.make_graph(nodes, "small_cnn", [x], [y], inits), path)


def build(build_dir: Path) -> Path:
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZEMBREL_BUILD_BENCH=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(build_dir), "-j4", "bench_classify_crops"], check=True, stdout=subprocess.DEVNULL)
    return build_dir / "bench" / "bench_classify_crops"


def detector_rows(count: int) -> np.ndarray:
    """yolo_e2e rows in the detector's 64 x 64 input: boxes on a grid inside the 64 x 48 picture that the
    letterbox leaves between its padding rows, all above the threshold (at most 48 distinct boxes)."""
    rows = []
    for i in range(count):
        x, y = (i % 8) * 8, 8 + (i // 8 % 6) * 8
        rows.append([x, y, x + 8, y + 8, 0.9, 0])
    return np.array([rows], dtype=np.float32)


def run_python(crops: int, repeats: int) -> int:
    from PIL import Image

    import zembrel_engine as ze

    with tempfile.TemporaryDirectory() as work:
        models = Path(work) / "models"
        write_model_dir(models, "det", detector_tables("det"), constant_model({"out": detector_rows(crops)}))
        for batch_size in BATCH_SIZES:
            directory = write_classifier_dir(models, f"cnn_{batch_size}", small_cnn,
                                             labels=[f"class_{i}" for i in range(CLASSES)], size=(SIZE, SIZE))
            with open(directory / "manifest.toml", "a") as manifest:
                manifest.write(f"[crop]\nbatch_size = {batch_size}\n")
        photo = Path(work) / "photo.jpg"
        pixels = np.random.default_rng(3).integers(0, 255, (960, 1280, 3), dtype=np.uint8)
        Image.fromarray(pixels).save(photo, quality=90)
        engine = ze.PyEngine("cpu", str(models))
        print(f"{crops} crops per photo, {repeats} repeats (pipeline through the Python module)")
        print(f"{'batch_size':<12} {'ms per photo':>14}")
        for batch_size in BATCH_SIZES:
            classifier = f"cnn_{batch_size}"
            [result] = engine.pipeline([str(photo)], detector="det", classifier=classifier)
            failed = [d.failure for d in result.detections if d.failure is not None]
            if len(result.detections) != crops or failed:
                print(f"unexpected pipeline result: {len(result.detections)} detections, failures {failed[:1]}",
                      file=sys.stderr)
                return 1
            start = time.perf_counter()
            for _ in range(repeats):
                engine.pipeline([str(photo)], detector="det", classifier=classifier)
            print(f"{batch_size:<12} {(time.perf_counter() - start) * 1000 / repeats:>14.3f}")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--crops", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=20)
    parser.add_argument("--native", action="store_true", help="time crop classification alone, natively")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    args = parser.parse_args()
    if not os.environ.get("ORT_DYLIB_PATH"):
        print("set ORT_DYLIB_PATH to the ONNX Runtime library", file=sys.stderr)
        return 2
    if not args.native:
        if not 1 <= args.crops <= 48:
            parser.error("--crops must be within 1 to 48 through the pipeline")
        return run_python(args.crops, args.repeats)
    program = build(args.build_dir)
    with tempfile.TemporaryDirectory() as models:
        write_classifier_dir(models, "cnn", small_cnn, labels=[f"class_{i}" for i in range(CLASSES)], size=(SIZE, SIZE))
        return subprocess.run([str(program), models, "cnn", str(args.crops), str(args.repeats)]).returncode


if __name__ == "__main__":
    sys.exit(main())
