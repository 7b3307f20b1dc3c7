"""Reference arrays for the PCEN front end, computed with SciPy and NumPy in double precision.

Each line of index.txt names one case: its kind, its parameters and the raw little-endian files
(float32 inputs, float64 expectations) that the C++ tests read beside it.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
from scipy import signal


def _chirp(n: int, rate: int, seed: int) -> np.ndarray:
    t = np.arange(n) / rate
    noise = np.random.default_rng(seed).standard_normal(n) * 0.05
    return (0.5 * np.sin(2 * np.pi * (300 + 2000 * t) * t) + noise).astype(np.float32)


def stft_magnitude(clip: np.ndarray, n_fft: int, hop: int, lo: int, hi: int) -> np.ndarray:
    """Centred frames with reflection padding, periodic Hann window, |rfft| over bins [lo, hi)."""
    padded = np.pad(clip.astype(np.float64), n_fft // 2, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n_fft) / n_fft)
    frames = len(clip) // hop + 1
    columns = [np.abs(np.fft.rfft(padded[f * hop:f * hop + n_fft] * window))[lo:hi] for f in range(frames)]
    return np.stack(columns, axis=1)


def pcen(values: np.ndarray, s: float, alpha: float, delta: float, r: float, eps: float, scale: float) -> np.ndarray:
    """Per-row smoothing along time, then (x / (eps + M)^alpha + delta)^r - delta^r, in float64."""
    x = values.astype(np.float64) * scale
    out = np.empty_like(x)
    smooth = np.zeros(x.shape[0])
    for col in range(x.shape[1]):
        smooth = np.maximum((1 - s) * smooth + s * x[:, col], 0.0)
        out[:, col] = (x[:, col] / (eps + smooth) ** alpha + delta) ** r - delta ** r
    return out


def write_pcen_references(root: Path) -> None:
    root.mkdir(parents=True, exist_ok=True)
    lines = []

    def save(name: str, array: np.ndarray, dtype: str) -> str:
        np.ascontiguousarray(array, dtype=dtype).tofile(root / name)
        return name

    for source, target, n in [(48000, 16000, 4800), (22050, 16000, 2205), (16000, 22050, 1600), (44100, 48000, 441),
                              (8000, 16000, 7), (48000, 16000, 1)]:
        x = _chirp(n, source, seed=n)
        y = signal.resample_poly(x.astype(np.float64), target, source)
        lines.append(f"resample {source} {target} "
                     f"{save(f'resample_{source}_{target}_{n}.in', x, '<f4')} "
                     f"{save(f'resample_{source}_{target}_{n}.out', y, '<f8')}")

    for numtaps, cutoff in [(61, 1 / 3), (8821, 1 / 441), (21, 0.5), (201, 1 / 10)]:
        taps = signal.firwin(numtaps, cutoff, window=("kaiser", 5.0))
        lines.append(f"firwin {numtaps} {cutoff!r} {save(f'firwin_{numtaps}.out', taps, '<f8')}")

    # sample_rate n_fft hop fmin fmax clip_samples, then the clip and its magnitudes.
    for rate, n_fft, hop, fmin, fmax, clip_samples in [(16000, 512, 160, 500.0, 8000.0, 4000),
                                                       (22050, 256, 100, 86.1328125, 5512.5, 1000)]:
        n_bins = n_fft // 2 + 1
        lo = int(np.floor(fmin * 2 / rate * n_bins))
        hi = int(np.floor(fmax * 2 / rate * n_bins))
        clip = _chirp(clip_samples, rate, seed=rate)
        magnitude = stft_magnitude(clip, n_fft, hop, lo, hi)
        lines.append(f"stft {rate} {n_fft} {hop} {fmin!r} {fmax!r} {clip_samples} "
                     f"{save(f'stft_{rate}.in', clip, '<f4')} {save(f'stft_{rate}.out', magnitude, '<f8')}")

    rng = np.random.default_rng(7)
    spectrogram = (rng.random((24, 40)) ** 3 * 20).astype(np.float32)
    spectrogram[3] = 0.0
    for s, alpha, delta, r, eps, scale in [(0.025, 0.98, 2.0, 0.5, 1e-6, 1.0), (0.06, 0.8, 10.0, 0.25, 1e-6, 1000.0)]:
        expected = pcen(spectrogram, s, alpha, delta, r, eps, scale)
        name = f"pcen_{len(lines)}"
        lines.append(f"pcen {spectrogram.shape[0]} {spectrogram.shape[1]} {s!r} {alpha!r} {delta!r} {r!r} {eps!r} "
                     f"{scale!r} {save(name + '.in', spectrogram, '<f4')} {save(name + '.out', expected, '<f8')}")

    # The real FFT against NumPy's rfft (in double precision) on random data, every power of two.
    for exponent in range(3, 14):
        n = 2 ** exponent
        x = np.random.default_rng(n).standard_normal(n).astype(np.float32)
        bins = np.fft.rfft(x.astype(np.float64))
        pairs = np.stack([bins.real, bins.imag], axis=1)
        lines.append(f"rfft {n} {save(f'rfft_{n}.in', x, '<f4')} {save(f'rfft_{n}.out', pairs, '<f8')}")

    (root / "index.txt").write_text("\n".join(lines) + "\n")
