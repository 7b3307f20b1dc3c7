"""Small ONNX models for tests, written with onnx.helper (opset 17)."""

from __future__ import annotations

import os
from typing import Mapping, Sequence

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

_DTYPES = {
    np.dtype(np.float32): TensorProto.FLOAT,
    np.dtype(np.float16): TensorProto.FLOAT16,
    np.dtype(np.int64): TensorProto.INT64,
    np.dtype(np.int32): TensorProto.INT32,
}


def _save(graph: onnx.GraphProto, path: str | os.PathLike) -> str:
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    os.makedirs(os.path.dirname(os.fspath(path)) or ".", exist_ok=True)
    onnx.save(model, os.fspath(path))
    return os.fspath(path)


def add_constant(path, shape: Sequence[int | str | None] = (1, 3), value: float = 1.0) -> str:
    """y = x + value over float32 tensors of `shape` (names or None for dynamic dims)."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, list(shape))
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, list(shape))
    c = numpy_helper.from_array(np.array(value, dtype=np.float32), "c")
    node = helper.make_node("Add", ["x", "c"], ["y"])
    return _save(helper.make_graph([node], "add_constant", [x], [y], [c]), path)


def constant_outputs(
    path,
    outputs: Mapping[str, np.ndarray],
    input_shape: Sequence[int | str | None] = (1, 3, 8, 8),
    input_name: str = "images",
    output_shapes: Mapping[str, Sequence[int | str | None]] | None = None,
) -> str:
    """A model whose outputs are fixed arrays, whatever its float input.

    The input is consumed (ReduceSum times zero is added) so ORT keeps it.
    `output_shapes` overrides the declared output shapes (for dynamic dims).
    """
    x = helper.make_tensor_value_info(input_name, TensorProto.FLOAT, list(input_shape))
    nodes, inits, outs = [], [], []
    nodes.append(helper.make_node("ReduceSum", [input_name], ["sum"], keepdims=0))
    inits.append(numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"))
    nodes.append(helper.make_node("Mul", ["sum", "zero"], ["nothing"]))
    for name, value in outputs.items():
        value = np.asarray(value)
        const = f"{name}_const"
        inits.append(numpy_helper.from_array(value, const))
        if value.dtype == np.float32:
            nodes.append(helper.make_node("Add", [const, "nothing"], [name]))
        else:
            cast = f"{name}_nothing"
            nodes.append(helper.make_node("Cast", ["nothing"], [cast], to=_DTYPES[value.dtype]))
            nodes.append(helper.make_node("Add", [const, cast], [name]))
        shape = list(output_shapes[name]) if output_shapes and name in output_shapes else list(value.shape)
        outs.append(helper.make_tensor_value_info(name, _DTYPES[value.dtype], shape))
    return _save(helper.make_graph(nodes, "constant_outputs", [x], outs, inits), path)


def mean_over_rows(path, input_shape=(1, 3, "h", "w"), output_shape=(1, "d")) -> str:
    """y[b, w] = mean of x[b, :, :, w]: an output whose last dimension follows the input's width."""
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, list(input_shape))
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, list(output_shape))
    axes = numpy_helper.from_array(np.array([1, 2], dtype=np.int64), "axes")
    node = helper.make_node("ReduceMean", ["images", "axes"], ["embedding"], keepdims=0)
    model = helper.make_model(
        helper.make_graph([node], "mean_over_rows", [x], [y], [axes]),
        opset_imports=[helper.make_opsetid("", 18)],
    )
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, os.fspath(path))
    return os.fspath(path)


def channel_means(path, input_shape=("n", 3, 8, 8), scale: float = 10.0) -> str:
    """y[n, c] = scale * mean of x[n, c, :, :]: logits that follow the image's colour, one row per batch item."""
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, list(input_shape))
    y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, [input_shape[0], 3])
    k = numpy_helper.from_array(np.array(scale, dtype=np.float32), "scale")
    nodes = [
        helper.make_node("ReduceMean", ["images"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("Mul", ["means", "scale"], ["logits"]),
    ]
    return _save(helper.make_graph(nodes, "channel_means", [x], [y], [k]), path)


def no_inputs(path, value: np.ndarray) -> str:
    """A model without inputs whose one output is `value`."""
    y = helper.make_tensor_value_info("out", TensorProto.FLOAT, list(value.shape))
    node = helper.make_node("Constant", [], ["out"], value=numpy_helper.from_array(value.astype(np.float32)))
    return _save(helper.make_graph([node], "no_inputs", [], [y]), path)


def conv_classifier(path, size: int, channels: int = 16, classes: int = 3, seed: int = 7) -> str:
    """Conv 3x3 with `channels` outputs, ReLU, global mean, linear, over ["n", 3, size, size]: a
    classifier with a dynamic batch whose activations grow with the batch."""
    rng = np.random.default_rng(seed)
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, ["n", 3, size, size])
    y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", classes])
    inits = [
        numpy_helper.from_array(rng.normal(0, 0.2, (channels, 3, 3, 3)).astype(np.float32), "w"),
        numpy_helper.from_array(rng.normal(0, 0.1, channels).astype(np.float32), "b"),
        numpy_helper.from_array(rng.normal(0, 2.0, (channels, classes)).astype(np.float32), "fc"),
    ]
    nodes = [
        helper.make_node("Conv", ["images", "w", "b"], ["conv"], pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["conv"], ["relu"]),
        helper.make_node("ReduceMean", ["relu"], ["pooled"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["pooled", "fc"], ["logits"]),
    ]
    return _save(helper.make_graph(nodes, "conv_classifier", [x], [y], inits), path)
