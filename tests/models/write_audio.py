"""WAV files written by soundfile (libsndfile) and the float32 samples soundfile reads back,
so that the engine's own reader is checked against an independent one."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import soundfile

# (file name, container, subtype, channels)
CASES = [
    ("u8_mono", "WAV", "PCM_U8", 1),
    ("s16_stereo", "WAV", "PCM_16", 2),
    ("s24_mono", "WAV", "PCM_24", 1),
    ("s32_stereo", "WAV", "PCM_32", 2),
    ("f32_mono", "WAV", "FLOAT", 1),
    ("ext_s16_three", "WAVEX", "PCM_16", 3),
    ("ext_s24_stereo", "WAVEX", "PCM_24", 2),
    ("ext_f32_mono", "WAVEX", "FLOAT", 1),
]


def write_audio_files(root: Path) -> None:
    """<name>.wav and <name>.f32 (the samples interleaved, little-endian float32) per case."""
    root.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    for name, container, subtype, channels in CASES:
        # An odd frame count, full scale at both ends.
        data = rng.uniform(-1.0, 1.0, size=(1001, channels))
        data[0, :], data[1, :] = -1.0, 1.0 - 2.0 ** -31
        path = root / f"{name}.wav"
        soundfile.write(str(path), data, 22050, format=container, subtype=subtype)
        back, _ = soundfile.read(str(path), dtype="float32", always_2d=True)
        back.astype("<f4").tofile(root / f"{name}.f32")


# (name, sample_rate, n_fft, n_mels, fmin, fmax): the C++ test builds the same filterbanks.
MEL_CASES = [
    ("mel_16k_512_40", 16000, 512, 40, 50.0, 8000.0),
    ("mel_22k_1024_64", 22050, 1024, 64, 0.0, 11025.0),
    ("mel_48k_2048_128", 48000, 2048, 128, 150.0, 15000.0),
]


def slaney_hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    f_sp = 200.0 / 3.0
    logstep = np.log(6.4) / 27.0
    return np.where(hz < 1000.0, hz / f_sp, 1000.0 / f_sp + np.log(np.maximum(hz, 1e-12) / 1000.0) / logstep)


def slaney_mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    f_sp = 200.0 / 3.0
    logstep = np.log(6.4) / 27.0
    return np.where(mel < 1000.0 / f_sp, f_sp * mel, 1000.0 * np.exp(logstep * (mel - 1000.0 / f_sp)))


def slaney_filterbank(sample_rate, n_fft, n_mels, fmin, fmax):
    """Area-normalised triangles in Hz, in double precision: [n_mels, n_fft // 2 + 1]."""
    freqs = np.arange(n_fft // 2 + 1) * sample_rate / n_fft
    edges = slaney_mel_to_hz(np.linspace(slaney_hz_to_mel(fmin), slaney_hz_to_mel(fmax), n_mels + 2))
    weights = np.zeros((n_mels, freqs.size))
    for m in range(n_mels):
        lower = (freqs - edges[m]) / (edges[m + 1] - edges[m])
        upper = (edges[m + 2] - freqs) / (edges[m + 2] - edges[m + 1])
        weights[m] = np.maximum(0.0, np.minimum(lower, upper)) * 2.0 / (edges[m + 2] - edges[m])
    return weights


def write_mel_references(root: Path) -> None:
    root.mkdir(parents=True, exist_ok=True)
    for name, *settings in MEL_CASES:
        slaney_filterbank(*settings).astype("<f4").tofile(root / f"{name}.f32")
