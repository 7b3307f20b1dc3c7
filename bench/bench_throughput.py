"""Batch throughput under a CPU budget: PyEngine against the scripts a user writes, side by side.

Every run is its own process pinned with taskset to the same CPUs, so both sides get the same
budget and the engine sees it through its affinity mask:

  detect    48 JPEGs at 2048x1536 and 12 at 4000x3000 through a conv detector (about 0.9 GMAC),
            on 1 and 4 CPUs: the engine against (1) onnxruntime + OpenCV with ONNX Runtime
            threads = CPUs, (2) the same with a decode thread pool of CPUs threads, (3) the
            onnxruntime + Pillow script (baseline_script.py)
  pipeline  32 crops per photo, the classifier's [crop] batch_size 32 (pipeline_b8: 8), on 4 CPUs:
            engine against (2), whose script classifies the 32 crops in one run; goal 1.5x
  embed     an image encoder at 224x224, on 4 CPUs: engine against (2)
  hash      hash_file on a 512 MiB file against `openssl speed -evp sha256 -bytes 16384`

The engine's models read pixels with cv2_bilinear, the arithmetic of cv2.INTER_LINEAR, so both
sides do the same resampling work; the Pillow script is raced by the engine with Pillow's own
antialiased bilinear ("bilinear"). Printed per run: wall time per image, CPU time per image, peak
memory (max RSS), the page faults of the timed batch (minor faults, getrusage), the most threads
the process ran at once and the ratio to the engine.

Run: .venv/bin/python bench/bench_throughput.py [--repeat 3] [--workdir DIR] [--quick] [--races pipeline,...]
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "models"))

PAD = np.float32(114.0 / 255.0)
DETECT_SIZE = 640
CROP_SIZE = 128
EMBED_SIZE = 224
CROPS = 32
IMAGE_SETS = {"2048x1536": (2048, 1536, 48), "4000x3000": (4000, 3000, 12)}
CONV_CV2 = "conv_cv2"
CONV_PIL = "conv_pil"
CROP_DETECTOR = "crop_detector"
CROP_CLASSIFIER = "crop_classifier"
# The same classifier run in chunks of 8 crops: the activations of a chunk of 32 are above
# glibc's mmap threshold, so this race shows what the engine's own allocator saves.
CROP_CLASSIFIER_B8 = "crop_classifier_b8"
ENCODER = "encoder"


# ---------------------------------------------------------------- inputs


def write_inputs(workdir: Path, quick: bool) -> None:
    import bench_inputs
    import model_dirs
    import onnx_models
    import write_models
    from onnx import TensorProto, helper, numpy_helper

    models = workdir / "models"
    size = (DETECT_SIZE, DETECT_SIZE)
    for model_id, interpolation in ((CONV_CV2, "cv2_bilinear"), (CONV_PIL, "bilinear")):
        tables = model_dirs.detector_tables(model_id, size=size)
        tables["preprocessing"]["interpolation"] = interpolation
        model_dirs.write_model_dir(models, model_id, tables, bench_inputs.write_conv_detector)

    # 32 boxes spread over the picture a 4:3 photo leaves between the letterbox's padding rows.
    rows = [[40 + (i % 8) * 70, 100 + (i // 8) * 100, 40 + (i % 8) * 70 + 60, 100 + (i // 8) * 100 + 90, 0.9, 0]
            for i in range(CROPS)]
    tables = model_dirs.detector_tables(CROP_DETECTOR, size=size)
    tables["preprocessing"]["interpolation"] = "cv2_bilinear"
    model_dirs.write_model_dir(models, CROP_DETECTOR, tables, model_dirs.constant_model(
        {"detections": np.array([rows], np.float32)}, input_shape=(1, 3, *size)))

    def small_cnn(path: Path) -> None:
        rng = np.random.default_rng(7)
        x = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["n", 3, CROP_SIZE, CROP_SIZE])
        y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 10])
        inits = [numpy_helper.from_array(rng.normal(0, 0.2, (16, 3, 3, 3)).astype(np.float32), "w"),
                 numpy_helper.from_array(np.zeros(16, np.float32), "b"),
                 numpy_helper.from_array(rng.normal(0, 0.5, (16, 10)).astype(np.float32), "fc")]
        nodes = [helper.make_node("Conv", ["images", "w", "b"], ["conv"], pads=[1, 1, 1, 1]),
                 helper.make_node("Relu", ["conv"], ["relu"]),
                 helper.make_node("ReduceMean", ["relu"], ["pooled"], axes=[2, 3], keepdims=0),
                 helper.make_node("MatMul", ["pooled", "fc"], ["logits"])]
        onnx_models._save(helper.make_graph(nodes, "small_cnn", [x], [y], inits), path)

    for model_id, batch_size in ((CROP_CLASSIFIER, CROPS), (CROP_CLASSIFIER_B8, 8)):
        tables = model_dirs.classifier_tables(model_id, labels=[f"c{i}" for i in range(10)],
                                              size=(CROP_SIZE, CROP_SIZE))
        tables["preprocessing"]["interpolation"] = "cv2_bilinear"
        tables["crop"] = {"batch_size": batch_size}
        model_dirs.write_model_dir(models, model_id, tables, small_cnn, labels=[f"c{i}" for i in range(10)])

    tables = write_models.encoder_tables(ENCODER, dim=3)
    tables["preprocessing"].update({"input_size": [EMBED_SIZE, EMBED_SIZE], "normalization": "imagenet",
                                    "interpolation": "cv2_bilinear"})
    directory = model_dirs.write_model_dir(
        models, ENCODER, tables, lambda path: write_models.encoder_model(path, size=(EMBED_SIZE, EMBED_SIZE)))
    tables["model"]["onnx_sha256"] = model_dirs.sha256_of(directory / "model.onnx")
    model_dirs.write_model_dir(models, ENCODER, tables)

    for name, (width, height, count) in IMAGE_SETS.items():
        folder = workdir / name
        folder.mkdir(exist_ok=True)
        for i in range(count // 4 if quick else count):
            path = folder / f"trap_{i:02d}.jpg"
            if not path.exists():
                bench_inputs.write_camera_trap_jpeg(path, width, height, seed=i)
    del onnx_models


def image_paths(workdir: Path, name: str) -> list[str]:
    return sorted(str(p) for p in (workdir / name).glob("*.jpg"))


# ---------------------------------------------------------------- the peers' scripts


def ort_session(model_path: Path, threads: int):
    """A session as a user makes it: ONNX Runtime's defaults, intra-op threads = CPUs."""
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.intra_op_num_threads = threads
    return ort.InferenceSession(str(model_path), options, providers=["CPUExecutionProvider"])


def cv2_rgb(path: str) -> np.ndarray:
    import cv2

    return cv2.cvtColor(cv2.imread(path, cv2.IMREAD_COLOR), cv2.COLOR_BGR2RGB)


def cv2_letterbox(rgb: np.ndarray, size: int):
    import cv2

    height, width = rgb.shape[:2]
    scale = min(size / width, size / height)
    new_w, new_h = min(max(int(width * scale + 0.5), 1), size), min(max(int(height * scale + 0.5), 1), size)
    resized = cv2.resize(rgb, (new_w, new_h), interpolation=cv2.INTER_LINEAR)
    pad_x, pad_y = (size - new_w) // 2, (size - new_h) // 2
    tensor = np.full((1, 3, size, size), PAD, np.float32)
    tensor[0, :, pad_y:pad_y + new_h, pad_x:pad_x + new_w] = resized.transpose(2, 0, 1) / np.float32(255.0)
    return tensor, (width, height, scale, pad_x, pad_y)


def cv2_detect_input(path: str):
    return cv2_letterbox(cv2_rgb(path), DETECT_SIZE)


def in_order(paths, prepare, pool_threads: int):
    """The prepared inputs in order: on the calling thread, or on a thread pool."""
    if pool_threads == 0:
        return map(prepare, paths)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=pool_threads)
    return pool.map(prepare, paths)


def script_detect(workdir: Path, paths, cpus: int, pool: bool, pillow: bool) -> int:
    import baseline_script

    model = CONV_PIL if pillow else CONV_CV2
    session = ort_session(workdir / "models" / model / "model.onnx", cpus)
    name = session.get_inputs()[0].name
    prepare = (lambda p: baseline_script.preprocess(p, DETECT_SIZE)) if pillow else cv2_detect_input
    found = 0
    for tensor, (width, height, scale, pad_x, pad_y) in in_order(paths, prepare, cpus if pool else 0):
        (output,) = session.run(None, {name: tensor})
        found += len(baseline_script.decode_rows(output[0], width, height, scale, pad_x, pad_y, 0.2, DETECT_SIZE))
    return found


def script_pipeline(workdir: Path, paths, cpus: int) -> int:
    import cv2

    import baseline_script

    detector = ort_session(workdir / "models" / CROP_DETECTOR / "model.onnx", cpus)
    classifier = ort_session(workdir / "models" / CROP_CLASSIFIER / "model.onnx", cpus)
    det_name, cls_name = detector.get_inputs()[0].name, classifier.get_inputs()[0].name

    def prepare(path):
        rgb = cv2_rgb(path)
        return rgb, cv2_letterbox(rgb, DETECT_SIZE)

    classified = 0
    for rgb, (tensor, (width, height, scale, pad_x, pad_y)) in in_order(paths, prepare, cpus):
        (output,) = detector.run(None, {det_name: tensor})
        crops = []
        for d in baseline_script.decode_rows(output[0], width, height, scale, pad_x, pad_y, 0.2, DETECT_SIZE):
            x0, y0, x1, y1 = (int(round(v * s)) for v, s in zip(d["bbox"], (width, height, width, height)))
            crop = cv2.resize(rgb[y0:y1, x0:x1], (CROP_SIZE, CROP_SIZE), interpolation=cv2.INTER_LINEAR)
            crops.append(crop.transpose(2, 0, 1))
        batch = np.stack(crops).astype(np.float32) / np.float32(255.0)
        (logits,) = classifier.run(None, {cls_name: batch})
        classified += len(logits)
    return classified


IMAGENET_MEAN = np.array([0.485, 0.456, 0.406], np.float32)
IMAGENET_STD = np.array([0.229, 0.224, 0.225], np.float32)


def script_embed(workdir: Path, paths, cpus: int) -> int:
    import cv2

    session = ort_session(workdir / "models" / ENCODER / "model.onnx", cpus)
    name = session.get_inputs()[0].name

    def prepare(path):
        resized = cv2.resize(cv2_rgb(path), (EMBED_SIZE, EMBED_SIZE), interpolation=cv2.INTER_LINEAR)
        return ((resized / np.float32(255.0) - IMAGENET_MEAN) / IMAGENET_STD).astype(np.float32).transpose(2, 0, 1)

    vectors, chunk = 0, []
    for tensor in in_order(paths, prepare, cpus):
        chunk.append(tensor)
        if len(chunk) == 8:
            (out,) = session.run(None, {name: np.stack(chunk)})
            vectors += len(out)
            chunk = []
    if chunk:
        (out,) = session.run(None, {name: np.stack(chunk)})
        vectors += len(out)
    return vectors


# ---------------------------------------------------------------- one timed run (child process)


def run_child(args) -> None:
    workdir = Path(args.workdir)
    paths = image_paths(workdir, args.images)
    cpus = len(os.sched_getaffinity(0))
    if args.side.startswith("engine"):
        import zembrel_engine as ze

        engine = ze.PyEngine("cpu", str(workdir / "models"))
        if args.task == "detect":
            model = CONV_PIL if args.side == "engine_pil" else CONV_CV2
            work = lambda batch: sum(len(r.detections) for r in engine.detect(batch, model))  # noqa: E731
        elif args.task.startswith("pipeline"):
            classifier = CROP_CLASSIFIER_B8 if args.task == "pipeline_b8" else CROP_CLASSIFIER
            work = lambda batch: sum(len(r.detections) for r in engine.pipeline(  # noqa: E731
                batch, detector=CROP_DETECTOR, classifier=classifier))
        else:
            work = lambda batch: len(engine.embed(batch, ENCODER))  # noqa: E731
    else:
        pool, pillow = args.side != "opencv", args.side == "pillow"
        if args.task == "detect":
            work = lambda batch: script_detect(workdir, batch, cpus, pool and not pillow, pillow)  # noqa: E731
        elif args.task.startswith("pipeline"):
            work = lambda batch: script_pipeline(workdir, batch, cpus)  # noqa: E731
        else:
            work = lambda batch: script_embed(workdir, batch, cpus)  # noqa: E731
    # Model loading and first-run allocations stay out of the timing.
    work(paths[:2])
    faults_start = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    sampler = ThreadSampler()
    wall_start, cpu_start = time.perf_counter(), time.process_time()
    items = work(paths)
    wall, cpu = time.perf_counter() - wall_start, time.process_time() - cpu_start
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults_start
    print(json.dumps({"wall": wall, "cpu": cpu, "peak_mib": peak_mib(), "images": len(paths), "items": items,
                      "faults": faults, "threads": sampler.stop()}))


class ThreadSampler:
    """The most threads the process ran at once while sampling, every 2 ms (the sampler not counted)."""

    def __init__(self):
        import threading

        self.peak = threads_now()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self):
        while not self.done.wait(0.002):
            self.peak = max(self.peak, threads_now() - 1)

    def stop(self) -> int:
        self.done.set()
        self.thread.join()
        return self.peak


def threads_now() -> int:
    return len(os.listdir("/proc/self/task"))


def peak_mib() -> float:
    """This process' peak resident memory (VmHWM; ru_maxrss would carry the parent's over exec)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


# ---------------------------------------------------------------- the races


def cpu_busy(seconds: float = 1.0) -> dict[int, float]:
    """The share of each CPU's time spent busy over `seconds`, from /proc/stat."""
    def snap():
        times = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    values = [int(v) for v in fields]
                    times[int(name[3:])] = (sum(values), values[3] + values[4])
        return times
    before = snap()
    time.sleep(seconds)
    after = snap()
    return {cpu: 1.0 - (after[cpu][1] - before[cpu][1]) / max(1, after[cpu][0] - before[cpu][0]) for cpu in after}


_QUIET: list[int] = []


def cpu_list(count: int) -> str:
    """The `count` CPUs that were least busy when the benchmark started: on a shared machine
    both sides of a race then get the same, quietest CPUs."""
    if not _QUIET:
        busy = cpu_busy()
        _QUIET.extend(sorted(os.sched_getaffinity(0), key=lambda cpu: busy.get(cpu, 1.0)))
    if len(_QUIET) < count:
        raise SystemExit(f"needs {count} CPUs, the process may use {len(_QUIET)}")
    return ",".join(str(c) for c in sorted(_QUIET[:count]))


def timed(workdir: Path, task: str, side: str, images: str, cpus: int, repeat: int) -> dict:
    command = ["taskset", "-c", cpu_list(cpus), sys.executable, str(Path(__file__).resolve()), "--child",
               "--task", task, "--side", side, "--images", images, "--workdir", str(workdir)]
    env = dict(os.environ)
    env.pop("ZEMBREL_ENGINE_INTRA_THREADS", None)
    runs = []
    for _ in range(repeat):
        done = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
        if done.returncode != 0:
            raise SystemExit(f"{side} {task} failed:\n{done.stderr}")
        runs.append(json.loads(done.stdout.strip().splitlines()[-1]))
    best = min(runs, key=lambda r: r["wall"])
    best["wall_median"] = statistics.median(r["wall"] for r in runs)
    return best


def report(title: str, results: dict[str, dict], goal: float, against: list[str]) -> list[str]:
    engine = results["engine"]
    print(f"\n{title}")
    print(f"  {'side':<13}{'ms/image':>10}{'median':>10}{'cpu ms/img':>12}{'peak MiB':>10}{'faults':>10}{'threads':>9}"
          f"{'engine x':>10}")
    for side, r in results.items():
        n = r["images"]
        ratio = r["wall"] / engine["wall"]
        print(f"  {side:<13}{1000 * r['wall'] / n:>10.1f}{1000 * r['wall_median'] / n:>10.1f}"
              f"{1000 * r['cpu'] / n:>12.1f}{r['peak_mib']:>10.0f}{r['faults']:>10}{r['threads']:>9}{ratio:>9.2f}x")
    lines = []
    best = min(against, key=lambda s: results[s]["wall"])
    speedup = results[best]["wall"] / engine["wall"]
    lines.append(f"{title}: engine {speedup:.2f}x the best peer ({best}); goal {goal}x: "
                 f"{'met' if speedup >= goal else 'MISSED'}")
    if "pillow" in results and "engine_pil" in results:
        lines.append(f"{title}: engine (Pillow's bilinear) {results['pillow']['wall'] / results['engine_pil']['wall']:.2f}x"
                     " the Pillow script")
    return lines


HASH_TIMING = """
import sys, time
import zembrel_engine as ze
path = sys.argv[1]
ze.hash_file(path)
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    ze.hash_file(path)
    best = min(best, time.perf_counter() - start)
print(best)
"""


def hash_race(workdir: Path) -> list[str]:
    """hash_file and openssl speed, each pinned to the same quiet CPU."""
    path = workdir / "hash_input.bin"
    if not path.exists():
        with open(path, "wb") as out:
            block = np.random.default_rng(0).integers(0, 256, 1 << 20, dtype=np.uint8).tobytes()
            for _ in range(512):
                out.write(block)
    size = path.stat().st_size
    pinned = ["taskset", "-c", cpu_list(1)]
    timing = subprocess.run(pinned + [sys.executable, "-c", HASH_TIMING, str(path)], capture_output=True, text=True,
                            check=True).stdout
    seconds = float(timing.strip().splitlines()[-1])
    engine_rate = size / seconds
    speed = subprocess.run(pinned + ["openssl", "speed", "-evp", "sha256", "-bytes", "16384", "-seconds", "3"],
                           capture_output=True, text=True, check=True).stdout
    match = re.search(r"^sha256\s+([\d.]+)k", speed, re.MULTILINE) or re.search(r"SHA2?-?256\s+([\d.]+)k", speed)
    if match is None:
        raise SystemExit(f"cannot read openssl speed's output:\n{speed}")
    openssl_rate = float(match.group(1)) * 1000.0
    ratio = engine_rate / openssl_rate
    print(f"\nhash_file: {size >> 20} MiB (in the page cache) in {1000 * seconds:.0f} ms = {engine_rate / 1e9:.2f} GB/s; "
          f"openssl speed -evp sha256 -bytes 16384: {openssl_rate / 1e9:.2f} GB/s")
    return [f"hash_file: {ratio:.2f}x openssl speed; goal 0.95x: {'met' if ratio >= 0.95 else 'MISSED'}"]


def run(workdir: Path, repeat: int, quick: bool, races: set[str]) -> None:
    write_inputs(workdir, quick)
    print(f"CPUs the benchmark may use: {len(os.sched_getaffinity(0))}; each run pinned with taskset to the "
          f"quietest: 1 CPU = {cpu_list(1)}, 4 CPUs = {cpu_list(4)}; best of {repeat} runs per side (median beside it)")
    verdicts = []
    for cpus, goal, peers in ((1, 1.0, ["opencv"]), (4, 1.3, ["opencv", "opencv_pool", "pillow"])):
        if "detect" not in races:
            break
        for images in IMAGE_SETS:
            sides = ["engine", "opencv"] + (["opencv_pool", "engine_pil", "pillow"] if cpus > 1 else [])
            results = {side: timed(workdir, "detect", side, images, cpus, repeat) for side in sides}
            verdicts += report(f"detect {images} on {cpus} CPU{'s' if cpus > 1 else ''}", results, goal, peers)
    for task, goal in (("pipeline", 1.5), ("pipeline_b8", 1.5), ("embed", 1.3)):
        if task.split("_")[0] not in races:
            continue
        results = {side: timed(workdir, task, side, "2048x1536", 4, repeat) for side in ("engine", "opencv_pool")}
        verdicts += report(f"{task} 2048x1536 on 4 CPUs", results, goal, ["opencv_pool"])
    if "hash" in races:
        verdicts += hash_race(workdir)
    print("\ngoals:")
    for line in verdicts:
        print("  " + line)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3, help="runs per side; the fastest counts")
    parser.add_argument("--workdir", type=Path, help="keep the generated models and JPEGs here")
    parser.add_argument("--quick", action="store_true", help="a quarter of the images, for a smoke run")
    parser.add_argument("--races", default="detect,pipeline,embed,hash",
                        help="comma-separated races to run (detect, pipeline, embed, hash); all by default")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--task", help=argparse.SUPPRESS)
    parser.add_argument("--side", help=argparse.SUPPRESS)
    parser.add_argument("--images", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args)
        return
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    races = set(args.races.split(","))
    if not races <= {"detect", "pipeline", "embed", "hash"}:
        parser.error(f"unknown race in --races: {args.races}")
    if args.workdir:
        args.workdir.mkdir(parents=True, exist_ok=True)
        run(args.workdir, args.repeat, args.quick, races)
    else:
        with tempfile.TemporaryDirectory(prefix="zembrel_bench_") as scratch:
            run(Path(scratch), args.repeat, args.quick, races)


if __name__ == "__main__":
    main()
