"""Time and peak memory of decoding hostile images: small files that declare huge images,
corrupt entropy data, runaway scan counts, special files. Each runs in a fresh interpreter
(day_night on the file) so that its peak resident memory is its own.

    .venv/bin/python bench/bench_hostile_decode.py

Goal printed with the figures: every file fails within a second using under 64 MB beyond
what the interpreter with the module loaded already holds.
"""

import json
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))

from hostile_files import write_good_images, write_hostile_images  # noqa: E402

PROBE = r"""
import json, resource, sys, time
import zembrel_engine as ze
start_rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
start = time.perf_counter()
try:
    ze.day_night(sys.argv[1])
    outcome = "decoded"
except ze.ZembrelEngineError as error:
    outcome = str(error)
seconds = time.perf_counter() - start
print(json.dumps([seconds, start_rss, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, outcome]))
"""


def main():
    with tempfile.TemporaryDirectory(prefix="zembrel_hostile_bench_") as base:
        files = write_hostile_images(Path(base) / "images")
        files["good a.jpg"] = write_good_images(Path(base) / "images")[0]
        print(f"{'file':<20} {'bytes':>8} {'seconds':>8} {'extra MB':>9}  outcome")
        worst_seconds = worst_mb = 0.0
        for name, path in files.items():
            size = Path(path).stat().st_size if Path(path).is_file() else 0
            done = subprocess.run([sys.executable, "-c", PROBE, path], capture_output=True, text=True, timeout=120)
            seconds, before_kb, after_kb, outcome = json.loads(done.stdout.splitlines()[-1])
            extra_mb = max(0, after_kb - before_kb) / 1024
            if not name.startswith("good"):
                worst_seconds, worst_mb = max(worst_seconds, seconds), max(worst_mb, extra_mb)
            print(f"{name:<20} {size:>8} {seconds:>8.3f} {extra_mb:>9.1f}  {outcome[:70]}")
        print(f"goal: each hostile file fails within 1 s using under 64 MB: worst {worst_seconds:.3f} s, "
              f"{worst_mb:.1f} MB -> {'met' if worst_seconds < 1 and worst_mb < 64 else 'MISSED'}")


if __name__ == "__main__":
    main()
