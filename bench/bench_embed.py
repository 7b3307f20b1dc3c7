"""Embedding throughput: PyEngine.embed over generated camera-trap JPEGs with 1, 2 and 4
decode workers (ZEMBREL_ENGINE_ENCODER_DECODE_WORKERS), on a generated 224 x 224 encoder
cheap enough that decoding and resizing dominate.

Reports, per worker count, the median wall time of one embed call over all images, the
images per second and the speed-up over one worker.

Run: .venv/bin/python bench/bench_embed.py
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from pathlib import Path

import bench_inputs
import zembrel_engine as ze

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
import model_dirs  # noqa: E402
import write_models  # noqa: E402

MODEL = "bench_encoder"
WORKER_COUNTS = (1, 2, 4)


def write_encoder(root: Path) -> None:
    tables = write_models.encoder_tables(MODEL, dim=3)
    tables["preprocessing"].update({"input_size": [224, 224], "normalization": "imagenet"})
    directory = model_dirs.write_model_dir(
        root, MODEL, tables, lambda path: write_models.encoder_model(path, size=(224, 224)))
    tables["model"]["onnx_sha256"] = model_dirs.sha256_of(directory / "model.onnx")
    model_dirs.write_model_dir(root, MODEL, tables)


def run(workdir: Path, count: int, width: int, height: int, repeat: int) -> None:
    models = workdir / "models"
    write_encoder(models)
    paths = []
    for i in range(count):
        path = workdir / f"trap_{i}.jpg"
        bench_inputs.write_camera_trap_jpeg(path, width, height, seed=i)
        paths.append(str(path))

    engine = ze.PyEngine("cpu", str(models))
    engine.embed(paths[:1], MODEL)
    print(f"{count} JPEGs of {width}x{height}, {repeat} timed calls per setting; os.cpu_count() = {os.cpu_count()}")
    print(f"{'workers':>8}{'median s':>10}{'images/s':>10}{'speed-up':>10}")
    baseline = None
    for workers in WORKER_COUNTS:
        os.environ["ZEMBREL_ENGINE_ENCODER_DECODE_WORKERS"] = str(workers)
        engine.embed(paths, MODEL)
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            results = engine.embed(paths, MODEL)
            times.append(time.perf_counter() - start)
        assert len(results) == count
        median = statistics.median(times)
        baseline = baseline or median
        print(f"{workers:>8}{median:>10.3f}{count / median:>10.1f}{baseline / median:>9.2f}x")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--images", type=int, default=48, help="JPEGs per embed call")
    parser.add_argument("--size", default="1920x1080", help="JPEG size as WIDTHxHEIGHT")
    parser.add_argument("--repeat", type=int, default=5, help="timed calls per worker count")
    parser.add_argument("--workdir", type=Path, help="keep the generated model and JPEGs here")
    args = parser.parse_args()
    try:
        width, height = (int(v) for v in args.size.lower().split("x"))
    except ValueError:
        parser.error("--size must look like 1920x1080")
    if args.images < 1 or args.repeat < 1 or width < 1 or height < 1:
        parser.error("--images, --repeat and the size must be at least 1")
    bench_inputs.run_in_workdir(args.workdir, "zembrel_bench_",
                                lambda workdir: run(workdir, args.images, width, height, args.repeat))


if __name__ == "__main__":
    sys.exit(main())
