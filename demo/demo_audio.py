"""A tiny demo audio classifier and a few field-recording-like WAVs.

The classifier takes 1 s log-mel windows (16 kHz, 32 Slaney bands up to 8 kHz). It splits the
bands into four groups, takes each group's loudest moment, and scores "low_whistle" from the
group around 1 kHz, "high_whistle" from the group around 5 kHz and "background" as a fixed
level: a whistle well above the noise beats the background. The recordings are 22.05 kHz noise
with tone bursts standing in for calls, so the engine resamples them to the model's rate.
"""

from __future__ import annotations

import wave
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

AUDIO_MODEL_ID = "demo_whistles"
N_MELS = 32
RECORDING_RATE = 22050
LABELS = ["low_whistle", "high_whistle", "background"]
LEVEL_DB = -20.0  # a group this loud scores as much as the background
GAIN = 1.0

MANIFEST = f"""[model]
id = "{AUDIO_MODEL_ID}"
format = "onnx"
file = "model.onnx"
version = "1"
description = "Demo audio classifier: low and high whistles over background noise"

[preprocessing]
method = "mel_spectrogram"
sample_rate = 16000
n_fft = 512
hop_length = 160
n_mels = {N_MELS}
fmin = 0.0
fmax = 8000.0
top_db = 80.0
window = "hann_symmetric"
mel_scale = "slaney"
filter_norm = "slaney"

[inference]
strategy = "sliding_window"
segment_duration_s = 1.0
segment_stride_s = 0.5

[postprocessing]
method = "softmax"

[labels]
file = "labels.txt"
format = "one_per_line"
"""


def _const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def _graph() -> onnx.GraphProto:
    x = helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["n", 1, N_MELS, "t"])
    y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 3])
    node = helper.make_node
    nodes = [
        node("Reshape", ["mel", "groups"], ["grouped"]),           # [n, 4, 8, t]
        node("ReduceMean", ["grouped"], ["group_db"], axes=[2], keepdims=0),
        node("ReduceMax", ["group_db"], ["loudest"], axes=[2], keepdims=0),  # [n, 4]
        node("Gather", ["loudest", "whistle_groups"], ["whistles"], axis=1),  # groups 1 and 3
        node("Sub", ["whistles", "level"], ["above"]),
        node("Mul", ["above", "gain"], ["whistle_logits"]),
        node("Slice", ["whistle_logits", "zero", "one", "one"], ["first"]),
        node("Mul", ["first", "nothing"], ["background"]),
        node("Concat", ["whistle_logits", "background"], ["logits"], axis=1),
    ]
    inits = [_const("groups", [0, 4, N_MELS // 4, -1], np.int64), _const("whistle_groups", [1, 3], np.int64),
             _const("level", LEVEL_DB), _const("gain", GAIN), _const("nothing", 0.0),
             _const("zero", [0], np.int64), _const("one", [1], np.int64)]
    return helper.make_graph(nodes, "demo_whistles", [x], [y], inits)


def write_demo_audio_model_dir(models: Path) -> Path:
    directory = models / AUDIO_MODEL_ID
    directory.mkdir(parents=True, exist_ok=True)
    model = helper.make_model(_graph(), opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(directory / "model.onnx"))
    (directory / "labels.txt").write_text("\n".join(LABELS) + "\n")
    (directory / "manifest.toml").write_text(MANIFEST)
    return directory


def _recording(seconds: float, bursts, seed: int) -> np.ndarray:
    """Noise with (start_s, end_s, hz) tone bursts, faded in and out over 20 ms."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RECORDING_RATE)) / RECORDING_RATE
    x = 0.02 * rng.standard_normal(t.size)
    for start, end, hz in bursts:
        envelope = np.clip(np.minimum(t - start, end - t) / 0.02, 0.0, 1.0)
        x += 0.3 * envelope * np.sin(2 * np.pi * hz * t)
    return x


def write_sample_recordings(out: Path) -> list[Path]:
    out.mkdir(parents=True, exist_ok=True)
    scenes = {
        "dawn_chorus.wav": [(1.0, 1.5, 1000.0), (4.0, 4.4, 1100.0)],
        "high_calls.wav": [(2.0, 3.0, 5000.0)],
        "quiet_night.wav": [],
    }
    paths = []
    for seed, (name, bursts) in enumerate(scenes.items()):
        samples = _recording(6.0, bursts, seed)
        path = out / name
        with wave.open(str(path), "wb") as wav:
            wav.setnchannels(1)
            wav.setsampwidth(2)
            wav.setframerate(RECORDING_RATE)
            wav.writeframes((np.clip(samples, -1.0, 1.0) * 32767).astype("<i2").tobytes())
        paths.append(path)
    return paths
