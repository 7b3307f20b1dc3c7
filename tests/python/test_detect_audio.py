import math
import threading
import wave

import numpy as np
import pytest
import soundfile

import zembrel_engine as ze
from audio_models import mel_band_softmax, mel_peak_sigmoid, mel_tables, raw_energy, raw_tables, write_lookup_dirs
from model_dirs import write_model_dir

RATE = 16000


def tone_burst(seconds, start_s, end_s, rate=RATE, hz=1000.0, amplitude=0.5):
    t = np.arange(int(round(seconds * rate))) / rate
    x = np.where((t >= start_s) & (t < end_s), amplitude * np.sin(2 * np.pi * hz * t), 0.0)
    return x.astype(np.float32)


def write_pcm16(path, samples, rate=RATE):
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())
    return str(path)


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    write_model_dir(root, "calls", mel_tables("calls"), mel_peak_sigmoid, ["call"])
    write_model_dir(root, "loudness", raw_tables("loudness", window=1600), lambda p: raw_energy(p, 1600),
                    ["loud", "quiet"])
    write_lookup_dirs(root)
    write_model_dir(root, "bands", mel_tables("bands", method="softmax"), mel_band_softmax, ["b0", "b1", "b2", "b3"])
    write_model_dir(root, "dense", mel_tables("dense", hop_length=1, n_mels=128), mel_peak_sigmoid, ["call"])
    return root


@pytest.fixture
def recordings(tmp_path):
    """A call from 1.0 to 2.0 s in 4 s, and silence of 1.5 s at 48 kHz in 24-bit (soundfile)."""
    call = write_pcm16(tmp_path / "call.wav", tone_burst(4.0, 1.0, 2.0))
    quiet = tmp_path / "quiet.wav"
    soundfile.write(str(quiet), np.zeros(72000), 48000, subtype="PCM_24")
    return [call, str(quiet)]


def test_segments_come_with_their_times_classes_and_the_window_in_effect(make_engine, model_dir, recordings):
    engine = make_engine(model_dir=model_dir)
    results = engine.detect_audio(recordings, "calls")
    assert [len(r) for r in results] == [3, 0]
    call, quiet = results
    assert call.model_id == "calls" and call.sample_rate == RATE
    assert (call.window_s, call.stride_s) == (1.0, 0.5)
    assert call.duration_s == 4.0 and quiet.duration_s == 1.5
    assert [(s.start_time_s, s.end_time_s) for s in call.segments] == [(0.5, 1.5), (1.0, 2.0), (1.5, 2.5)]
    [best] = call.segments[0].classes
    assert (best.class_idx, best.label) == (0, "call")
    assert best.probability == call.segments[0].confidence > 0.99
    assert call.processing_time_ms > 0
    assert repr(call) == "AudioResult(model_id='calls', duration=4.00s, stride=0.500s, segments=3)"


def test_overrides_change_the_windows_and_are_reported(make_engine, model_dir, recordings):
    engine = make_engine(model_dir=model_dir)
    [longer] = engine.detect_audio(recordings[:1], "calls", segment_duration_s=3.0)
    assert (longer.window_s, longer.stride_s) == (3.0, 0.5)
    assert [(s.start_time_s, s.end_time_s) for s in longer.segments] == [(0.0, 3.0), (0.5, 3.5), (1.0, 4.0)]
    [every] = engine.detect_audio(recordings[:1], "calls", threshold=0.0, stride_s=1.0)
    assert every.stride_s == 1.0 and len(every) == 4
    # A raw model keeps its fixed window but takes the stride.
    [raw] = engine.detect_audio(recordings[:1], "loudness", stride_s=0.5, segment_duration_s=0.2)
    assert (raw.window_s, raw.stride_s) == (float(np.float32(0.2)), 0.5)
    assert all(round(s.end_time_s - s.start_time_s, 4) == 0.1 for s in raw.segments)


def test_the_last_partial_window_is_zero_padded_and_ends_with_the_recording(make_engine, tmp_path):
    # 0.7 s in windows and strides of 512 samples: 21 whole windows, then one of 448 samples.
    write_model_dir(tmp_path / "models", "voice", raw_tables("voice", window=512),
                    lambda p: raw_energy(p, 512, gain=4.0, level=0.0), ["loud", "quiet"])
    steady = write_pcm16(tmp_path / "steady.wav", np.full(11200, 0.5, np.float32))
    engine = make_engine(model_dir=tmp_path / "models")
    [result] = engine.detect_audio([steady], "voice")
    assert len(result) == 22
    last = result.segments[-1]
    assert (last.start_time_s, last.end_time_s) == (float(np.float32(10752 / RATE)), float(np.float32(0.7)))
    # loud - quiet = 8 x the window's mean square: zeros fill the last window's 64 missing samples.
    energy = (16383 / 32768) ** 2
    for segment, filled in ((result.segments[0], 1.0), (last, 448 / 512)):
        assert segment.classes[0].label == "loud"
        assert segment.confidence == pytest.approx(1 / (1 + math.exp(-8 * energy * filled)), rel=1e-5)


@pytest.mark.parametrize("value", [0.0, -0.0, -1.0, math.inf, math.nan, 1e-50])
def test_overrides_are_checked_before_the_model_is_looked_up(make_engine, model_dir, value):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(ValueError, match="^stride_s must be a finite positive number$"):
        engine.detect_audio([], "no_such_model", stride_s=value, segment_duration_s=value)
    with pytest.raises(ValueError, match="^segment_duration_s must be a finite positive number$"):
        engine.detect_audio([], "no_such_model", segment_duration_s=value)
    # A positive subnormal float32 passes.
    assert engine.detect_audio([], "calls", stride_s=1e-45) == []


def test_the_lookup_fails_before_any_file(make_engine, model_dir, recordings):
    engine = make_engine(model_dir=model_dir)
    with pytest.raises(ze.ZembrelEngineError, match="contains both manifest.toml and ensemble.toml"):
        engine.detect_audio(recordings, "both_manifests")
    with pytest.raises(ze.ZembrelEngineError, match=r"^Model manifest not found: .*missing[/\\]manifest.toml\nclosest available identifiers: "):
        engine.detect_audio([], "missing")
    with pytest.raises(TypeError):
        engine.detect_audio(recordings[0], "calls")


def test_bad_recordings_are_skipped_and_the_batch_goes_on(make_engine, model_dir, recordings, tmp_path,
                                                          python_warnings):
    truncated = tmp_path / "truncated.wav"
    truncated.write_bytes(open(recordings[0], "rb").read()[:1000])
    empty = tmp_path / "empty.wav"
    empty.write_bytes(b"")
    named_wrong = tmp_path / "image.wav"
    named_wrong.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(64))
    paths = [str(truncated), recordings[0], str(empty), str(named_wrong), str(tmp_path / "missing.wav")]
    calls = []
    engine = make_engine(model_dir=model_dir)
    results = engine.detect_audio(paths, "calls", progress_callback=lambda i, n, p: calls.append((i, n, p)))
    assert [len(r) for r in results] == [3]
    assert calls == [(i, 5, p) for i, p in enumerate(paths)]
    assert python_warnings == [
        f"skipping {truncated}: Failed to decode audio: WAV data read: failed to fill whole buffer",
        f"skipping {empty}: Failed to decode audio: Failed to read enough bytes.",
        f"skipping {named_wrong}: Failed to decode audio: Ill-formed WAVE file: no RIFF tag found",
        f"skipping {paths[4]}: Failed to decode audio: failed to read '{paths[4]}': No such file or directory (os error 2)",
        "4 file(s) skipped due to errors",
    ]
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.detect_audio(paths[2:], "calls")


def test_a_recording_whose_data_size_was_left_at_zero_is_read_to_its_end_with_one_warning(
        make_engine, model_dir, recordings, tmp_path, log_messages):
    warnings = log_messages("zembrel_engine_core.wav_reader")
    data = bytearray(open(recordings[0], "rb").read())
    at = data.rindex(b"data") + 4
    data[at:at + 4] = bytes(4)
    unfinished = tmp_path / "unfinished.wav"
    unfinished.write_bytes(bytes(data))
    engine = make_engine(model_dir=model_dir)
    intact, read = engine.detect_audio([recordings[0], str(unfinished)], "calls")
    assert read.duration_s == intact.duration_s == 4.0
    assert [(s.start_time_s, s.end_time_s, s.confidence) for s in read.segments] == [
        (s.start_time_s, s.end_time_s, s.confidence) for s in intact.segments]
    assert warnings == [f"WAV file '{unfinished}' declares 0 samples in its data chunk; read 64000 samples to the end "
                        f"of the file path=\"{unfinished}\" declared_samples=0 read_samples=64000"]


@pytest.mark.parametrize("model, duration_s, reason", [
    # The window past the end of a short recording, and the silent window of the output probe.
    ("calls", 1e9, "Invalid manifest: cannot allocate 15999999934464 values for an audio window"),
    ("bands", 1e9, "Invalid manifest: cannot allocate 15999999934464 values for an audio window"),
    # A spectrogram of one value per sample and band.
    ("dense", 1e3, "Audio preprocessing error: cannot allocate 128 \u00d7 15999489 values for a log-mel spectrogram"),
])
def test_windows_too_large_to_allocate_fail_each_file_with_their_sizes(make_engine, model_dir, recordings, model,
                                                                      duration_s, reason, python_warnings):
    engine = make_engine(model_dir=model_dir)
    seen = []
    with pytest.raises(ze.ZembrelEngineError, match="^All files failed processing.\nfirst failure: "):
        engine.detect_audio(recordings, model, segment_duration_s=duration_s,
                            progress_callback=lambda i, n, p: seen.append(i))
    assert seen == [0, 1]
    assert python_warnings == [f"skipping {path}: {reason}" for path in recordings] + ["2 file(s) skipped due to errors"]


def test_several_threads_share_one_engine(make_engine, model_dir, recordings):
    engine = make_engine(model_dir=model_dir)
    barrier = threading.Barrier(4)
    counts, errors = [], []

    def work():
        try:
            barrier.wait()
            for _ in range(3):
                counts.append([len(r) for r in engine.detect_audio(recordings, "calls")])
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == [] and counts == [[3, 0]] * 12
