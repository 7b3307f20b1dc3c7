"""Batches prepare their next images on workers: what callers see stays the same, bit for bit."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

import write_models

BOXES = np.array([[[0, 0, 32, 32, 0.9, 0], [20, 16, 64, 60, 0.8, 1], [40, 8, 56, 30, 0.7, 0]]], np.float32)


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    write_models.write_batch_models(root, BOXES)
    return root


@pytest.fixture
def mixed_paths(tmp_path):
    """Good JPEGs and PNGs of many sizes and colours, with missing and corrupt files among them."""
    rng = np.random.default_rng(4)
    paths = []
    for i in range(14):
        path = tmp_path / f"image{i:02d}.{'png' if i % 4 == 1 else 'jpg'}"
        if i % 6 == 2:
            path.write_bytes(b"\xff\xd8\xff\xe0 not really")
        elif i % 6 != 5:
            pixels = rng.integers(0, 256, (30 + 7 * i, 50 + 5 * i, 3), dtype=np.uint8)
            Image.fromarray(pixels).save(path)
        paths.append(str(path))
    return paths


CHILD = textwrap.dedent("""
    import json, logging, sys
    import zembrel_engine as ze

    model_dir, paths = sys.argv[1], json.loads(sys.argv[2])
    warnings = []
    class Collect(logging.Handler):
        def emit(self, record):
            warnings.append(record.getMessage())
    logging.getLogger("zembrel_engine.python").addHandler(Collect())
    engine = ze.PyEngine("cpu", model_dir)
    bits = lambda values: [float(v).hex() for v in values]
    box = lambda d: [d.label, d.confidence.hex()] + bits([d.bbox.x_min, d.bbox.y_min, d.bbox.x_max, d.bbox.y_max])
    out = {}
    for name, call in [
        ("detect", lambda cb: [list(r.image_size) + [box(d) for d in r.detections]
                               for r in engine.detect(paths, "boxes", progress_callback=cb)]),
        ("classify", lambda cb: [[(c.label, c.confidence.hex()) for c in r.classifications]
                                 for r in engine.classify(paths, "colour", top_k=3, progress_callback=cb)]),
        ("pipeline", lambda cb: [[box(d.detection) + [d.classification.label, d.classification.confidence.hex()]
                                  for d in r.detections]
                                 for r in engine.pipeline(paths, detector="boxes", classifier="colour",
                                                          progress_callback=cb)]),
        ("embed", lambda cb: [None if r is None else bits(r.vector)
                              for r in engine.embed_aligned(paths, "mean", progress_callback=cb)]),
    ]:
        seen = []
        warnings.clear()
        out[name] = {"results": call(lambda i, n, p: seen.append([i, n, p])), "progress": seen,
                     "warnings": list(warnings)}
    print(json.dumps(out))
""")


def run_on_cpus(cpus, model_dir, paths):
    allowed = sorted(os.sched_getaffinity(0))[:cpus]
    # One intra-op thread on both sides: only the number of decode workers differs.
    env = dict(os.environ, ZEMBREL_ENGINE_INTRA_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD, str(model_dir), json.dumps(paths)], capture_output=True,
                          text=True, env=env, timeout=120, preexec_fn=lambda: os.sched_setaffinity(0, allowed))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_one_worker_and_many_give_the_same_bits_callbacks_and_warnings(model_dir, mixed_paths):
    # With one intra-op thread, every CPU past the first is a decode worker.
    cpus = min(4, len(os.sched_getaffinity(0)))
    if cpus < 2:
        pytest.skip("needs two CPUs")
    alone = run_on_cpus(1, model_dir, mixed_paths)
    together = run_on_cpus(cpus, model_dir, mixed_paths)
    assert alone == together
    failed = [p for i, p in enumerate(mixed_paths) if i % 6 in (2, 5)]
    for name, outcome in alone.items():
        assert outcome["progress"] == [[i, len(mixed_paths), p] for i, p in enumerate(mixed_paths)], name
        skipped = [w for w in outcome["warnings"] if w.startswith("skipping ")]
        assert [w.split(": ")[0] for w in skipped] == [f"skipping {p}" for p in failed], name
        assert outcome["warnings"][-1] == f"{len(failed)} file(s) skipped due to errors", name
    assert len(alone["detect"]["results"]) == len(mixed_paths) - len(failed)
    assert alone["embed"]["results"].count(None) == len(failed)


@pytest.mark.parametrize("method", ["detect", "classify", "pipeline"])
def test_a_callback_that_raises_leaves_the_files_after_it_unprocessed(make_engine, model_dir, mixed_paths,
                                                                      python_warnings, method):
    engine = make_engine(model_dir=model_dir)
    calls = []

    def stop_at_three(index, total, path):
        calls.append(index)
        if index == 3:
            raise KeyError("stop")

    run = {"detect": lambda: engine.detect(mixed_paths, "boxes", progress_callback=stop_at_three),
           "classify": lambda: engine.classify(mixed_paths, "colour", progress_callback=stop_at_three),
           "pipeline": lambda: engine.pipeline(mixed_paths, detector="boxes", classifier="colour",
                                               progress_callback=stop_at_three)}[method]
    with pytest.raises(KeyError):
        run()
    assert calls == [0, 1, 2, 3]
    # Only the corrupt file at index 2 was reported; the failing files after the stop were not.
    skipped = [w for w in python_warnings if w.startswith("skipping ")]
    assert len(skipped) == 1 and skipped[0].startswith(f"skipping {mixed_paths[2]}: ")
    assert not any("skipped due to errors" in w for w in python_warnings)
