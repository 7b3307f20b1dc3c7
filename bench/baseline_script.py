"""The detection script a user writes today: onnxruntime's InferenceSession, Pillow
decoding, a NumPy letterbox and a NumPy decoder for yolo_e2e rows.

It does the engine's work, no less: full-size decode (no JPEG draft mode), the same
bilinear resample of the full image, 114/255 padding, unit scaling, NCHW, and the
same row decoding (threshold, letterbox mapping, padding-only rows dropped, sorted
by score). yolo_e2e rows come suppressed by the model, so neither side runs NMS.
"""

from __future__ import annotations

import os

import numpy as np
import onnxruntime as ort
from PIL import Image

PAD_VALUE = np.float32(114.0 / 255.0)


def engine_like_threads() -> int:
    """The engine's intra-op thread count: half the CPUs the process may use, at most 8, or the override."""
    cpus = len(os.sched_getaffinity(0)) or 1
    override = os.environ.get("ZEMBREL_ENGINE_INTRA_THREADS", "").strip()
    if override.isdigit():
        return cpus if int(override) == 0 else int(override)
    return min(cpus - cpus // 2, 8)


def make_session(model_path: str) -> ort.InferenceSession:
    """A session configured as the engine configures its own."""
    options = ort.SessionOptions()
    options.intra_op_num_threads = engine_like_threads()
    options.inter_op_num_threads = 1
    options.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
    options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
    options.enable_cpu_mem_arena = False
    return ort.InferenceSession(model_path, options, providers=["CPUExecutionProvider"])


def letterbox(image: Image.Image, size: int) -> tuple[np.ndarray, float, int, int]:
    width, height = image.size
    scale = min(size / width, size / height)
    new_w = min(max(int(width * scale + 0.5), 1), size)
    new_h = min(max(int(height * scale + 0.5), 1), size)
    resized = image.resize((new_w, new_h), Image.BILINEAR)
    pad_x, pad_y = (size - new_w) // 2, (size - new_h) // 2
    canvas = np.full((size, size, 3), PAD_VALUE, dtype=np.float32)
    canvas[pad_y:pad_y + new_h, pad_x:pad_x + new_w] = np.asarray(resized, dtype=np.float32) / np.float32(255.0)
    tensor = np.ascontiguousarray(canvas.transpose(2, 0, 1)[None])
    return tensor, scale, pad_x, pad_y


def decode_rows(rows: np.ndarray, width: int, height: int, scale: float, pad_x: int, pad_y: int,
                threshold: float, size: int) -> list[dict]:
    rows = rows[rows[:, 4] >= threshold]
    boxes = rows[:, :4]
    clamped = np.clip(boxes, 0.0, size)
    # Rows lying wholly in the padding are dropped.
    inside = ((np.maximum(clamped[:, 0], pad_x) < np.minimum(clamped[:, 2], pad_x + scale * width))
              & (np.maximum(clamped[:, 1], pad_y) < np.minimum(clamped[:, 3], pad_y + scale * height)))
    rows, boxes = rows[inside], boxes[inside]
    source = (boxes - np.array([pad_x, pad_y, pad_x, pad_y], np.float32)) / np.float32(scale)
    normalised = np.clip(source / np.array([width, height, width, height], np.float32), 0.0, 1.0)
    order = np.argsort(-rows[:, 4], kind="stable")
    return [{"label_id": int(rows[i, 5]), "confidence": float(rows[i, 4]), "bbox": normalised[i].tolist()}
            for i in order]


def preprocess(path: str, size: int) -> tuple[np.ndarray, tuple[int, int, float, int, int]]:
    with Image.open(path) as image:
        rgb = image.convert("RGB")
    tensor, scale, pad_x, pad_y = letterbox(rgb, size)
    return tensor, (rgb.width, rgb.height, scale, pad_x, pad_y)


def detect(session: ort.InferenceSession, path: str, size: int, threshold: float = 0.2) -> list[dict]:
    tensor, (width, height, scale, pad_x, pad_y) = preprocess(path, size)
    (output,) = session.run(None, {session.get_inputs()[0].name: tensor})
    return decode_rows(output[0], width, height, scale, pad_x, pad_y, threshold, size)
