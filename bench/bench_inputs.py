"""Inputs of the detection benchmark, written at run time: two yolo_e2e detectors and
camera-trap-like JPEGs; and the working directory every benchmark writes its inputs to."""

from __future__ import annotations

import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
import model_dirs  # noqa: E402
import onnx_models  # noqa: E402

INPUT_SIZE = 640
OVERHEAD_MODEL = "overhead_probe"
CONV_MODEL = "conv_detector"

# (output channels, stride) of the backbone: about 0.9 GMAC at 640 x 640.
_BACKBONE = [(16, 2), (32, 2), (32, 1), (64, 2), (64, 1), (128, 2)]
_CELL = int(np.prod([s for _, s in _BACKBONE]))  # one candidate row per cell of the last map
# Score logit gain and bias: about ten rows clear the 0.2 default threshold.
_SCORE_GAIN = 6.0
_SCORE_BIAS = -4.5


def run_in_workdir(workdir: Path | None, prefix: str, run) -> None:
    """Calls run(directory) on `workdir` (created if needed) when given, else on a temporary
    directory named with `prefix` and removed afterwards."""
    if workdir:
        workdir.mkdir(parents=True, exist_ok=True)
        run(workdir)
        return
    with tempfile.TemporaryDirectory(prefix=prefix) as scratch:
        run(Path(scratch))


def _conv(nodes, inits, rng, name, x, c_in, c_out, kernel, stride, bias=None, gain=None):
    fan_in = c_in * kernel * kernel
    w = rng.normal(0.0, np.sqrt(2.0 / fan_in), (c_out, c_in, kernel, kernel)).astype(np.float32)
    if gain is not None:
        w *= np.asarray(gain, np.float32).reshape(c_out, 1, 1, 1)
    b = np.zeros(c_out, np.float32) if bias is None else np.asarray(bias, np.float32)
    inits += [numpy_helper.from_array(w, f"{name}_w"), numpy_helper.from_array(b, f"{name}_b")]
    pad = kernel // 2
    nodes.append(helper.make_node("Conv", [x, f"{name}_w", f"{name}_b"], [name], kernel_shape=[kernel, kernel],
                                  strides=[stride, stride], pads=[pad] * 4))
    return name


def write_conv_detector(path: Path, seed: int = 0) -> None:
    """A few strided convolutions and a box head that answers to the image: rows are
    (x1, y1, x2, y2, score, class) per grid cell, in model-input pixels."""
    rng = np.random.default_rng(seed)
    nodes, inits = [], []
    x, c_in = "images", 3
    for i, (c_out, stride) in enumerate(_BACKBONE):
        conv = _conv(nodes, inits, rng, f"conv{i}", x, c_in, c_out, 3, stride)
        nodes.append(helper.make_node("Relu", [conv], [f"relu{i}"]))
        x, c_in = f"relu{i}", c_out
    # Head channels: score logit, box size logit, class logit.
    _conv(nodes, inits, rng, "head", x, c_in, 3, 1, 1, bias=[_SCORE_BIAS, 0.0, 0.0], gain=[_SCORE_GAIN, 1.0, 1.0])
    grid = INPUT_SIZE // _CELL
    rows = grid * grid
    centres = (np.arange(grid, dtype=np.float32) + 0.5) * _CELL
    cy, cx = np.meshgrid(centres, centres, indexing="ij")
    inits += [
        numpy_helper.from_array(np.array([1, 3, rows], np.int64), "flat_shape"),
        numpy_helper.from_array(cx.reshape(1, rows, 1), "cx"),
        numpy_helper.from_array(cy.reshape(1, rows, 1), "cy"),
        numpy_helper.from_array(np.array(12.0, np.float32), "min_half"),
        numpy_helper.from_array(np.array(60.0, np.float32), "half_range"),
        numpy_helper.from_array(np.array([1, 1, 1], np.int64), "split3"),
        numpy_helper.from_array(np.array(0.0, np.float32), "zero"),
    ]
    nodes += [
        helper.make_node("Reshape", ["head", "flat_shape"], ["flat"]),
        helper.make_node("Transpose", ["flat"], ["rows"], perm=[0, 2, 1]),
        helper.make_node("Split", ["rows", "split3"], ["score_logit", "size_logit", "class_logit"], axis=2),
        helper.make_node("Sigmoid", ["score_logit"], ["score"]),
        helper.make_node("Sigmoid", ["size_logit"], ["size_unit"]),
        helper.make_node("Mul", ["size_unit", "half_range"], ["half_extra"]),
        helper.make_node("Add", ["half_extra", "min_half"], ["half"]),
        helper.make_node("Sub", ["cx", "half"], ["x1"]),
        helper.make_node("Sub", ["cy", "half"], ["y1"]),
        helper.make_node("Add", ["cx", "half"], ["x2"]),
        helper.make_node("Add", ["cy", "half"], ["y2"]),
        helper.make_node("Greater", ["class_logit", "zero"], ["is_second"]),
        helper.make_node("Cast", ["is_second"], ["class_id"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["x1", "y1", "x2", "y2", "score", "class_id"], ["detections"], axis=2),
    ]
    graph = helper.make_graph(
        nodes, "conv_detector",
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT_SIZE, INPUT_SIZE])],
        [helper.make_tensor_value_info("detections", TensorProto.FLOAT, [1, rows, 6])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", onnx_models.OPSET)])
    model.ir_version = onnx_models.IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def write_model_dirs(root: Path) -> None:
    size = (INPUT_SIZE, INPUT_SIZE)
    fixed = np.array([[[100, 140, 300, 500, 0.9, 0], [320, 200, 420, 300, 0.6, 1], [0, 0, 20, 20, 0.05, 0]]],
                     dtype=np.float32)
    model_dirs.write_model_dir(root, OVERHEAD_MODEL, model_dirs.detector_tables(OVERHEAD_MODEL, size=size),
                               model_dirs.constant_model({"detections": fixed}, input_shape=(1, 3, *size)))
    model_dirs.write_model_dir(root, CONV_MODEL, model_dirs.detector_tables(CONV_MODEL, size=size),
                               write_conv_detector)


def write_camera_trap_jpeg(path: Path, width: int, height: int, seed: int = 0) -> None:
    """Sky over foliage with a dark animal-like shape and sensor grain: enough texture
    that decoding costs what a real photo costs."""
    rng = np.random.default_rng(seed)
    coarse = Image.fromarray(rng.integers(0, 256, (height // 64 + 2, width // 64 + 2, 3), dtype=np.uint8))
    texture = np.asarray(coarse.resize((width, height), Image.BICUBIC), dtype=np.float32)
    rows = np.linspace(0.0, 1.0, height, dtype=np.float32)[:, None]
    sky = np.array([150, 180, 215], np.float32)
    ground = np.array([70, 95, 45], np.float32)
    horizon = (rows > 0.35).astype(np.float32)[..., None]
    base = sky * (1.0 - horizon) + ground * horizon
    img = base + (texture - 128.0) * (0.15 + 0.45 * horizon)
    yy, xx = np.ogrid[:height, :width]
    body = ((xx - 0.55 * width) / (0.12 * width)) ** 2 + ((yy - 0.62 * height) / (0.08 * height)) ** 2 < 1.0
    img[body] = img[body] * 0.35 + np.array([60, 40, 25], np.float32) * 0.65
    img += rng.normal(0.0, 6.0, (height, width, 1)).astype(np.float32)
    Image.fromarray(np.clip(img, 0, 255).astype(np.uint8)).save(path, quality=90)
