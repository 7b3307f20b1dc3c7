"""Inputs of the audio visualisation benchmark, written at run time: a mel-spectrogram
detector and long recordings of bird-like chirps over noise."""

from __future__ import annotations

import functools
import sys
import wave
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
import audio_models  # noqa: E402
import model_dirs  # noqa: E402

MODEL_ID = "chirp_detector"
SAMPLE_RATE = 48000
N_FFT = 1024
HOP_LENGTH = 512
N_MELS = 128
TOP_DB = 80.0
WINDOW_S = 3.0
STRIDE_S = 1.5
# Window mean decibels to logits: quiet noise scores low, a chirp high.
_GAIN = 0.25
_BIAS = 12.0


def write_model_dir(root: Path) -> Path:
    tables = audio_models.mel_tables(MODEL_ID, duration=WINDOW_S, stride=STRIDE_S, labels=False,
                                     sample_rate=SAMPLE_RATE, n_fft=N_FFT, hop_length=HOP_LENGTH, n_mels=N_MELS,
                                     fmax=SAMPLE_RATE / 2, top_db=TOP_DB)
    write = functools.partial(audio_models.mel_mean_logit, n_mels=N_MELS, gain=_GAIN, bias=_BIAS)
    return model_dirs.write_model_dir(root, MODEL_ID, tables, write)


def write_recording(path: Path, seconds: int, seed: int = 3) -> Path:
    """16-bit mono PCM: noise with a rising chirp every few seconds, written a minute at a time."""
    path.parent.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(seed)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE)
        for minute in range(0, seconds, 60):
            n = min(60, seconds - minute) * SAMPLE_RATE
            t = np.arange(n) / SAMPLE_RATE
            signal = 0.01 * rng.standard_normal(n)
            for start in rng.uniform(0, n / SAMPLE_RATE - 1.0, size=max(1, n // (SAMPLE_RATE * 7))):
                local = t[(t >= start) & (t < start + 0.8)] - start
                frequency = 2500.0 + 4000.0 * local / 0.8
                chirp = 0.5 * np.sin(2 * np.pi * np.cumsum(frequency) / SAMPLE_RATE) * np.hanning(local.size)
                first = int(start * SAMPLE_RATE)
                signal[first:first + local.size] += chirp
            out.writeframes((np.clip(signal, -1, 1) * 32767).astype("<i2").tobytes())
    return path
