"""Soak test: several Python threads on one engine call every PyEngine method and the module's
output functions, good and hostile inputs mixed, for a bounded time; every result (or error
text) must equal what a single thread got for the same call. Exits 1 on any difference.

    .venv/bin/python scripts/soak.py [--seconds 20] [--threads 8]
"""

import argparse
import logging
import os
import resource
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "python"), str(ROOT / "tests" / "models")]

import zembrel_engine as ze  # noqa: E402
from hostile_files import comparable as plain, write_audio_models, write_good_images, write_good_recordings  # noqa: E402
from hostile_files import write_hostile_images, write_hostile_recordings, write_models  # noqa: E402


def outcome(call):
    try:
        return ("ok", plain(call()))
    except Exception as error:  # every exception is part of the outcome to compare
        return (type(error).__name__, str(error))


def image_calls(engine, good, hostile):
    mixed = [good[0], *hostile, good[1]]
    progress = []
    return {
        "detect": lambda: engine.detect(mixed, "det", threshold=0.5, max_detections=5),
        "classify": lambda: engine.classify(mixed, "cls", top_k=2, progress_callback=lambda *a: progress.append(a)),
        "embed": lambda: engine.embed(good, "mean"),
        "embed_aligned": lambda: engine.embed_aligned(mixed, "mean"),
        "pipeline": lambda: engine.pipeline(mixed, pipeline_id="camera"),
        "pipeline_pair": lambda: engine.pipeline(good, detector="det", classifier="cls", top_k=1),
        "list_models": lambda: sorted(plain(engine.list_models()), key=lambda info: info["id"]),
        "model_info": lambda: engine.model_info("det"),
        "active_device": lambda: engine.active_device(),
        "hash_file": lambda: [engine.hash_file(p) for p in good],
        "hash_hostile": lambda: engine.hash_file(hostile[0]),
        "day_night": lambda: [engine.day_night(p) for p in good],
        "day_night_hostile": lambda: [outcome(lambda p=p: engine.day_night(p)) for p in hostile],
        "verify_model": lambda: engine.verify_model("mean"),
        "trt_warmup": lambda: engine.trt_warmup("det"),
        "trt_state": lambda: engine.trt_state("det"),
        "unknown_model": lambda: engine.detect(good, "missing"),
        "special_model_file": lambda: engine.detect(good, "zero_model"),
        "hash_file_function": lambda: ze.hash_file(good[0]),
        "day_night_function": lambda: ze.day_night(good[1]),
    }


def audio_calls(engine, good, hostile):
    mixed = [good[0], *hostile, good[1]]
    return {
        "detect_audio": lambda: engine.detect_audio(mixed, "calls", stride_s=0.25),
        "detect_audio_ensemble": lambda: engine.detect_audio(mixed, "birds"),
        "detect_audio_events": lambda: engine.detect_audio_events(mixed, "events", max_events=3),
        "load_model": lambda: [engine.load_model(name) for name in ("calls", "birds")],
        "load_special_ensemble": lambda: engine.load_model("zero_window_ensemble"),
    }


def output_calls(engine, images, image_results, hostile_images, recordings, audio_results, hostile_recordings):
    """The output functions over results the single thread made first."""
    items = list(zip(images, image_results))
    audio_items = list(zip(recordings, audio_results))
    with_hostile_images = [items[0], *((p, image_results[0]) for p in hostile_images), items[1]]
    with_hostile_audio = [audio_items[0], *((p, audio_results[0]) for p in hostile_recordings), audio_items[1]]
    return {
        "export_kolvane": lambda: ze.export_results(items, "kolvane", model_id="det"),
        "export_coco": lambda: ze.export_results(items, "coco"),
        "export_csv": lambda: ze.export_results(items, "csv"),
        "summarize": lambda: ze.summarize(image_results),
        "visualize": lambda: ze.visualize(items, show_labels=True),
        "visualize_hostile": lambda: ze.visualize(with_hostile_images),
        "visualize_audio": lambda: ze.visualize_audio(engine, audio_items, show_windows=True),
        "visualize_audio_hostile": lambda: ze.visualize_audio(engine, with_hostile_audio),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("-v", action="store_true", help="show each call's single-thread outcome")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zembrel_soak_") as base:
        base = Path(base)
        models = write_audio_models(write_models(base / "models"))
        hostile = list(write_hostile_images(base / "images").values())
        good = write_good_images(base / "images")
        hostile_recordings = list(write_hostile_recordings(base / "recordings").values())
        recordings = write_good_recordings(base / "recordings")
        engine = ze.PyEngine("cpu", str(models))
        table = {**image_calls(engine, good, hostile), **audio_calls(engine, recordings, hostile_recordings),
                 **output_calls(engine, good, engine.detect(good, "det"), hostile, recordings,
                                engine.detect_audio(recordings, "calls"), hostile_recordings)}
        expected = {name: outcome(call) for name, call in table.items()}
        if "-v" in sys.argv[1:]:
            for name, (kind, value) in expected.items():
                print(f"{name}: {kind} {str(value)[:100]}")
        names = list(table)
        rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

        counts = [0] * args.threads
        differences = []
        barrier = threading.Barrier(args.threads)
        deadline = [0.0]

        def work(index):
            barrier.wait()
            if index == 0:
                deadline[0] = time.monotonic() + args.seconds
            while deadline[0] == 0.0:
                time.sleep(0.001)
            i = index
            while time.monotonic() < deadline[0]:
                name = names[i % len(names)]
                got = outcome(table[name])
                if got != expected[name]:
                    differences.append((name, got, expected[name]))
                counts[index] += 1
                i += 1 + index

        threads = [threading.Thread(target=work, args=(i,)) for i in range(args.threads)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        rss_after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        del engine

    total = sum(counts)
    print(f"soak: {total} calls in {args.seconds:g} s on {args.threads} threads, {len(differences)} differences, "
          f"peak RSS {rss_before // 1024} MB after the single-thread run, {rss_after // 1024} MB at the end")
    for name, got, want in differences[:5]:
        print(f"  {name}: got {got!r}\n    expected {want!r}")
    return 1 if differences or total == 0 else 0


if __name__ == "__main__":
    os.environ.setdefault("ZEMBREL_ENGINE_INTRA_THREADS", "1")
    # The skipped files are expected: keep their warnings off the terminal.
    logging.getLogger().addHandler(logging.NullHandler())
    sys.exit(main())
