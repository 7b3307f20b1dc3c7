"""A tiny demo detector: it boxes the brown, animal-coloured part of an image.

The graph averages 16 x 16 cells of the letterboxed input, keeps the cells whose red
exceeds both green and blue by a margin, and returns one yolo_e2e row [1, 1, 6]: the
box around those cells, a score that grows with how brown the brownest cell is, and
class 0 ("animal"). Foliage, sky, grey padding and infrared night shots have no such
cells and score near zero.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

MODEL_ID = "demo_detector"
INPUT_SIZE = 320
CELL = 16
BROWN_MARGIN = 0.04  # red above max(green, blue), in unit-scaled values
SCORE_GAIN = 40.0

MANIFEST = f"""[model]
id = "{MODEL_ID}"
format = "onnx"
file = "model.onnx"
version = "1"
description = "Demo detector: boxes brown, animal-coloured regions"

[preprocessing]
method = "letterbox"
input_size = [{INPUT_SIZE}, {INPUT_SIZE}]
layout = "nchw"
normalization = "unit"

[inference]
strategy = "single"

[postprocessing]
method = "yolo_e2e"

[labels]
file = "labels.txt"
format = "one_per_line"
"""


def _const(name: str, value) -> onnx.TensorProto:
    return numpy_helper.from_array(np.asarray(value, dtype=np.float32), name)


def _graph() -> onnx.GraphProto:
    cells = INPUT_SIZE // CELL
    node = helper.make_node
    nodes = [
        node("AveragePool", ["images"], ["cells"], kernel_shape=[CELL, CELL], strides=[CELL, CELL]),
        node("Split", ["cells"], ["r", "g", "b"], axis=1),
        node("Max", ["g", "b"], ["gb"]),
        node("Sub", ["r", "gb"], ["brown"]),  # [1, 1, cells, cells]
        node("Greater", ["brown", "margin"], ["is_brown"]),
        node("Cast", ["is_brown"], ["mask"], to=TensorProto.FLOAT),
        node("ReduceMax", ["mask"], ["found"], keepdims=0),
        node("ReduceMax", ["mask"], ["col_hit"], axes=[0, 1, 2], keepdims=0),
        node("ReduceMax", ["mask"], ["row_hit"], axes=[0, 1, 3], keepdims=0),
        node("ReduceMax", ["brown"], ["brownest"], keepdims=0),
        node("Sub", ["brownest", "margin"], ["excess"]),
        node("Mul", ["excess", "gain"], ["logit"]),
        node("Sigmoid", ["logit"], ["score"]),
        node("Sub", ["one", "found"], ["not_found"]),
        node("Mul", ["not_found", "n_cells"], ["fallback_end"]),
    ]
    # Extent of the hit cells along one axis; the whole image when nothing was found,
    # so the box is never empty (its score is then near zero).
    for axis, hit in (("x", "col_hit"), ("y", "row_hit")):
        nodes += [
            node("Mul", [hit, "index"], [f"{axis}_idx"]),
            node("Sub", ["one", hit], [f"{axis}_miss"]),
            node("Mul", [f"{axis}_miss", "n_cells"], [f"{axis}_far"]),
            node("Add", [f"{axis}_idx", f"{axis}_far"], [f"{axis}_lo_all"]),
            node("ReduceMin", [f"{axis}_lo_all"], [f"{axis}_lo_cell"], keepdims=0),
            node("Mul", [f"{axis}_lo_cell", "found"], [f"{axis}_lo"]),
            node("Add", ["index", "one"], [f"{axis}_next"]),
            node("Mul", [hit, f"{axis}_next"], [f"{axis}_hi_all"]),
            node("ReduceMax", [f"{axis}_hi_all"], [f"{axis}_hi_cell"], keepdims=0),
            node("Add", [f"{axis}_hi_cell", "fallback_end"], [f"{axis}_hi"]),
        ]
    row = ["x_lo", "y_lo", "x_hi", "y_hi"]
    nodes += [node("Mul", [name, "cell_px"], [f"{name}_px"]) for name in row]
    columns = [f"{name}_px" for name in row] + ["score", "class_id"]
    nodes += [node("Unsqueeze", [name, "axis0"], [f"{name}_1"]) for name in columns]
    nodes += [
        node("Concat", [f"{name}_1" for name in columns], ["flat"], axis=0),
        node("Reshape", ["flat", "row_shape"], ["detections"]),
    ]
    inits = [
        _const("margin", BROWN_MARGIN), _const("gain", SCORE_GAIN), _const("one", 1.0),
        _const("n_cells", float(cells)), _const("cell_px", float(CELL)), _const("class_id", 0.0),
        _const("index", np.arange(cells)),
        numpy_helper.from_array(np.array([0], np.int64), "axis0"),
        numpy_helper.from_array(np.array([1, 1, 6], np.int64), "row_shape"),
    ]
    return helper.make_graph(
        nodes, MODEL_ID,
        [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, INPUT_SIZE, INPUT_SIZE])],
        [helper.make_tensor_value_info("detections", TensorProto.FLOAT, [1, 1, 6])],
        inits,
    )


def write_demo_model_dir(models_root: Path) -> Path:
    """Writes <models_root>/demo_detector with its manifest, model and labels."""
    directory = models_root / MODEL_ID
    directory.mkdir(parents=True, exist_ok=True)
    model = helper.make_model(_graph(), opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model, full_check=True)
    onnx.save(model, str(directory / "model.onnx"))
    (directory / "labels.txt").write_text("animal\n")
    (directory / "manifest.toml").write_text(MANIFEST)
    return directory
