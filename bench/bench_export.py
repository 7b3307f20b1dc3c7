"""Output benchmark: export_results and visualize over 1,000 detection results, against
the script a user would write with the standard json and csv modules and with Pillow's
ImageDraw, and against a bare Pillow decode + encode of the same images (the floor both
visualisations share).

Run: .venv/bin/python bench/bench_export.py           (--count N, --workdir DIR to keep the inputs)
"""

from __future__ import annotations

import argparse
import csv
import io
import json
import os
import time
from pathlib import Path

from PIL import Image, ImageDraw, ImageFont

import bench_inputs
import zembrel_engine as ze
from bench_detect import median_ms
from model_dirs import write_box_detector_dir

IMAGE_SIZE = (1280, 960)
DISTINCT_IMAGES = 8
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
# Goals: export at least this much faster than the script; visualisation faster than the
# script and within this factor of the bare decode + encode.
EXPORT_GOAL = 5.0
FLOOR_GOAL = 1.2
# Normalised rtdetr_topk rows (cx, cy, w, h, score, class): five boxes of three kinds.
ROWS = [
    [0.30, 0.55, 0.20, 0.25, 0.91, 0],
    [0.62, 0.60, 0.15, 0.30, 0.74, 0],
    [0.80, 0.40, 0.10, 0.35, 0.66, 1],
    [0.15, 0.80, 0.25, 0.15, 0.42, 2],
    [0.50, 0.30, 0.05, 0.05, 0.23, 0],
]
LABELS = ["animal", "person", "vehicle"]
COLOURS = {"animal": (0, 255, 0), "person": (255, 0, 0), "vehicle": (0, 0, 255)}


def seconds(fn) -> float:
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_seconds(fn, repeat: int) -> float:
    return median_ms(fn, repeat, warmup=1) / 1000.0


# ---- the user's script ----

def script_kolvane(items, model_id: str) -> str:
    images = []
    for path, result in items:
        detections, best = [], 0.0
        for d in result.detections:
            b = d.bbox
            category = {"person": "2", "human": "2", "vehicle": "3", "car": "3"}.get(d.label.lower(), "1")
            detections.append({"bbox": [b.x_min, b.y_min, b.x_max - b.x_min, b.y_max - b.y_min],
                               "category": category, "conf": d.confidence})
            best = max(best, d.confidence)
        images.append({"detections": detections, "file": path, "max_detection_conf": best})
    document = {"detection_categories": {"1": "animal", "2": "person", "3": "vehicle"}, "images": images,
                "info": {"detector": model_id, "format_version": "1.5"}}
    return json.dumps(document, indent=2, sort_keys=True)


def script_coco(items) -> str:
    images, annotations, categories = [], [], {}
    for image_id, (path, result) in enumerate(items, 1):
        width, height = result.image_size
        images.append({"file_name": path, "height": height, "id": image_id, "width": width})
        for d in result.detections:
            b = d.bbox
            w, h = (b.x_max - b.x_min) * width, (b.y_max - b.y_min) * height
            annotations.append({"area": w * h, "bbox": [b.x_min * width, b.y_min * height, w, h],
                                "category_id": d.label_id, "id": len(annotations) + 1, "image_id": image_id,
                                "iscrowd": 0, "score": d.confidence})
            categories.setdefault(d.label_id, d.label)
    document = {"annotations": annotations, "categories": [{"id": i, "name": n} for i, n in sorted(categories.items())],
                "images": images}
    return json.dumps(document, indent=2, sort_keys=True)


def script_csv(items) -> str:
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["file", "label", "confidence", "x_min", "y_min", "x_max", "y_max"])
    for path, result in items:
        for d in result.detections:
            b = d.bbox
            writer.writerow([path, d.label, f"{d.confidence:.6f}", f"{b.x_min:.6f}", f"{b.y_min:.6f}",
                             f"{b.x_max:.6f}", f"{b.y_max:.6f}"])
    return out.getvalue()


def output_path(out: Path, path: str, root: Path) -> Path:
    relative = Path(path).relative_to(root)
    target = out / relative.parent / f"{relative.stem}_viz.jpg"
    target.parent.mkdir(parents=True, exist_ok=True)
    return target


def script_visualize(items, out: Path, root: Path) -> None:
    font = ImageFont.truetype(FONT, 14)
    for path, result in items:
        with Image.open(path) as opened:
            image = opened.convert("RGB")
        draw = ImageDraw.Draw(image)
        width, height = image.size
        for d in result.detections:
            b = d.bbox
            box = [round(b.x_min * width), round(b.y_min * height), round(b.x_max * width), round(b.y_max * height)]
            colour = COLOURS.get(d.label.lower(), (255, 255, 0))
            draw.rectangle(box, outline=colour, width=2)
            draw.text((box[0], box[1] - 2), f"{d.label} {d.confidence:.2f}", fill=colour, font=font, anchor="ls")
        image.save(output_path(out, path, root), quality=75)


def bare_decode_encode(items, out: Path, root: Path) -> None:
    for path, _ in items:
        with Image.open(path) as image:
            image.load()
            image.save(output_path(out, path, root), quality=75)


# ---- inputs ----

def write_inputs(workdir: Path, count: int):
    models = workdir / "models"
    write_box_detector_dir(models, "boxes", ROWS, labels=LABELS)
    sources = []
    for i in range(DISTINCT_IMAGES):
        source = workdir / f"source_{i}.jpg"
        bench_inputs.write_camera_trap_jpeg(source, *IMAGE_SIZE)
        sources.append(source)
    root = workdir / "cams"
    paths = []
    for i in range(count):
        path = root / f"site{i % 10}" / f"img_{i:05d}.jpg"
        path.parent.mkdir(parents=True, exist_ok=True)
        if not path.exists():
            os.link(sources[i % DISTINCT_IMAGES], path)
        paths.append(str(path))
    engine = ze.PyEngine("cpu", str(models))
    distinct = {result.path: result for result in engine.detect([str(s) for s in sources], "boxes")}
    return [(path, distinct[str(sources[i % DISTINCT_IMAGES])]) for i, path in enumerate(paths)], root


def run(workdir: Path, count: int, repeat: int) -> None:
    items, root = write_inputs(workdir, count)
    detections = sum(len(r.detections) for _, r in items)
    print(f"{count} results, {detections} detections, {IMAGE_SIZE[0]}x{IMAGE_SIZE[1]} JPEGs")

    print(f"\nexport_results, median of {repeat} in ms")
    print(f"{'format':<10}{'engine':>10}{'script':>10}{'speedup':>10}")
    scripts = {"kolvane": lambda: script_kolvane(items, "boxes"), "coco": lambda: script_coco(items),
               "csv": lambda: script_csv(items)}
    for fmt, script in scripts.items():
        engine_s = median_seconds(lambda: ze.export_results(items, fmt, model_id="boxes"), repeat)
        script_s = median_seconds(script, repeat)
        speedup = script_s / engine_s
        verdict = "ok" if speedup >= EXPORT_GOAL else f"below the {EXPORT_GOAL:.0f}x goal"
        print(f"{fmt:<10}{engine_s * 1e3:>10.1f}{script_s * 1e3:>10.1f}{speedup:>9.1f}x  {verdict}")

    print("\nvisualize with captions, writing JPEGs, one run each, in s")
    floor_s = seconds(lambda: bare_decode_encode(items, workdir / "out_floor", root))
    script_s = seconds(lambda: script_visualize(items, workdir / "out_script", root))
    engine_s = seconds(lambda: ze.visualize(items, str(workdir / "out_engine"), show_labels=True))
    print(f"{'floor':>10}{'engine':>10}{'script':>10}{'vs script':>11}{'vs floor':>10}")
    print(f"{floor_s:>10.2f}{engine_s:>10.2f}{script_s:>10.2f}{script_s / engine_s:>10.2f}x"
          f"{engine_s / floor_s:>9.2f}x")
    faster = "faster than the script" if engine_s < script_s else "NOT faster than the script"
    near = (f"within {FLOOR_GOAL}x of the floor" if engine_s <= FLOOR_GOAL * floor_s
            else f"beyond {FLOOR_GOAL}x of the floor")
    print(f"engine: {faster}, {near}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, default=1000, help="results (and image paths) per run")
    parser.add_argument("--repeat", type=int, default=5, help="repeats of each export timing")
    parser.add_argument("--workdir", type=Path, help="keep the inputs and pictures here")
    args = parser.parse_args()
    bench_inputs.run_in_workdir(args.workdir, "zembrel_bench_export_",
                                lambda workdir: run(workdir, args.count, args.repeat))


if __name__ == "__main__":
    main()
