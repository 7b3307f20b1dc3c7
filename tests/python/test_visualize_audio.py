"""visualize_audio: layer pictures of real detect_audio results, the files they are
written to, and the failures it counts instead of raising."""

from __future__ import annotations

import functools
import gc
import io
import os
import wave
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import audio_models
import ensemble_dirs
import model_dirs
from write_audio import slaney_filterbank
import zembrel_engine as ze

SAMPLE_RATE = 16000
N_FFT = 512
HOP = 256
N_MELS = 32
TOP_DB = 80.0
WINDOW_S = 1.0
STRIDE_S = 0.3
SECONDS = 3.0
N_FRAMES = (int(SECONDS * SAMPLE_RATE) - N_FFT) // HOP + 1
LAYERS = ["01_spec", "02_segments", "03_heatmap", "04_full"]


def mel_tables(model_id: str) -> dict:
    return audio_models.mel_tables(model_id, duration=WINDOW_S, stride=STRIDE_S, labels=False, threshold=0.0,
                                   sample_rate=SAMPLE_RATE, n_fft=N_FFT, hop_length=HOP, n_mels=N_MELS,
                                   fmax=SAMPLE_RATE / 2, top_db=TOP_DB)


def mean_logit_model(gain: float, bias: float):
    """logit = gain x mean(log-mel window) + bias."""
    return functools.partial(audio_models.mel_mean_logit, n_mels=N_MELS, gain=gain, bias=bias)


def write_wav(path: Path, samples: np.ndarray) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    return ensemble_dirs.write_wav(path, [samples], SAMPLE_RATE)


def tone_recording(path: Path, seconds: float = SECONDS, hz: float = 500.0) -> Path:
    """A low tone over faint noise, loud in its middle third."""
    rng = np.random.default_rng(1)
    t = np.arange(int(seconds * SAMPLE_RATE)) / SAMPLE_RATE
    level = np.where((t > seconds / 3) & (t < 2 * seconds / 3), 0.6, 0.02)
    return write_wav(path, level * np.sin(2 * np.pi * hz * t) + 0.003 * rng.standard_normal(t.size))


@pytest.fixture
def models(tmp_path):
    root = tmp_path / "models"
    # Certain everywhere (p = 0.95), unsure everywhere (p = 0.73), and loud windows scored higher.
    model_dirs.write_model_dir(root, "certain", mel_tables("certain"), mean_logit_model(0.0, 2.944439))
    model_dirs.write_model_dir(root, "unsure", mel_tables("unsure"), mean_logit_model(0.0, 1.0))
    model_dirs.write_model_dir(root, "loudness", mel_tables("loudness"), mean_logit_model(0.1, 5.0))
    return root


@pytest.fixture
def engine(make_engine, models):
    return make_engine(model_dir=models)


def visualize(engine, items, **options):
    """visualize_audio on the proxy's engine; tests hold only proxies, so a failed test's
    traceback cannot keep the process's one engine alive."""
    return ze.visualize_audio(engine.engine, items, **options)


def rgba(png: bytes) -> np.ndarray:
    with Image.open(io.BytesIO(png)) as image:
        assert image.format == "PNG"
        assert image.mode == "RGBA"
        return np.asarray(image).copy()


def detect(engine, path: Path, model: str):
    (result,) = engine.detect_audio([str(path)], model)
    return result


# ---- Layers ----


@pytest.mark.parametrize(
    "options, names",
    [
        ({}, LAYERS),
        ({"show_windows": True}, ["01_spec", "02_segments", "02_segments_windows", "03_heatmap", "04_full"]),
        ({"show_ranges": False}, ["01_spec", "02_segments", "03_heatmap"]),
        ({"smooth": True, "show_windows": True, "show_ranges": False},
         ["01_spec", "02_segments", "02_segments_windows", "03_heatmap"]),
    ],
)
def test_layers_are_rgba_pngs_of_the_spectrogram_size(engine, tmp_path, options, names):
    wav = tone_recording(tmp_path / "a.wav")
    result = detect(engine, wav, "loudness")
    (layers,) = visualize(engine, [(str(wav), result)], **options)
    assert len(layers) == len(names)
    for name, png in zip(names, layers):
        picture = rgba(png)
        # Window 1.0 s over stride 0.3 s: four lanes of 2 rows, 2-row gaps and a 1-row margin.
        height = N_MELS + 15 if name == "02_segments_windows" else N_MELS
        assert picture.shape == (height, N_FRAMES, 4), name
        assert (picture[..., 3] == 255).all()


def test_layers_are_written_where_the_output_layout_puts_them(engine, tmp_path):
    first = tone_recording(tmp_path / "rec" / "site1" / "a.wav")
    second = tone_recording(tmp_path / "rec" / "site2" / "b.wav")
    items = [(str(first), detect(engine, first, "certain")), (str(second), detect(engine, second, "certain"))]
    out = tmp_path / "out"
    pictures = visualize(engine, items, output_dir=str(out), show_windows=True)
    names = ["01_spec", "02_segments", "02_segments_windows", "03_heatmap", "04_full"]
    for site, stem, layers in (("site1", "a", pictures[0]), ("site2", "b", pictures[1])):
        for name, png in zip(names, layers):
            assert (out / site / f"{stem}_{name}.png").read_bytes() == png
    assert sorted(p.name for p in (out / "site1").iterdir()) == sorted(f"a_{n}.png" for n in names)


def test_a_single_item_is_written_straight_into_the_output_directory(engine, tmp_path):
    wav = tone_recording(tmp_path / "rec" / "site1" / "a.wav")
    out = tmp_path / "out"
    visualize(engine, [(str(wav), detect(engine, wav, "certain"))], output_dir=str(out))
    assert sorted(p.name for p in out.iterdir()) == [f"a_{n}.png" for n in LAYERS]


def mirrored_spectrogram(path: Path) -> np.ndarray:
    """The grey picture in double precision: frames, symmetric Hann, power, Slaney mel,
    decibels floored at the loudest value minus top_db, grey, low bands at the bottom."""
    with wave.open(str(path), "rb") as source:
        samples = np.frombuffer(source.readframes(source.getnframes()), "<i2").astype(np.float32) / np.float32(32768)
    frames = np.lib.stride_tricks.sliding_window_view(samples, N_FFT)[::HOP].astype(np.float64)
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(N_FFT) / (N_FFT - 1)))
    power = np.abs(np.fft.rfft(frames * window, axis=1)) ** 2
    mel = slaney_filterbank(SAMPLE_RATE, N_FFT, N_MELS, 0.0, SAMPLE_RATE / 2) @ power.T
    db = 10 * np.log10(np.maximum(mel, 1e-10))
    db = np.maximum(db, db.max() - TOP_DB)
    return np.round(np.clip((db + TOP_DB) / TOP_DB, 0, 1) ** 0.7 * 255)[::-1]


def test_the_spectrogram_is_the_grey_log_mel_with_low_bands_at_the_bottom(engine, tmp_path):
    wav = tone_recording(tmp_path / "a.wav", hz=300.0)
    (layers,) = visualize(engine, [(str(wav), detect(engine, wav, "certain"))])
    spec = rgba(layers[0])
    assert (spec[..., 0] == spec[..., 1]).all() and (spec[..., 1] == spec[..., 2]).all()
    expected = mirrored_spectrogram(wav)
    difference = np.abs(spec[..., 0].astype(int) - expected)
    # Single against double precision: a value next to a rounding edge may land one level off.
    assert difference.max() <= 1
    assert (difference == 0).mean() > 0.98
    # The 300 Hz tone is brightest in the bottom rows.
    assert spec[-8:, N_FRAMES // 2, 0].max() == 255


def inferno(v: np.ndarray) -> np.ndarray:
    """The five-stop colour map, in single precision as the engine computes it."""
    stops = np.array([[0, 0, 4], [87, 16, 110], [188, 55, 84], [249, 142, 9], [252, 255, 164]], np.float32)
    v = np.clip(v.astype(np.float32), np.float32(0), np.float32(1))
    segment = np.select([v <= 0.25, v <= 0.5, v <= 0.75], [0, 1, 2], 3)
    t = (v - np.float32(0.25) * segment.astype(np.float32)) / np.float32(0.25)
    lo, hi = stops[segment], stops[segment + 1]
    channel = lo + (hi - lo) * t[:, None]
    return np.minimum(np.floor(channel + np.float32(0.5)), 255).astype(np.float32)


def slot_means(segments, duration: np.float32, slot: np.float32):
    """(start, end, mean) per non-empty slot, as float32 sums in segment order."""
    n = int(np.ceil(duration / slot))
    sums = np.zeros(n, np.float32)
    counts = np.zeros(n, np.int64)
    for s in segments:
        first = max(int(np.floor(np.float32(s.start_time_s) / slot)), 0)
        last = min(int(np.ceil(np.float32(s.end_time_s) / slot)), n)
        for i in range(first, last):
            sums[i] = np.float32(sums[i] + np.float32(s.confidence))
            counts[i] += 1
    return [(np.float32(i) * slot, min(np.float32(i + 1) * slot, duration), sums[i] / np.float32(counts[i]))
            for i in range(n) if counts[i]]


def test_the_segments_layer_paints_slot_means_over_the_spectrogram(engine, tmp_path):
    wav = tone_recording(tmp_path / "a.wav")
    result = detect(engine, wav, "loudness")
    assert len({round(s.confidence, 3) for s in result.segments}) > 2
    spec_png, segments_png, *_ = visualize(engine, [(str(wav), result)])[0]
    spec, painted = rgba(spec_png).astype(np.float32), rgba(segments_png)

    duration, width = np.float32(result.duration_s), N_FRAMES
    columns = np.zeros(width, np.float32)
    for start, end, mean in slot_means(result.segments, duration, np.float32(result.stride_s)):
        x0, x1 = (min(int(np.floor(t / duration * np.float32(width) + np.float32(0.5))), width) for t in (start, end))
        columns[x0:x1] = np.maximum(columns[x0:x1], mean)
    expected = spec.copy()
    on = columns >= np.float32(0.01)
    alpha = (np.float32(200) * columns[on] / np.float32(255))[None, :, None]
    blended = alpha * inferno(columns[on])[None] + (np.float32(1) - alpha) * spec[:, on, :3]
    expected[:, on, :3] = np.minimum(np.trunc(blended), 255)
    assert on.any()
    np.testing.assert_array_equal(painted, expected.astype(np.uint8))


def test_the_full_layer_is_the_heatmap_when_no_slot_reaches_0_9(engine, tmp_path):
    wav = tone_recording(tmp_path / "a.wav")
    _, segments, heatmap, full = visualize(engine, [(str(wav), detect(engine, wav, "unsure"))])[0]
    assert segments == heatmap
    assert rgba(full).tobytes() == rgba(heatmap).tobytes()


def test_a_certain_recording_is_marked_as_one_range(engine, tmp_path):
    wav = tone_recording(tmp_path / "a.wav")
    _, _, heatmap, full = visualize(engine, [(str(wav), detect(engine, wav, "certain"))])[0]
    heat, marked = rgba(heatmap).astype(int), rgba(full).astype(int)
    changed = (heat != marked).any(axis=2)
    # One range over the whole recording: lines at both ends, the band along the bottom six rows.
    assert changed[:, :2].all() and changed[:, -2:].all()
    assert changed[-6:, :].all()
    assert not changed[:-6, 3:-3].any()


# ---- Failures ----


def test_an_empty_batch_returns_an_empty_list_and_creates_the_directory(engine, tmp_path):
    out = tmp_path / "made" / "here"
    assert visualize(engine, [], output_dir=str(out)) == []
    assert out.is_dir()


def test_wrong_items_are_counted_not_raised(engine, tmp_path, python_warnings):
    wav = tone_recording(tmp_path / "a.wav")
    good = (str(wav), detect(engine, wav, "certain"))
    with pytest.raises(ze.ZembrelEngineError) as raised:
        visualize(engine, [good, ("x.wav", "not a result"), good])
    assert str(raised.value) == "1 of 3 audio visualization(s) failed"
    assert "audio visualization failed for x.wav: expected AudioResult" in python_warnings


def test_a_detection_result_is_counted(make_engine, tmp_path, python_warnings):
    models = tmp_path / "vision"
    model_dirs.write_model_dir(models, "boxes", model_dirs.detector_tables("boxes"),
                               model_dirs.constant_model({"rows": np.zeros((1, 1, 6), np.float32)}))
    image = tmp_path / "cam.png"
    Image.new("RGB", (32, 24), (80, 90, 100)).save(image)
    engine = make_engine(model_dir=models)
    (result,) = engine.detect([str(image)], "boxes")
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 1 audio visualization\(s\) failed$"):
        visualize(engine, [(str(image), result)])
    assert f"audio visualization failed for {image}: expected AudioResult" in python_warnings


def test_a_model_without_mel_settings_is_refused(make_engine, models, tmp_path, python_warnings):
    wav = tone_recording(tmp_path / "a.wav")
    first = make_engine(model_dir=models)
    result = detect(first, wav, "certain")
    first.engine = None
    gc.collect()
    # The same identifier now names a raw-audio model in another model directory.
    raw_models = tmp_path / "raw"
    model_dirs.write_model_dir(raw_models, "certain", audio_models.raw_tables("certain", SAMPLE_RATE, SAMPLE_RATE),
                               functools.partial(audio_models.raw_energy, window=SAMPLE_RATE), labels=["loud", "quiet"])
    other = make_engine(model_dir=raw_models)
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 1 audio visualization\(s\) failed$"):
        visualize(other, [(str(wav), result)])
    assert (f"audio visualization failed for {wav}: model 'certain' does not expose audio preprocessing config"
            in python_warnings)


def test_an_ensemble_result_fails_at_the_model_lookup_and_the_batch_goes_on(engine, models, tmp_path,
                                                                           python_warnings):
    ensemble_dirs.write_ensemble_dir(models, "frames")
    recording = ensemble_dirs.write_wav(tmp_path / "frames.wav", [ensemble_dirs.chirp(2.0)])
    (frames,) = engine.detect_audio([str(recording)], "frames")
    assert frames.model_id == "frames" and len(frames) > 0
    wav = tone_recording(tmp_path / "a.wav")
    items = [(str(recording), frames), (str(wav), detect(engine, wav, "certain"))]
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 audio visualization\(s\) failed$"):
        visualize(engine, items)
    manifest = models / "frames" / "manifest.toml"
    assert (f"audio visualization failed for {recording}: failed to load model 'frames': "
            f"Model manifest not found: {manifest}" in python_warnings)
    # The lookup left the ensemble as it was.
    (again,) = engine.detect_audio([str(recording)], "frames")
    assert [s.confidence for s in again.segments] == [s.confidence for s in frames.segments]


def test_a_recording_gone_since_detection_fails_its_spectrogram(engine, tmp_path, python_warnings):
    wav = tone_recording(tmp_path / "a.wav")
    result = detect(engine, wav, "certain")
    wav.unlink()
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 1 audio visualization\(s\) failed$"):
        visualize(engine, [(str(wav), result)])
    (warning,) = [m for m in python_warnings if m.startswith("audio visualization failed")]
    assert warning.startswith(f"audio visualization failed for {wav}: failed to render mel spectrogram: ")


def test_an_output_directory_that_cannot_be_made_raises_before_any_item(engine, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("x")
    with pytest.raises(ze.ZembrelEngineError, match=r"^cannot create output directory '.*file/sub': "):
        visualize(engine, [("never.wav", None)], output_dir=str(blocker / "sub"))


def test_the_engine_argument_must_be_an_engine(engine):
    for not_an_engine in ("engine", engine, None):
        with pytest.raises(TypeError, match="PyEngine"):
            ze.visualize_audio(not_an_engine, [])
    with pytest.raises(TypeError):
        visualize(engine, 5)


# ---- Writing below the output directory ----


def test_two_items_mapping_to_one_file_count_as_a_failure(engine, tmp_path, python_warnings):
    wav = tone_recording(tmp_path / "a" / "x.wav")
    other = tone_recording(tmp_path / "b" / "x.wav")
    # ".." below the common prefix falls back to the file name: both become out/x_*.png.
    items = [(str(wav), detect(engine, wav, "certain")),
             (str(tmp_path / "a" / ".." / "b" / "x.wav"), detect(engine, other, "certain"))]
    out = tmp_path / "out"
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 audio visualization\(s\) failed$"):
        visualize(engine, items, output_dir=str(out))
    assert (out / "x_01_spec.png").exists()


def test_a_symbolic_link_below_the_output_directory_is_not_followed(engine, tmp_path):
    wav = tone_recording(tmp_path / "rec" / "site1" / "a.wav")
    second = tone_recording(tmp_path / "rec" / "site2" / "b.wav")
    out = tmp_path / "out"
    outside = tmp_path / "outside"
    out.mkdir()
    outside.mkdir()
    os.symlink(outside, out / "site1")
    items = [(str(wav), detect(engine, wav, "certain")), (str(second), detect(engine, second, "certain"))]
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 audio visualization\(s\) failed$"):
        visualize(engine, items, output_dir=str(out))
    assert list(outside.iterdir()) == []
    assert (out / "site2" / "b_04_full.png").exists()


def test_a_path_with_nul_is_refused_not_cut_short(engine, tmp_path, python_warnings):
    wav = tone_recording(tmp_path / "a.wav")
    result = detect(engine, wav, "certain")
    out = tmp_path / "out"
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 1 audio visualization\(s\) failed$"):
        visualize(engine, [(str(wav) + "\0.wav", result)], output_dir=str(out))
    assert any(m.endswith("failed to render mel spectrogram: path contains a NUL byte") for m in python_warnings)
    assert list(out.iterdir()) == []
    with pytest.raises(ze.ZembrelEngineError, match="^cannot create output directory '.*': path contains a NUL byte$"):
        visualize(engine, [], output_dir=str(out) + "\0x")
