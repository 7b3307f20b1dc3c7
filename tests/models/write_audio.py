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
