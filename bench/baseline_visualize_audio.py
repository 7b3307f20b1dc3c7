"""The script a user writes today for the same four layers: librosa's log-mel, NumPy
for the slot means and blending, matplotlib's inferno colour map, Pillow for the PNGs."""

from __future__ import annotations

from pathlib import Path

import librosa
import matplotlib
import numpy as np
from PIL import Image

import visualize_audio_inputs as inputs


def grey_spectrogram(path: Path) -> np.ndarray:
    y, sr = librosa.load(str(path), sr=None, mono=True)
    mel = librosa.feature.melspectrogram(y=y, sr=sr, n_fft=inputs.N_FFT, hop_length=inputs.HOP_LENGTH,
                                         center=False, power=2.0, n_mels=inputs.N_MELS, fmin=0.0, fmax=sr / 2)
    db = librosa.power_to_db(mel, ref=1.0, amin=1e-10, top_db=inputs.TOP_DB)
    grey = np.round(np.clip((db + inputs.TOP_DB) / inputs.TOP_DB, 0.0, 1.0) ** 0.7 * 255).astype(np.uint8)[::-1]
    rgba = np.empty(grey.shape + (4,), np.uint8)
    rgba[..., :3] = grey[..., None]
    rgba[..., 3] = 255
    return rgba


def slot_means(segments, duration_s: float, stride_s: float):
    """(start, end, mean confidence) of every stride-long slot that a segment covers."""
    n = int(np.ceil(duration_s / stride_s))
    sums, counts = np.zeros(n), np.zeros(n)
    for start, end, confidence in segments:
        first, last = int(np.floor(start / stride_s)), min(int(np.ceil(end / stride_s)), n)
        sums[first:last] += confidence
        counts[first:last] += 1
    return [(i * stride_s, min((i + 1) * stride_s, duration_s), sums[i] / counts[i]) for i in np.nonzero(counts)[0]]


def slot_columns(slots, duration_s: float, width: int) -> np.ndarray:
    columns = np.zeros(width)
    for start, end, mean in slots:
        x0 = int(round(start / duration_s * width))
        x1 = min(int(round(end / duration_s * width)), width)
        columns[x0:x1] = np.maximum(columns[x0:x1], mean)
    return columns


def heatmap(spec: np.ndarray, columns: np.ndarray) -> np.ndarray:
    out = spec.copy()
    painted = columns >= 0.01
    colours = matplotlib.colormaps["inferno"](columns[painted])[:, :3] * 255.0
    alpha = (200.0 * columns[painted] / 255.0)[:, None]
    out[:, painted, :3] = (alpha * colours + (1.0 - alpha) * out[:, painted, :3]).astype(np.uint8)
    return out


def ranges(slots, stride_s: float):
    """Slots at 0.9 or more, merged across a one-slot hole."""
    merged = []
    for start, end, mean in slots:
        if mean < 0.9:
            continue
        if merged and start - merged[-1][1] < stride_s + 0.001:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end), max(merged[-1][2], mean))
        else:
            merged.append((start, end, mean))
    return merged


def overlay(image: np.ndarray, found, duration_s: float) -> np.ndarray:
    out = image.copy()
    width = out.shape[1]
    cyan = np.array([0.0, 255.0, 255.0])
    alpha = 220.0 / 255.0
    for start, end, score in found:
        xs, xe = (min(max(int(round(t / duration_s * width)), 0), width) for t in (start, end))
        for x in (min(xs, width - 1), min(xe, width - 1)):
            cols = slice(max(0, x - 1), min(width, x + 2))
            out[:, cols, :3] = (alpha * cyan + (1 - alpha) * out[:, cols, :3]).astype(np.uint8)
        band = out[-6:, xs:xe, :3]
        a = min(score, 1.0) * alpha
        out[-6:, xs:xe, :3] = (a * cyan + (1 - a) * band).astype(np.uint8)
    return out


def visualize(path: Path, segments, duration_s: float, stride_s: float, out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    spec = grey_spectrogram(path)
    slots = slot_means(segments, duration_s, stride_s)
    segments_layer = heatmap(spec, slot_columns(slots, duration_s, spec.shape[1]))
    full = overlay(segments_layer, ranges(slots, stride_s), duration_s)
    stem = path.stem
    for name, layer in (("01_spec", spec), ("02_segments", segments_layer), ("03_heatmap", segments_layer),
                        ("04_full", full)):
        Image.fromarray(layer, "RGBA").save(out / f"{stem}_{name}.png")
