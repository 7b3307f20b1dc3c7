"""Model directories for tests: a manifest.toml beside a generated ONNX model."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path
from typing import Any, Callable, Mapping

import numpy as np

import onnx_models


def _toml_value(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"no TOML form for {value!r}")


def toml_text(tables: Mapping[str, Mapping[str, Any]]) -> str:
    """Tables given as {"model": {...}, "inference.trt": {...}} in order."""
    lines = []
    for name, keys in tables.items():
        lines.append(f"[{name}]")
        lines.extend(f"{key} = {_toml_value(value)}" for key, value in keys.items())
        lines.append("")
    return "\n".join(lines)


def detector_tables(model_id: str, method: str = "yolo_e2e", size=(64, 64), **post) -> dict:
    return {
        "model": {"id": model_id, "format": "onnx", "file": "model.onnx"},
        "preprocessing": {"method": "letterbox", "input_size": list(size), "layout": "nchw", "normalization": "unit"},
        "inference": {"strategy": "single"},
        "postprocessing": {"method": method, **post},
    }


def classifier_tables(model_id: str, labels=("cat", "dog"), size=(32, 32), method: str = "softmax") -> dict:
    return {
        "model": {"id": model_id, "format": "onnx", "file": "model.onnx"},
        "preprocessing": {"method": "resize", "input_size": list(size), "layout": "nchw", "normalization": "unit"},
        "inference": {"strategy": "single"},
        "postprocessing": {"method": method},
        "labels": {"file": "labels.txt", "format": "one_per_line"},
    }


def write_model_dir(
    root: str | os.PathLike,
    name: str,
    tables: Mapping[str, Mapping[str, Any]],
    write_model: Callable[[Path], Any] | None = None,
    labels: list[str] | None = None,
) -> Path:
    """Writes <root>/<name>/manifest.toml, the model (via `write_model(path)`) and labels."""
    directory = Path(root) / name
    directory.mkdir(parents=True, exist_ok=True)
    model_file = tables["model"].get("file", "model.onnx")
    if write_model is not None:
        write_model(directory / model_file)
    labels_table = tables.get("labels")
    if labels_table is not None and labels is not None:
        (directory / labels_table["file"]).write_text("\n".join(labels) + "\n")
    (directory / "manifest.toml").write_text(toml_text(tables))
    return directory


def constant_model(outputs: Mapping[str, np.ndarray], input_shape=(1, 3, 64, 64), **kw):
    """A writer for write_model_dir: a model with fixed outputs."""
    return lambda path: onnx_models.constant_outputs(path, outputs, input_shape=input_shape, **kw)


def sha256_of(path: str | os.PathLike) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


def write_classifier_dir(root, name, write_model, labels=("red", "green", "blue"), method="softmax", size=(8, 8),
                         **post) -> Path:
    """An image classifier directory (resize preprocessing); `post` adds postprocessing keys (sigmoid needs
    confidence_threshold)."""
    tables = classifier_tables(name, size=size, method=method)
    tables["postprocessing"].update(post)
    return write_model_dir(root, name, tables, write_model, labels=list(labels))


def write_box_detector_dir(root, name, rows, labels=("deer", "Person"), size=(64, 64), subtype=None) -> Path:
    """A detector whose rtdetr_topk rows (cx, cy, w, h, score, class; normalised to the whole image) are fixed,
    whatever the image: exact boxes and confidences for any image size."""
    tables = detector_tables(name, "rtdetr_topk", size=size)
    tables["preprocessing"]["method"] = "resize"
    tables["labels"] = {"file": "labels.txt", "format": "one_per_line"}
    if subtype is not None:
        tables["model"]["subtype"] = subtype
    out = np.asarray([rows], dtype=np.float32).reshape(1, -1, 6)
    return write_model_dir(root, name, tables, constant_model({"out": out}, (1, 3, *size)), labels=list(labels))
