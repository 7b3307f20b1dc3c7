"""PCEN front end of PyEngine.detect_audio_events against SciPy's resample_poly + a NumPy
STFT + a NumPy PCEN on the same settings, one thread each side. See bench/README.md."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from pathlib import Path

os.environ.setdefault("ZEMBREL_ENGINE_INTRA_THREADS", "1")
for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(variable, "1")

import numpy as np  # noqa: E402
import soundfile  # noqa: E402
from scipy import signal  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
from bench_detect import median_ms  # noqa: E402
from event_models import constant_event_maps, event_tables  # noqa: E402
from model_dirs import write_model_dir  # noqa: E402

MODEL_ID = "frontend_probe"
CLIP_S = 3.0
GOAL = 3.0


def write_inputs(workdir: Path, seconds: float, rate: int) -> tuple[Path, dict]:
    """A model whose run costs almost nothing (fixed maps with no peak), so that the engine's time
    is the decode, the front end and the decoder; and a noisy chirping recording."""
    tables = event_tables(MODEL_ID, clip_s=CLIP_S)
    pre = tables["preprocessing"]
    rows, frames = pre["spec_height"], pre["model_time_frames"]
    maps = (np.zeros((1, c, rows, frames), np.float32) for c in (1, 2, 2))
    write_model_dir(workdir / "models", MODEL_ID, tables, constant_event_maps(*maps), labels=["a", "b"])
    t = np.arange(int(seconds * rate)) / rate
    samples = 0.3 * np.sin(2 * np.pi * (1000 + 500 * np.sin(t)) * t)
    samples += np.random.default_rng(0).standard_normal(len(t)) * 0.02
    path = workdir / "recording.wav"
    soundfile.write(str(path), samples.astype(np.float32), rate, subtype="PCM_16")
    return path, pre


def script_frontend(path: Path, pre: dict) -> list[np.ndarray]:
    """The same clips through SciPy and NumPy: decode, schedule, resample_poly, centred STFT
    magnitudes over the band, PCEN, mean subtraction and a half-pixel bilinear resize."""
    samples, source_rate = soundfile.read(str(path), dtype="float32")
    rate, n_fft, hop = pre["sample_rate"], pre["n_fft"], pre["hop_length"]
    clip_samples = int(round(CLIP_S * rate))
    n_bins = n_fft // 2 + 1
    lo = int(np.floor(pre["fmin"] * 2 / rate * n_bins))
    hi = int(np.floor(pre["fmax"] * 2 / rate * n_bins))
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)).astype(np.float32)
    boundary = lambda k: int(round(k * clip_samples * source_rate / rate))  # noqa: E731
    inputs = []
    k = 0
    while boundary(k + 1) <= len(samples):
        clip = signal.resample_poly(samples[boundary(k):boundary(k + 1)], rate, source_rate).astype(np.float32)
        clip = np.pad(clip[:clip_samples], (0, max(0, clip_samples - len(clip))))
        padded = np.pad(clip, n_fft // 2, mode="reflect")
        frames = np.lib.stride_tricks.sliding_window_view(padded, n_fft)[::hop][:clip_samples // hop + 1]
        magnitude = np.abs(np.fft.rfft(frames * window, axis=1))[:, lo:hi].T
        inputs.append(resize(mean_subtracted(pcen(magnitude, pre)), pre["spec_height"], pre["model_time_frames"]))
        k += 1
    return inputs


def pcen(magnitude: np.ndarray, pre: dict) -> np.ndarray:
    s, alpha, delta, r, eps = (pre[k] for k in ("pcen_smoothing_constant", "pcen_gain", "pcen_bias", "pcen_power",
                                                "pcen_eps"))
    x = magnitude.astype(np.float64) * pre["pcen_input_scale"]
    smooth = np.zeros(x.shape[0])
    out = np.empty_like(x)
    for col in range(x.shape[1]):
        smooth = np.maximum((1 - s) * smooth + s * x[:, col], 0.0)
        out[:, col] = (x[:, col] / (eps + smooth) ** alpha + delta) ** r - delta ** r
    return out.astype(np.float32)


def mean_subtracted(values: np.ndarray) -> np.ndarray:
    return np.maximum(values - values.mean(axis=1, keepdims=True), 0.0)


def resize(values: np.ndarray, rows: int, cols: int) -> np.ndarray:
    def axis(n_in, n_out):
        pos = np.clip((np.arange(n_out) + 0.5) * (n_in / n_out) - 0.5, 0, n_in - 1)
        lo = np.floor(pos).astype(int)
        return lo, np.minimum(lo + 1, n_in - 1), (pos - lo).astype(np.float32)

    y0, y1, wy = axis(values.shape[0], rows)
    x0, x1, wx = axis(values.shape[1], cols)
    top = values[y0][:, x0] * (1 - wx) + values[y0][:, x1] * wx
    bottom = values[y1][:, x0] * (1 - wx) + values[y1][:, x1] * wx
    return top * (1 - wy)[:, None] + bottom * wy[:, None]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--seconds", type=float, default=60.0, help="recording length")
    parser.add_argument("--rate", type=int, default=44100, help="the recording's sample rate")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()

    import zembrel_engine as ze

    with tempfile.TemporaryDirectory(prefix="zembrel_bench_audio_events_") as scratch:
        path, pre = write_inputs(Path(scratch), args.seconds, args.rate)
        engine = ze.PyEngine("cpu", str(Path(scratch) / "models"))
        clips = len(script_frontend(path, pre))
        engine_ms = median_ms(lambda: engine.detect_audio_events([str(path)], MODEL_ID), args.repeat)
        script_ms = median_ms(lambda: script_frontend(path, pre), args.repeat)
    ratio = script_ms / engine_ms
    print(f"{args.seconds:.0f} s at {args.rate} Hz, {clips} clips of {CLIP_S:.0f} s to {pre['sample_rate']} Hz, one thread")
    print(f"engine (decode, PCEN front end, trivial model run, decoder): {engine_ms:8.1f} ms")
    print(f"script (SciPy resample_poly, NumPy STFT and PCEN):          {script_ms:8.1f} ms")
    print(f"ratio {ratio:.2f}x (goal: at least {GOAL:.0f}x) {'met' if ratio >= GOAL else 'NOT met'}")


if __name__ == "__main__":
    main()
