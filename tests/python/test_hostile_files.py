"""Hostile files through every method that takes them: each fails alone, at once, with its
own error; the batch goes on and the good files' results equal a clean run. Everything runs in
a child interpreter whose timeout guards against a hang."""

import json
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

SCENARIO = r"""
import json, logging, os, sys
from pathlib import Path
sys.path[:0] = [{python_dir!r}, {models_dir!r}]
import numpy as np
import zembrel_engine as ze
from hostile_files import HOSTILE_IMAGE_ERRORS, comparable as plain, write_good_images, write_hostile_images, write_models

base = Path({base!r})
models = write_models(base / "models")
hostile = write_hostile_images(base / "images")
good = write_good_images(base / "images")
mixed = [good[0], *hostile.values(), good[1]]

skipped = []
class Collect(logging.Handler):
    def emit(self, record):
        skipped.append(record.getMessage())
for logger in ("zembrel_engine", "engine_dispatch"):
    logging.getLogger(logger).addHandler(Collect())

def error_of(call):
    try:
        call()
    except ze.ZembrelEngineError as error:
        return str(error)
    return None

engine = ze.PyEngine("cpu", str(models))
out = {{"clean": {{}}, "mixed": {{}}}}
runs = {{
    "detect": lambda paths: engine.detect(paths, "det"),
    "classify": lambda paths: engine.classify(paths, "cls"),
    "embed_aligned": lambda paths: engine.embed_aligned(paths, "mean"),
    "pipeline": lambda paths: engine.pipeline(paths, detector="det", classifier="cls"),
}}
for name, run in runs.items():
    out["clean"][name] = plain(run(good))
    out["mixed"][name] = plain(run(mixed))
out["skipped"] = skipped
out["day_night"] = {{name: error_of(lambda p=path: ze.day_night(p)) for name, path in hostile.items()}}
out["day_night_good"] = [ze.day_night(p) for p in good]
out["hash_file"] = {{name: error_of(lambda p=path: ze.hash_file(p)) for name, path in hostile.items()}}
out["engine_hash_file"] = error_of(lambda: engine.hash_file(hostile["pipe.jpg"]))
out["models"] = sorted(info.id for info in engine.list_models())
out["loads"] = {{name: error_of(lambda n=name: engine.detect(good, n))
                for name in ("pipe_manifest", "zero_labels", "zero_model", "pipe_model", "zero_fp16")}}
out["loads"]["pipe_pipeline"] = error_of(lambda: engine.pipeline(good, pipeline_id="pipe_pipeline"))
out["hostile"] = hostile
out["expected"] = HOSTILE_IMAGE_ERRORS
del engine
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def outcome(tmp_path_factory):
    import subprocess
    import sys

    base = tmp_path_factory.mktemp("hostile")
    code = SCENARIO.format(python_dir=str(ROOT / "tests" / "python"), models_dir=str(ROOT / "tests" / "models"),
                           base=str(base))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("method", ["detect", "classify", "embed_aligned", "pipeline"])
def test_good_files_give_the_clean_results_and_every_hostile_one_is_skipped_with_its_reason(outcome, method):
    mixed = outcome["mixed"][method]
    clean = outcome["clean"][method]
    if method == "embed_aligned":
        # One slot per input: the hostile ones are empty.
        assert mixed[0] == clean[0] and mixed[-1] == clean[1]
        assert all(slot is None for slot in mixed[1:-1])
    else:
        assert mixed == clean
    for name, fragment in outcome["expected"].items():
        path = outcome["hostile"][name]
        assert any(m.startswith(f"skipping {path}: ") and fragment in m for m in outcome["skipped"]), (name, fragment)


def test_day_night_and_hash_file_refuse_each_hostile_file_by_name(outcome):
    for name, path in outcome["hostile"].items():
        error = outcome["day_night"][name]
        if name in ("pipe.jpg", "zero.png", "folder.jpg"):
            assert error.startswith(f"failed to read '{path}': ")
        else:
            assert error.startswith("Failed to decode image: ")
        assert outcome["expected"][name] in error
    assert [r["classification"] for r in outcome["day_night_good"]] == ["day", "night"]
    for name in ("pipe.jpg", "zero.png", "folder.jpg"):
        path = outcome["hostile"][name]
        assert outcome["hash_file"][name] == f"IO error: failed to read '{path}': " + {
            "pipe.jpg": "not a regular file (named pipe)",
            "zero.png": "not a regular file (character device)",
            "folder.jpg": "Is a directory (os error 21)",
        }[name]
    assert outcome["engine_hash_file"] == outcome["hash_file"]["pipe.jpg"]


def test_special_manifest_labels_model_and_pipeline_files_fail_their_load_and_the_listing_goes_on(outcome):
    assert "pipe_manifest" not in outcome["models"]
    assert {"det", "cls", "mean", "zero_labels", "zero_model", "pipe_model"} <= set(outcome["models"])
    assert any("skipping unloadable manifest" in m and "not a regular file (named pipe)" in m
               for m in outcome["skipped"])
    loads = outcome["loads"]
    assert loads["pipe_manifest"].endswith("manifest.toml': not a regular file (named pipe)")
    assert loads["zero_labels"].endswith("labels.txt': not a regular file (character device)")
    assert loads["zero_model"].endswith("model.onnx': not a regular file (character device)")
    assert loads["pipe_model"].endswith("model.onnx': not a regular file (named pipe)")
    assert loads["zero_fp16"].endswith("model16.onnx': not a regular file (character device)")
    assert loads["pipe_pipeline"].endswith("pipeline.toml': not a regular file (named pipe)")
    assert all(text.startswith("IO error: failed to read '") for text in loads.values())
