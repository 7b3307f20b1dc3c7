"""A demo event detector and a field-recording-like WAV with three bird-like chirps.

The detector is the energy model of the test suite: its detection map follows the PCEN
spectrogram's energy, so a chirp rising out of the background noise becomes an event at
its onset; class "tone" is the detection probability, "noise" its complement.
"""

from __future__ import annotations

import sys
import wave
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
from event_models import energy_event_model, event_tables  # noqa: E402
from model_dirs import write_model_dir  # noqa: E402

EVENT_MODEL_ID = "demo_event_detector"
RATE = 16000
CLIP_S = 3.0
# Start (s), duration (s), start and end frequency (Hz).
CHIRPS = [(1.0, 0.4, 1500.0, 3500.0), (4.6, 0.3, 5000.0, 3000.0), (7.3, 0.5, 2500.0, 6000.0)]


def write_demo_event_model_dir(models: Path) -> None:
    tables = event_tables(EVENT_MODEL_ID, clip_s=CLIP_S, nms_kernel_time=9, nms_kernel_freq=9, top_k_per_second=1)
    tables["model"]["description"] = "Demo event detector: onsets of tones rising out of the background"
    frames = tables["preprocessing"]["model_time_frames"]
    write_model_dir(models, EVENT_MODEL_ID, tables, lambda path: energy_event_model(path, frames=frames),
                    labels=["tone", "noise"])


def write_chirp_recording(path: Path, seconds: float = 9.0) -> Path:
    """Background noise with CHIRPS, each a linear sweep under a Hann envelope, as 16-bit PCM."""
    n = int(seconds * RATE)
    samples = np.random.default_rng(3).standard_normal(n) * 0.01
    for start, duration, f0, f1 in CHIRPS:
        t = np.arange(int(duration * RATE)) / RATE
        phase = 2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * duration))
        first = int(start * RATE)
        samples[first:first + len(t)] += 0.5 * np.sin(phase) * np.hanning(len(t))
    path.parent.mkdir(parents=True, exist_ok=True)
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes((np.clip(samples, -1, 1) * 32767).astype("<i2").tobytes())
    return path
