import json
import math
import subprocess
import sys

import numpy as np
import pytest
import soundfile

import zembrel_engine as ze
from ensemble_dirs import sparse_wav
from event_models import FRAMES, ROWS, constant_event_maps, energy_event_model, event_tables, ranked_peaks
from model_dirs import constant_model, write_model_dir


@pytest.fixture
def models(tmp_path):
    root = tmp_path / "models"
    write_model_dir(root, "events", event_tables("events"), constant_event_maps(*ranked_peaks()),
                    labels=["bird", "frog"])
    write_model_dir(root, "energy", event_tables("energy"), energy_event_model, labels=["tone", "noise"])
    mel = {
        "model": {"id": "mel", "format": "onnx", "file": "model.onnx"},
        "preprocessing": {"method": "mel_spectrogram", "sample_rate": 16000, "n_fft": 1024, "hop_length": 320,
                          "n_mels": 64, "fmin": 0.0, "fmax": 8000.0, "top_db": 80.0, "window": "hann_symmetric",
                          "mel_scale": "slaney", "filter_norm": "slaney"},
        "inference": {"strategy": "sliding_window", "segment_duration_s": 1.0, "segment_stride_s": 1.0},
        "postprocessing": {"method": "softmax"},
    }
    write_model_dir(root, "mel", mel, constant_model({"out": np.zeros((1, 2), np.float32)}, input_shape=(1, 1, 64, 51)))
    return root


def write_wav(path, seconds, rate=16000, tone_hz=None, seed=0):
    n = int(round(seconds * rate))
    samples = np.random.default_rng(seed).standard_normal(n) * 0.05
    if tone_hz is not None:
        samples += 0.5 * np.sin(2 * np.pi * tone_hz * np.arange(n) / rate)
    soundfile.write(str(path), samples.astype(np.float32), rate, subtype="PCM_16")
    return str(path)


def peak_times(result):
    return [e.peak_time_s for e in result.events]


def test_events_of_every_clip_lie_on_the_recordings_axis(make_engine, models, tmp_path):
    engine = make_engine(model_dir=models)
    [result] = engine.detect_audio_events([write_wav(tmp_path / "a.wav", 3.0)], "events")
    assert (result.model_id, result.duration_s, result.analyzed_duration_s) == ("events", 3.0, 3.0)
    assert (result.sample_rate, result.clip_duration_s, result.clip_stride_s) == (16000, 1.0, 1.0)
    assert len(result) == 12
    # Within a clip the strongest peak comes first; clip k starts at k seconds.
    expected = [np.float32(np.float32(k) + np.float32((3 + 4 * i) / FRAMES)) for k in range(3) for i in range(4)]
    assert peak_times(result) == pytest.approx(expected, abs=1e-6)
    assert [e.confidence for e in result.events][:4] == pytest.approx([0.9, 0.8, 0.7, 0.6])
    first = result.events[0]
    assert first.peak_freq_hz == pytest.approx(4 / ROWS * 7500 + 500)
    assert first.high_freq_hz == pytest.approx(first.peak_freq_hz + 400)
    assert first.end_time_s == pytest.approx(first.start_time_s + 0.3)
    assert [(c.class_idx, c.label) for c in first.classes] == [(0, "bird")]
    assert first.classes[0].probability == pytest.approx(0.8)


def test_max_events_keeps_the_earliest_events_in_clip_order(make_engine, models, tmp_path):
    engine = make_engine(model_dir=models)
    path = write_wav(tmp_path / "a.wav", 3.0)
    [everything] = engine.detect_audio_events([path], "events")
    [none] = engine.detect_audio_events([path], "events", max_events=0)
    [five] = engine.detect_audio_events([path], "events", max_events=5)
    assert len(none) == 0
    assert peak_times(five) == peak_times(everything)[:5]
    # Clip 1's strongest event follows all of clip 0's, though it outranks three of them.
    assert [e.confidence for e in five.events] == pytest.approx([0.9, 0.8, 0.7, 0.6, 0.9])


def test_request_thresholds_override_the_model(make_engine, models, tmp_path):
    engine = make_engine(model_dir=models)
    [result] = engine.detect_audio_events([write_wav(tmp_path / "a.wav", 1.0)], "events",
                                          detection_threshold=0.75, classification_threshold=0.4)
    assert [e.confidence for e in result.events] == pytest.approx([0.9, 0.8])
    assert [c.label for c in result.events[0].classes] == ["bird", "frog"]


@pytest.mark.parametrize("kwargs, message", [
    ({"detection_threshold": 1.5}, "detection_threshold must be finite and in [0,1]"),
    ({"detection_threshold": math.nan}, "detection_threshold must be finite and in [0,1]"),
    ({"classification_threshold": -0.1}, "classification_threshold must be finite and in [0,1]"),
    ({"classification_threshold": math.inf}, "classification_threshold must be finite and in [0,1]"),
    ({"detection_threshold": -1.0, "classification_threshold": 2.0}, "detection_threshold must be finite and in [0,1]"),
])
def test_thresholds_are_checked_before_the_model_is_looked_up(make_engine, tmp_path, kwargs, message):
    engine = make_engine(model_dir=tmp_path)
    with pytest.raises(ValueError) as raised:
        engine.detect_audio_events([], "no_such_model", **kwargs)
    assert str(raised.value) == message


def test_threshold_bounds_are_accepted_and_max_events_must_be_unsigned(make_engine, models, tmp_path):
    engine = make_engine(model_dir=models)
    path = write_wav(tmp_path / "a.wav", 1.0)
    [result] = engine.detect_audio_events([path], "events", detection_threshold=1.0, classification_threshold=0.0)
    assert len(result) == 0
    with pytest.raises(OverflowError):
        engine.detect_audio_events([path], "events", max_events=-1)
    with pytest.raises(ze.ZembrelEngineError, match="Model manifest not found"):
        engine.detect_audio_events([], "no_such_model")


def test_a_recording_shorter_than_one_clip_has_no_events(make_engine, models, tmp_path):
    engine = make_engine(model_dir=models)
    [result] = engine.detect_audio_events([write_wav(tmp_path / "short.wav", 0.5)], "events")
    assert (len(result), result.analyzed_duration_s, result.duration_s) == (0, 0.0, 0.5)


def test_other_rates_are_resampled_clip_by_clip(make_engine, models, tmp_path):
    engine = make_engine(model_dir=models)
    [result] = engine.detect_audio_events([write_wav(tmp_path / "cd.wav", 2.5, rate=44100)], "events")
    assert (result.duration_s, result.analyzed_duration_s, result.sample_rate) == (2.5, 2.0, 16000)
    assert len(result) == 8


def test_unreadable_recordings_are_skipped_and_the_batch_goes_on(make_engine, models, tmp_path, python_warnings):
    engine = make_engine(model_dir=models)
    good = write_wav(tmp_path / "good.wav", 1.0)
    corrupt = tmp_path / "corrupt.wav"
    corrupt.write_bytes(b"RIFF\x24\x00\x00\x00JUNKnot a wave file at all")
    truncated = tmp_path / "truncated.wav"
    truncated.write_bytes(open(good, "rb").read()[:2000])
    tiny = tmp_path / "tiny.wav"
    tiny.write_bytes(b"RIFF\x00\x00")
    paths = [str(corrupt), good, str(truncated), str(tiny), str(tmp_path / "missing.wav")]
    seen = []
    results = engine.detect_audio_events(paths, "events", progress_callback=lambda i, n, p: seen.append((i, n, p)))
    assert len(results) == 1 and len(results[0]) == 4
    assert seen == [(i, 5, p) for i, p in enumerate(paths)]
    skipped = [m for m in python_warnings if m.startswith("skipping ")]
    assert [m.split(": ", 1)[0] for m in skipped] == [f"skipping {p}" for p in paths if p != good]
    assert all("Failed to decode audio: " in m for m in skipped)
    assert python_warnings[-1] == "4 file(s) skipped due to errors"


def test_a_model_that_is_not_an_event_detector_fails_every_file(make_engine, models, tmp_path, python_warnings):
    engine = make_engine(model_dir=models)
    with pytest.raises(ze.ZembrelEngineError, match="All files failed processing."):
        engine.detect_audio_events([write_wav(tmp_path / "a.wav", 1.0)], "mel")
    assert ("Model 'mel' is not a time-frequency audio event detector (postprocessing: softmax). "
            "Use detect_audio_events() only with audio event models.") in python_warnings[0]


def test_an_energy_detector_finds_a_tone_over_background_noise(make_engine, models, tmp_path):
    engine = make_engine(model_dir=models)
    rate = 16000
    noise = (np.random.default_rng(1).standard_normal(2 * rate) * 0.01).astype(np.float32)
    with_tone = noise.copy()
    t = np.arange(rate // 4) / rate
    with_tone[rate + rate // 2:][:len(t)] += 0.5 * np.sin(2 * np.pi * 3000 * t) * np.hanning(len(t))
    paths = []
    for name, samples in [("noise.wav", noise), ("tone.wav", with_tone)]:
        soundfile.write(str(tmp_path / name), samples, rate, subtype="PCM_16")
        paths.append(str(tmp_path / name))
    quiet, tone = engine.detect_audio_events(paths, "energy")
    assert len(quiet) == 0
    [event] = tone.events
    assert event.peak_time_s == pytest.approx(1.52, abs=0.02)
    assert event.low_freq_hz <= 3000 <= event.high_freq_hz
    assert event.classes[0].label == "tone"


LONG_RECORDING_CHILD = """
import json, logging, resource, sys
import zembrel_engine as ze

messages = []
handler = logging.Handler()
handler.emit = lambda record: messages.append(record.getMessage())
logging.getLogger("zembrel_engine.python").addHandler(handler)
models, short, long = sys.argv[1:]
engine = ze.PyEngine("cpu", models)
engine.detect_audio_events([short], "events")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    engine.detect_audio_events([long], "events")
    error = None
except ze.ZembrelEngineError as e:
    error = str(e)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"grown_kib": after - before, "error": error, "skipped": [m for m in messages if m.startswith("skipping")]}))
"""


def test_a_recording_longer_than_the_model_allows_is_refused_from_its_header(models, tmp_path):
    # One hour at 48 kHz: 691 MB of float samples if it were decoded.
    long = sparse_wav(tmp_path / "hour.wav", 3600, 48000)
    short = write_wav(tmp_path / "short.wav", 1.0)
    done = subprocess.run([sys.executable, "-c", LONG_RECORDING_CHILD, str(models), short, long], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    outcome = json.loads(done.stdout.splitlines()[-1])
    assert outcome["error"] == "All files failed processing."
    assert outcome["skipped"] == [
        f"skipping {long}: Model 'events' rejects 3600.000s audio; maximum supported duration is 60.000s"]
    assert outcome["grown_kib"] < 100 * 1024


def test_a_long_declared_recording_that_the_file_does_not_hold_fails_in_decoding_as_before(make_engine, models, tmp_path, python_warnings):
    engine = make_engine(model_dir=models)
    # Declared an hour, holds a second: the decoder's own failure, not the duration.
    truncated = tmp_path / "truncated_hour.wav"
    truncated.write_bytes(open(sparse_wav(tmp_path / "hour.wav", 3600, 16000), "rb").read(44 + 32000))
    with pytest.raises(ze.ZembrelEngineError, match="All files failed processing."):
        engine.detect_audio_events([str(truncated)], "events")
    assert python_warnings[-2] == f"skipping {truncated}: Failed to decode audio: WAV data read: failed to fill whole buffer"
