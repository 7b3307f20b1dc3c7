"""Audio frame ensemble directories for tests, the demo and the benchmark: "ensemble.toml" beside
its labels, window and filterbank files (raw little-endian float32) and generated member models."""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Sequence

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import onnx_models
from model_dirs import sha256_of, toml_body

# 8 kHz, 100 spectrogram columns per one-second window, 10 frames per window at 10 Hz.
FRONTEND: dict[str, Any] = {
    "sample_rate": 8000,
    "n_fft": 256,
    "win_length": 200,
    "hop_length": 80,
    "filter_rows": 16,
    "filter_columns": 129,
    "chunk_samples": 16000,
    "chunk_columns": 200,
    "window_duration_s": 1.0,
    "window_columns": 100,
    "min_coverage_columns": 50,
    "audio_power": 1.0,
    "channel_selection": "average",
    "channel_check_seconds": 1.0,
    "short_window": "stop",
}
FRAME_RATE_HZ = 10.0
FRAMES = 10
LABELS = ["owl", "wren", "frog"]


def frame_means_model(path, frames=FRAMES, weights=(1.0, 0.5, 0.25), rows=16, columns=100,
                      input_name="spec", output_name="frames", input_dims=None, output_dims=None,
                      extra=None, bands="ReduceMean") -> str:
    """frames[n, f, c] = weights[c] x mean of the window's columns f*k .. f*k+k-1 (k = columns / frames)
    over all rows (`bands` "ReduceMax": of each column's loudest row): a frame map in [0, 1] that
    follows the spectrogram.

    `extra`: "nan" makes every value NaN, "short" drops the last frame (of a frame count known only
    at run time), "int64" casts the output."""
    k = columns // frames
    x = helper.make_tensor_value_info(input_name, TensorProto.FLOAT, list(input_dims or ["n", 1, rows, columns]))
    inits = [
        numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "rows_axes"),
        numpy_helper.from_array(np.array([0, -1 if extra == "short" else frames, k], dtype=np.int64), "by_frame"),
        numpy_helper.from_array(np.array([2], dtype=np.int64), "frame_axis"),
        numpy_helper.from_array(np.asarray(weights, dtype=np.float32).reshape(1, 1, -1), "weights"),
    ]
    nodes = [
        helper.make_node(bands, [input_name, "rows_axes"], ["columns"], keepdims=0),
        helper.make_node("Reshape", ["columns", "by_frame"], ["framed"]),
        helper.make_node("ReduceMean", ["framed", "frame_axis"], ["frame_means"], keepdims=1),
        helper.make_node("Mul", ["frame_means", "weights"], ["scores"]),
    ]
    out_type = TensorProto.FLOAT
    if extra == "nan":
        inits.append(numpy_helper.from_array(np.array(-1.0, dtype=np.float32), "minus_one"))
        nodes += [helper.make_node("Sub", ["scores", "minus_one"], ["shifted"]),
                  helper.make_node("Mul", ["shifted", "minus_one"], ["negative"]),
                  helper.make_node("Sqrt", ["negative"], ["last"])]
    elif extra == "short":
        inits += [numpy_helper.from_array(np.array([0], dtype=np.int64), "s0"),
                  numpy_helper.from_array(np.array([-1], dtype=np.int64), "s1"),
                  numpy_helper.from_array(np.array([1], dtype=np.int64), "s_axis")]
        nodes.append(helper.make_node("Slice", ["scores", "s0", "s1", "s_axis"], ["last"]))
    elif extra == "int64":
        out_type = TensorProto.INT64
        nodes.append(helper.make_node("Cast", ["scores"], ["last"], to=TensorProto.INT64))
    else:
        nodes.append(helper.make_node("Identity", ["scores"], ["last"]))
    nodes.append(helper.make_node("Identity", ["last"], [output_name]))
    dims = list(output_dims or ["n", frames, len(weights)])
    y = helper.make_tensor_value_info(output_name, out_type, dims)
    model = helper.make_model(helper.make_graph(nodes, "frame_means", [x], [y], inits),
                              opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = onnx_models.IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, os.fspath(path))
    return os.fspath(path)


def hann(length: int) -> np.ndarray:
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(length) / length)).astype(np.float32)


def band_filterbank(rows: int, columns: int) -> np.ndarray:
    """Triangular bands spread over the bins, zero outside each band."""
    bank = np.zeros((rows, columns), dtype=np.float32)
    edges = np.linspace(1, columns - 1, rows + 2)
    for r in range(rows):
        lo, mid, hi = edges[r], edges[r + 1], edges[r + 2]
        for k in range(columns):
            if lo < k < hi:
                bank[r, k] = (k - lo) / (mid - lo) if k <= mid else (hi - k) / (hi - mid)
    return bank


def _table(name: str, keys: dict[str, Any]) -> str:
    return f"[{name}]\n" + toml_body(keys) + "\n"


def write_frontend_assets(directory: Path, prefix: str, frontend: dict[str, Any]) -> dict[str, Any]:
    """The window and filterbank files of one front end; returns its complete table."""
    window = hann(frontend["win_length"])
    bank = band_filterbank(frontend["filter_rows"], frontend["filter_columns"])
    (directory / f"{prefix}window.f32").write_bytes(window.astype("<f4").tobytes())
    (directory / f"{prefix}filterbank.f32").write_bytes(bank.astype("<f4").tobytes())
    return {**frontend,
            "window_file": f"{prefix}window.f32", "window_sha256": sha256_of(directory / f"{prefix}window.f32"),
            "filterbank_file": f"{prefix}filterbank.f32",
            "filterbank_sha256": sha256_of(directory / f"{prefix}filterbank.f32")}


def _model_keys(directory: Path, spec: dict[str, Any], default_writer: Callable[[Path], Any]) -> dict[str, Any]:
    file = spec.get("file", f"{spec['id']}.onnx")
    (spec.get("writer") or default_writer)(directory / file)
    return {"id": spec["id"], "file": file, "sha256": sha256_of(directory / file),
            "size_bytes": (directory / file).stat().st_size,
            "input_name": spec.get("input_name", "spec"), "output_name": spec.get("output_name", "frames")}


def write_ensemble_dir(root: str | os.PathLike, name: str, members: Sequence[dict[str, Any]] | None = None,
                       auxiliary: dict[str, Any] | None = None, ensemble: dict[str, Any] | None = None,
                       frontend: dict[str, Any] | None = None, labels: Sequence[str] = LABELS,
                       extra: str = "") -> Path:
    """<root>/<name>/ensemble.toml with everything it names. A member is {"id", "weights", "offset_s",
    "lead_window", "writer"}; the auxiliary adds {"labels", "merge"} and gets its own front end."""
    directory = Path(root) / name
    directory.mkdir(parents=True, exist_ok=True)
    (directory / "labels.txt").write_text("\n".join(labels) + "\n")
    header = {"id": name, "kind": "audio_frame_ensemble", "version": "1.0", "description": "test ensemble",
              "frame_rate_hz": FRAME_RATE_HZ, "frames_per_window": FRAMES, "class_count": len(labels),
              "confidence_threshold": 0.0, "max_classes": len(labels), "inference_batch_size": 4,
              "combine": "mean", "labels_file": "labels.txt", "labels_sha256": sha256_of(directory / "labels.txt")}
    header.update(ensemble or {})
    text = _table("ensemble", header)
    text += _table("frontend", write_frontend_assets(directory, "", {**FRONTEND, **(frontend or {})}))
    for spec in members or [{"id": "m1"}, {"id": "m2", "weights": (0.2, 0.9, 0.4)}]:
        weights = spec.get("weights", (1.0, 0.5, 0.25))
        keys = _model_keys(directory, spec, lambda path, w=weights: frame_means_model(path, weights=w))
        keys.update({"offset_s": spec.get("offset_s", 0.0), "lead_window": spec.get("lead_window", False)})
        text += "[[member]]\n" + toml_body(keys) + "\n"
    if auxiliary is not None:
        text += _auxiliary_tables(directory, auxiliary)
    (directory / "ensemble.toml").write_text(text + extra)
    return directory


def _auxiliary_tables(directory: Path, spec: dict[str, Any]) -> str:
    aux_labels = spec.get("labels", ["call"])
    (directory / "aux_labels.txt").write_text("\n".join(aux_labels) + "\n")
    weights = spec.get("weights", (1.0,) * len(aux_labels))
    keys = _model_keys(directory, {"id": "aux", **spec}, lambda path: frame_means_model(path, weights=weights))
    keys.update({"labels_file": "aux_labels.txt", "labels_sha256": sha256_of(directory / "aux_labels.txt"),
                 "class_count": len(aux_labels), "frames_per_window": FRAMES, "frame_rate_hz": FRAME_RATE_HZ,
                 "offset_s": spec.get("offset_s", 0.0), "lead_window": spec.get("lead_window", False),
                 "operation": "max", "merge": [{"from": f, "to": t} for f, t in spec.get("merge", [("call", "frog")])]})
    frontend = write_frontend_assets(directory, "aux_", {**FRONTEND, **spec.get("frontend", {})})
    return _table("auxiliary", keys) + _table("auxiliary.frontend", frontend)


def write_wav(path: str | os.PathLike, channels: Sequence[np.ndarray], sample_rate: int = 8000) -> Path:
    """16-bit PCM, channels interleaved; samples in [-1, 1]."""
    import wave

    data = np.stack([np.asarray(c, dtype=np.float64) for c in channels], axis=1)
    pcm = np.clip(np.round(data * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(os.fspath(path), "wb") as out:
        out.setnchannels(len(channels))
        out.setsampwidth(2)
        out.setframerate(sample_rate)
        out.writeframes(pcm.tobytes())
    return Path(path)


def sparse_wav(path: str | os.PathLike, seconds: float, sample_rate: int, head: np.ndarray | None = None) -> str:
    """A 16-bit mono WAV of `seconds`: `head` (samples in [-1, 1]) if given, then silence that is
    a hole in the file, so that a recording of hours takes almost nothing on disk or to write."""
    import struct

    pcm = b"" if head is None else np.clip(np.round(np.asarray(head) * 32767.0), -32768, 32767).astype("<i2").tobytes()
    data_bytes = int(seconds * sample_rate) * 2
    fmt = struct.pack("<HHIIHH", 1, 1, sample_rate, sample_rate * 2, 2, 16)
    header = (b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " + struct.pack("<I", 16) + fmt + b"data"
              + struct.pack("<I", data_bytes))
    with open(path, "wb") as out:
        out.write(header + pcm[:data_bytes])
        out.truncate(len(header) + data_bytes)
    return os.fspath(path)


def chirp(seconds: float, sample_rate: int = 8000, seed: int = 0) -> np.ndarray:
    """A rising tone with a little noise: a spectrogram that changes from window to window."""
    t = np.arange(int(seconds * sample_rate)) / sample_rate
    rng = np.random.default_rng(seed)
    tone = 0.5 * np.sin(2 * np.pi * (200 + 300 * t) * t)
    return (tone + 0.05 * rng.standard_normal(t.size)) * (0.6 + 0.4 * np.sin(2 * np.pi * 0.3 * t))
