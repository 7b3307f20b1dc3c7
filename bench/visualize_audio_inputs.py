"""Inputs of the audio visualisation benchmark, written at run time: a mel-spectrogram
detector and long recordings of bird-like chirps over noise."""

from __future__ import annotations

import sys
import wave
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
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


def _write_model(path: Path) -> None:
    """logit = gain x mean(log-mel window) + bias, one per window."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n", 1, N_MELS, "t"])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n"])
    nodes = [
        helper.make_node("ReduceMean", ["x"], ["mean"], axes=[1, 2, 3], keepdims=0),
        helper.make_node("Mul", ["mean", "gain"], ["scaled"]),
        helper.make_node("Add", ["scaled", "bias"], ["y"]),
    ]
    inits = [helper.make_tensor("gain", TensorProto.FLOAT, [], [_GAIN]),
             helper.make_tensor("bias", TensorProto.FLOAT, [], [_BIAS])]
    graph = helper.make_graph(nodes, "chirp_detector", [x], [y], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path.write_bytes(model.SerializeToString())


def write_model_dir(root: Path) -> Path:
    tables = {
        "model": {"id": MODEL_ID, "format": "onnx", "file": "model.onnx"},
        "preprocessing": {"method": "mel_spectrogram", "sample_rate": SAMPLE_RATE, "n_fft": N_FFT,
                          "hop_length": HOP_LENGTH, "n_mels": N_MELS, "fmin": 0.0, "fmax": SAMPLE_RATE / 2,
                          "top_db": TOP_DB, "window": "hann_symmetric", "mel_scale": "slaney",
                          "filter_norm": "slaney"},
        "inference": {"strategy": "sliding_window", "segment_duration_s": WINDOW_S, "segment_stride_s": STRIDE_S},
        "postprocessing": {"method": "sigmoid", "confidence_threshold": 0.5},
    }
    return model_dirs.write_model_dir(root, MODEL_ID, tables, _write_model)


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
