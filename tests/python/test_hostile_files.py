"""Hostile files through every method that takes them: each fails alone, at once, with its
own error; the batch goes on and the good files' results equal a clean run. Everything runs in
a child interpreter whose timeout guards against a hang."""

import json
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

SCENARIO = r"""
import json, sys
from pathlib import Path
sys.path[:0] = [{python_dir!r}, {models_dir!r}]
import zembrel_engine as ze
from hostile_files import HOSTILE_IMAGE_ERRORS, collect_messages, comparable as plain, error_of, write_good_images
from hostile_files import write_hostile_images, write_models

base = Path({base!r})
models = write_models(base / "models")
hostile = write_hostile_images(base / "images")
good = write_good_images(base / "images")
mixed = [good[0], *hostile.values(), good[1]]

skipped = collect_messages("zembrel_engine", "engine_dispatch")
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


def run_scenario(scenario, base):
    """The scenario's JSON outcome, from a child interpreter that must finish within the timeout."""
    import subprocess
    import sys

    code = scenario.format(python_dir=str(ROOT / "tests" / "python"), models_dir=str(ROOT / "tests" / "models"),
                           base=str(base))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def outcome(tmp_path_factory):
    return run_scenario(SCENARIO, tmp_path_factory.mktemp("hostile"))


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


AUDIO_SCENARIO = r"""
import json, sys
from pathlib import Path
sys.path[:0] = [{python_dir!r}, {models_dir!r}]
import zembrel_engine as ze
from hostile_files import HOSTILE_ENSEMBLE_FILES, collect_messages, comparable as plain, error_of, write_audio_models
from hostile_files import write_good_images, write_good_recordings, write_hostile_images, write_hostile_recordings
from hostile_files import write_models

base = Path({base!r})
models = write_audio_models(write_models(base / "models", hostile=False))
recordings = write_hostile_recordings(base / "recordings")
good = write_good_recordings(base / "recordings")
mixed = [good[0], *recordings.values(), good[1]]
images = write_hostile_images(base / "images")
good_images = write_good_images(base / "images")

messages = collect_messages("zembrel_engine")
def written(directory):
    return {{str(p.relative_to(directory)): p.read_bytes().hex() for p in sorted(Path(directory).rglob("*"))
            if p.is_file()}}

engine = ze.PyEngine("cpu", str(models))
out = {{"clean": {{}}, "mixed": {{}}}}
runs = {{
    "detect_audio": lambda paths: engine.detect_audio(paths, "calls"),
    "detect_audio_events": lambda paths: engine.detect_audio_events(paths, "events"),
    "ensemble": lambda paths: engine.detect_audio(paths, "birds"),
}}
for name, run in runs.items():
    out["clean"][name] = plain(run(good))
    out["mixed"][name] = plain(run(mixed))

# Pictures: the hostile files paired with a good file's result; the good ones are written alike.
calls = engine.detect_audio(good, "calls")
clean_items = list(zip(good, calls))
ze.visualize_audio(engine, clean_items, output_dir=str(base / "audio_clean"))
hostile_items = [(path, calls[0]) for path in recordings.values()]
out["visualize_audio"] = error_of(lambda: ze.visualize_audio(
    engine, [clean_items[0], *hostile_items, clean_items[1]], output_dir=str(base / "audio_mixed")))
out["visualize_audio_files"] = [written(base / "audio_clean"), written(base / "audio_mixed")]
detections = engine.detect(good_images, "det")
ze.visualize(list(zip(good_images, detections)), output_dir=str(base / "viz_clean"))
hostile_pictures = [(path, detections[0]) for path in images.values()]
out["visualize"] = error_of(lambda: ze.visualize(
    [(good_images[0], detections[0]), *hostile_pictures, (good_images[1], detections[1])],
    output_dir=str(base / "viz_mixed")))
out["visualize_files"] = [written(base / "viz_clean"), written(base / "viz_mixed")]

ensembles = {{name: str(models / name / file) for name, file in HOSTILE_ENSEMBLE_FILES.items()}}
out["ensemble_loads"] = {{name: error_of(lambda n=name: engine.load_model(n)) for name in ensembles}}
out["ensemble_verify"] = {{name: error_of(lambda n=name: ze.verify_model(str(models), n)) for name in ensembles}}
out["models"] = sorted(info.id for info in engine.list_models())
out["messages"] = messages
out["recordings"] = recordings
out["images"] = images
out["ensembles"] = ensembles
del engine
print(json.dumps(out))
"""


@pytest.fixture(scope="module")
def audio_outcome(tmp_path_factory):
    return run_scenario(AUDIO_SCENARIO, tmp_path_factory.mktemp("hostile_audio"))


def recording_error(name, path):
    """The text a hostile recording's read fails with."""
    from hostile_files import SPECIAL_FILE_ERRORS

    if name == "huge.wav":
        return "Failed to decode audio: "
    reason = SPECIAL_FILE_ERRORS[name.split(".")[0]]
    return f"Failed to decode audio: failed to read '{path}': {reason}"


@pytest.mark.parametrize("method", ["detect_audio", "detect_audio_events", "ensemble"])
def test_hostile_recordings_are_skipped_with_their_reason_and_good_ones_give_the_clean_results(audio_outcome,
                                                                                                method):
    assert audio_outcome["mixed"][method] == audio_outcome["clean"][method]
    for name, path in audio_outcome["recordings"].items():
        expected = recording_error(name, path)
        assert any(m.startswith(f"skipping {path}: {expected}") for m in audio_outcome["messages"]), (method, name)


def test_pictures_of_hostile_files_fail_alone_and_the_good_pictures_are_the_clean_ones(audio_outcome):
    recordings, images = audio_outcome["recordings"], audio_outcome["images"]
    assert audio_outcome["visualize_audio"] == f"{len(recordings)} of {len(recordings) + 2} audio visualization(s) failed"
    for name, path in recordings.items():
        expected = f"audio visualization failed for {path}: failed to render mel spectrogram: "
        expected += recording_error(name, path)
        assert any(m.startswith(expected) for m in audio_outcome["messages"]), name
    assert audio_outcome["visualize"] == f"{len(images)} of {len(images) + 2} visualization(s) failed"
    from hostile_files import HOSTILE_IMAGE_ERRORS

    for name, path in images.items():
        assert any(m.startswith(f"visualization failed for {path}: ") and HOSTILE_IMAGE_ERRORS[name] in m
                   for m in audio_outcome["messages"]), name
    for clean, mixed in (audio_outcome["visualize_audio_files"], audio_outcome["visualize_files"]):
        assert clean and mixed == clean


def test_ensembles_with_special_files_fail_their_load_and_verification_by_name(audio_outcome):
    for name, path in audio_outcome["ensembles"].items():
        file = Path(path).name
        if file == "ensemble.toml":
            expected = verified = f"IO error: failed to read '{path}': not a regular file (named pipe)"
        else:
            what = {"labels.txt": "audio ensemble labels file", "window.f32": "audio ensemble window asset",
                    "filterbank.f32": "audio ensemble filterbank asset", "m1.onnx": "audio ensemble model 'm1'",
                    "m2.onnx": "audio ensemble model 'm2'"}[file]
            expected = f"IO error: {what} '{path}': not a regular file"
            verified = f"IO error: audio ensemble file '{path}': not a regular file"
        assert audio_outcome["ensemble_loads"][name] == expected, name
        assert audio_outcome["ensemble_verify"][name] == verified, name
    assert "pipe_manifest_ensemble" not in audio_outcome["models"]
    assert {"birds", "calls", "events", "pipe_labels_ensemble", "zero_member_ensemble"} <= set(audio_outcome["models"])
