"""Detection benchmark: PyEngine.detect against the equivalent onnxruntime + Pillow +
NumPy script, on the same generated models and JPEGs.

Per model and image it reports, as medians in milliseconds:
  decode      bare full-size libjpeg-turbo decode (Pillow, no draft mode): the floor
  engine      PyEngine.detect on one path, wall time from Python
  script      the script of baseline_script.py on the same path
  model       the model run alone (Python session, engine thread settings, same tensor)
  *_out       total minus the model run: everything outside the model

Run: .venv/bin/python bench/bench_detect.py
"""

from __future__ import annotations

import argparse
import statistics
import time
from pathlib import Path

from PIL import Image

import baseline_script
import bench_inputs
import zembrel_engine as ze

IMAGE_SIZES = [(2048, 1536), (4000, 3000)]
# Goals: the engine's time outside the model within this factor of the bare decode;
# end to end on the realistic detector at least this much faster than the script.
OVERHEAD_GOAL = 1.3
SPEEDUP_GOAL = 1.3


def median_ms(fn, repeat: int, warmup: int = 2) -> float:
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def bare_decode(path: str) -> None:
    with Image.open(path) as image:
        image.load()


def agreement(engine_dets, script_dets) -> str:
    """Both sides must find the same boxes; resampling may round differently by one level."""
    if len(engine_dets) != len(script_dets):
        return f"MISMATCH: {len(engine_dets)} vs {len(script_dets)} detections"
    # Near-equal scores may come in either order: pair each box with its closest.
    worst = 0.0
    unmatched = list(script_dets)
    for e in engine_dets:
        box = (e.bbox.x_min, e.bbox.y_min, e.bbox.x_max, e.bbox.y_max)
        s = min(unmatched, key=lambda d: sum(abs(a - c) for a, c in zip(box, d["bbox"])))
        unmatched.remove(s)
        worst = max(worst, abs(e.confidence - s["confidence"]), *(abs(a - c) for a, c in zip(box, s["bbox"])))
    return f"{len(engine_dets)} detections agree (max diff {worst:.1e})"


def run(workdir: Path, repeat: int) -> None:
    models = workdir / "models"
    bench_inputs.write_model_dirs(models)
    images = {}
    for width, height in IMAGE_SIZES:
        path = workdir / f"trap_{width}x{height}.jpg"
        bench_inputs.write_camera_trap_jpeg(path, width, height)
        images[(width, height)] = str(path)

    engine = ze.PyEngine("cpu", str(models))
    size = bench_inputs.INPUT_SIZE
    print(f"intra-op threads {baseline_script.engine_like_threads()}, inter-op 1; repeats {repeat} "
          f"(2048x1536), {max(3, repeat // 2)} (4000x3000); medians in ms")
    header = (f"{'model':<15}{'image':>11}{'decode':>9}{'engine':>9}{'eng_out':>9}{'script':>9}"
              f"{'scr_out':>9}{'model':>9}{'speedup':>9}{'out/dec':>9}")
    print(header)
    rows = []
    for model_id in (bench_inputs.OVERHEAD_MODEL, bench_inputs.CONV_MODEL):
        session = baseline_script.make_session(str(models / model_id / "model.onnx"))
        input_name = session.get_inputs()[0].name
        for (width, height), path in images.items():
            n = repeat if width * height <= 2048 * 1536 else max(3, repeat // 2)
            # One side at a time: interleaved, each side's large frees and allocations
            # change the other's page faults, and the figures stop being either's own.
            decode = median_ms(lambda: bare_decode(path), n)
            engine_ms = median_ms(lambda: engine.detect([path], model_id), n)
            script_ms = median_ms(lambda: baseline_script.detect(session, path, size), n)
            tensor, _ = baseline_script.preprocess(path, size)
            model_ms = median_ms(lambda: session.run(None, {input_name: tensor}), max(n, 30))
            check = agreement(engine.detect([path], model_id)[0].detections,
                              baseline_script.detect(session, path, size))
            row = dict(model=model_id, image=f"{width}x{height}", decode=decode, engine=engine_ms,
                       engine_out=engine_ms - model_ms, script=script_ms, script_out=script_ms - model_ms,
                       model_run=model_ms, check=check)
            rows.append(row)
            print(f"{model_id:<15}{row['image']:>11}{decode:9.1f}{engine_ms:9.1f}{row['engine_out']:9.1f}"
                  f"{script_ms:9.1f}{row['script_out']:9.1f}{model_ms:9.1f}"
                  f"{script_ms / engine_ms:8.2f}x{row['engine_out'] / decode:8.2f}x   {check}")
        del session

    print()
    print(f"goal: engine time outside the model run <= {OVERHEAD_GOAL}x the bare full-size decode")
    for row in rows:
        ratio = row["engine_out"] / row["decode"]
        verdict = "met" if ratio <= OVERHEAD_GOAL else "MISSED"
        print(f"  {row['model']:<15}{row['image']:>11}: {row['engine_out']:.1f} ms vs decode {row['decode']:.1f} ms"
              f" = {ratio:.2f}x  {verdict}")
    print(f"goal: end to end >= {SPEEDUP_GOAL}x faster than the script on the realistic detector")
    for row in rows:
        if row["model"] != bench_inputs.CONV_MODEL:
            continue
        speedup = row["script"] / row["engine"]
        verdict = "met" if speedup >= SPEEDUP_GOAL else "MISSED"
        print(f"  {row['model']:<15}{row['image']:>11}: engine {row['engine']:.1f} ms, script {row['script']:.1f} ms"
              f" = {speedup:.2f}x  {verdict}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=20, help="timed runs per case at 2048x1536 (half at 4000x3000)")
    parser.add_argument("--workdir", type=Path, help="keep the generated models and JPEGs here")
    args = parser.parse_args()
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    bench_inputs.run_in_workdir(args.workdir, "zembrel_bench_", lambda workdir: run(workdir, args.repeat))


if __name__ == "__main__":
    main()
