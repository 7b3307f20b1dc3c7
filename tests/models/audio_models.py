"""Small audio models and their model directories, written with onnx.helper."""

from __future__ import annotations

import copy
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import onnx_models
from model_dirs import write_model_dir

MEL = {"method": "mel_spectrogram", "sample_rate": 16000, "n_fft": 512, "hop_length": 160, "n_mels": 32,
       "fmin": 0.0, "fmax": 8000.0, "top_db": 80.0, "window": "hann_symmetric", "mel_scale": "slaney",
       "filter_norm": "slaney"}


def _const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


def _mel_window_logit(path, name, n_mels, reduce, steps, **constants):
    """logit[n]: one reduction over window n's log-mel values, then each (operator, constant) of `steps`."""
    x = helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["n", 1, n_mels, "t"])
    y = helper.make_tensor_value_info("logit", TensorProto.FLOAT, ["n"])
    names = ["mel"] + [f"step{i}" for i in range(len(steps))] + ["logit"]
    nodes = [helper.make_node(reduce, ["mel"], [names[1]], axes=[1, 2, 3], keepdims=0)]
    nodes += [helper.make_node(op, [names[i + 1], constant], [names[i + 2]]) for i, (op, constant) in enumerate(steps)]
    return onnx_models._save(helper.make_graph(nodes, name, [x], [y], [_const(k, v) for k, v in constants.items()]),
                             path)


def mel_peak_sigmoid(path, n_mels=32, floor_db=-25.0, gain=0.5):
    """logit[n] = gain * (loudest dB of window n - floor_db): loud windows score high, silence low."""
    return _mel_window_logit(path, "mel_peak_sigmoid", n_mels, "ReduceMax", [("Sub", "floor"), ("Mul", "gain")],
                             floor=floor_db, gain=gain)


def mel_mean_logit(path, n_mels=32, gain=1.0, bias=0.0):
    """logit[n] = gain * mean dB of window n + bias: with gain 0 one fixed score everywhere."""
    return _mel_window_logit(path, "mel_mean_logit", n_mels, "ReduceMean", [("Mul", "gain"), ("Add", "bias")],
                             gain=gain, bias=bias)


def mel_band_softmax(path, n_mels=32, classes=4, gain=1.0):
    """logits[n, c] = gain * mean dB of the c-th group of n_mels / classes bands (lowest first)."""
    x = helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["n", 1, n_mels, "t"])
    y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", classes])
    nodes = [
        helper.make_node("Reshape", ["mel", "groups"], ["grouped"]),
        helper.make_node("ReduceMean", ["grouped"], ["means"], axes=[2, 3], keepdims=0),
        helper.make_node("Mul", ["means", "gain"], ["logits"]),
    ]
    inits = [_const("groups", [0, classes, n_mels // classes, -1], np.int64), _const("gain", gain)]
    return onnx_models._save(helper.make_graph(nodes, "mel_band_softmax", [x], [y], inits), path)


def raw_energy(path, window, frames=None, activation="logits", gain=1000.0, level=0.01, extra_outputs=()):
    """Per window (or per frame of it) the mean square e of the samples; two classes,
    "loud" = gain * (e - level) and "quiet" = its negative, as logits or ("probabilities")
    through a sigmoid. Output [n, 2], or [n, frames, 2] with `frames`. `extra_outputs` names
    further constant outputs placed before it ("label" names the real one)."""
    x = helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["n", window])
    split = frames or 1
    nodes = [
        helper.make_node("Reshape", ["audio", "framed_shape"], ["framed"]),
        helper.make_node("Mul", ["framed", "framed"], ["squares"]),
        helper.make_node("ReduceMean", ["squares"], ["energy"], axes=[2], keepdims=1),
        helper.make_node("Sub", ["energy", "level"], ["excess"]),
        helper.make_node("Mul", ["excess", "gain"], ["loud"]),
        helper.make_node("Neg", ["loud"], ["quiet"]),
        helper.make_node("Concat", ["loud", "quiet"], ["scores"], axis=2),
    ]
    inits = [_const("framed_shape", [0, split, window // split], np.int64), _const("level", level),
             _const("gain", gain)]
    last = "scores"
    if activation == "probabilities":
        nodes.append(helper.make_node("Sigmoid", [last], ["probs"]))
        last = "probs"
    name = "label" if extra_outputs else "classes"
    if frames is None:
        nodes.append(helper.make_node("Squeeze", [last, "axis1"], [name]))
        inits.append(_const("axis1", [1], np.int64))
        shape = ["n", 2]
    else:
        nodes.append(helper.make_node("Identity", [last], [name]))
        shape = ["n", frames, 2]
    outputs = []
    for extra in extra_outputs:
        inits.append(_const(f"{extra}_value", [[0.0]]))
        nodes.append(helper.make_node("Identity", [f"{extra}_value"], [extra]))
        outputs.append(helper.make_tensor_value_info(extra, TensorProto.FLOAT, [1, 1]))
    outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
    return onnx_models._save(helper.make_graph(nodes, "raw_energy", [x], outputs, inits), path)


def raw_rate_echo(path, window):
    """logits[n] = [orig_sample_rate / 16000, 0]: the rate the model was handed, readable
    back from the two softmax probabilities (p0 / p1 = exp(rate / 16000))."""
    x = helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["n", window])
    r = helper.make_tensor_value_info("orig_sample_rate", TensorProto.INT64, [1])
    y = helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["n", 2])
    nodes = [
        helper.make_node("Cast", ["orig_sample_rate"], ["rate"], to=TensorProto.FLOAT),
        helper.make_node("Div", ["rate", "scale"], ["scaled"]),
        helper.make_node("ReduceSum", ["audio", "axis1"], ["column"], keepdims=1),
        helper.make_node("Mul", ["column", "zero"], ["zeros"]),
        helper.make_node("Add", ["zeros", "scaled"], ["first"]),
        helper.make_node("Concat", ["first", "zeros"], ["logits"], axis=1),
    ]
    inits = [_const("scale", 16000.0), _const("zero", 0.0), _const("axis1", [1], np.int64)]
    return onnx_models._save(helper.make_graph(nodes, "raw_rate_echo", [x, r], [y], inits), path)


def runtime_class_count(path, window):
    """Zeros of shape [1, n + 1] for a batch of n: a class count known only at run time."""
    x = helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["n", window])
    y = helper.make_tensor_value_info("out", TensorProto.FLOAT, [1, "c"])
    nodes = [
        helper.make_node("Shape", ["audio"], ["shape"], end=1),
        helper.make_node("Add", ["shape", "one"], ["classes"]),
        helper.make_node("Concat", ["one", "classes"], ["out_shape"], axis=0),
        helper.make_node("ConstantOfShape", ["out_shape"], ["out"],
                         value=numpy_helper.from_array(np.zeros(1, np.float32))),
    ]
    return onnx_models._save(helper.make_graph(nodes, "runtime_class_count", [x], [y],
                                               [_const("one", [1], np.int64)]), path)


def mel_tables(model_id, method="sigmoid", duration=1.0, stride=0.5, labels=True, threshold=0.5, **mel):
    post = {"method": method}
    if method == "sigmoid":
        post["confidence_threshold"] = threshold
    tables = {
        "model": {"id": model_id, "format": "onnx", "file": "model.onnx"},
        "preprocessing": {**MEL, **mel},
        "inference": {"strategy": "sliding_window", "segment_duration_s": duration, "segment_stride_s": stride},
        "postprocessing": post,
    }
    if labels:
        tables["labels"] = {"file": "labels.txt", "format": "one_per_line"}
    return tables


def raw_tables(model_id, window=16000, rate=16000, method="softmax", stride=None, pass_rate=False, **post):
    duration = window / rate
    pre = {"method": "raw_audio", "sample_rate": rate, "window_samples": window}
    if pass_rate:
        pre["pass_orig_sample_rate"] = True
    return {
        "model": {"id": model_id, "format": "onnx", "file": "model.onnx"},
        "preprocessing": pre,
        "inference": {"strategy": "sliding_window", "segment_duration_s": duration,
                      "segment_stride_s": stride if stride is not None else duration},
        "postprocessing": {"method": method, **post},
        "labels": {"file": "labels.txt", "format": "one_per_line"},
    }


def multi_label_tables(model_id, window=1600, frames=4, activation="sigmoid", threshold=0.5, max_classes=2, **kw):
    return raw_tables(model_id, window=window, method="multi_label", confidence_threshold=threshold,
                      activation=activation, max_classes=max_classes, frames_per_window=frames, **kw)


def write_audio_model_dirs(root: Path) -> None:
    """The audio models of the runner's tests, one directory each."""
    def put(name, tables, writer, labels):
        write_model_dir(root, name, tables, writer, labels=labels)

    put("mel_sigmoid", mel_tables("mel_sigmoid"), mel_peak_sigmoid, ["call"])
    put("mel_sigmoid_unlabelled", mel_tables("mel_sigmoid_unlabelled", labels=False), mel_peak_sigmoid, None)
    put("mel_softmax", mel_tables("mel_softmax", method="softmax"), mel_band_softmax, ["b0", "b1", "b2", "b3"])
    put("mel_softmax_six", mel_tables("mel_softmax_six", method="softmax"), lambda p: mel_band_softmax(p, classes=4),
        ["a", "b", "c", "d", "e", "f"])
    put("mel_seventeen", mel_tables("mel_seventeen"),
        lambda p: onnx_models.constant_outputs(p, {"logit": np.zeros(17, np.float32)}, input_shape=["n", 1, 32, "t"],
                                               input_name="mel", output_shapes={"logit": ["n"]}), ["call"])
    put("raw_softmax", raw_tables("raw_softmax", window=1600, stride=0.05), lambda p: raw_energy(p, 1600),
        ["loud", "quiet"])
    put("raw_label_second", raw_tables("raw_label_second", window=1600),
        lambda p: raw_energy(p, 1600, extra_outputs=("scores_first",)), ["loud", "quiet"])
    put("raw_rate", raw_tables("raw_rate", window=800, rate=32000, pass_rate=True), lambda p: raw_rate_echo(p, 800),
        ["first", "second"])
    put("raw_multi", multi_label_tables("raw_multi"), lambda p: raw_energy(p, 1600, frames=4), ["loud", "quiet"])
    put("raw_multi_probs", multi_label_tables("raw_multi_probs", activation="none", frames=1, max_classes=1),
        lambda p: raw_energy(p, 1600, frames=1, activation="probabilities"), ["loud", "quiet"])
    seven = raw_tables("raw_seven", window=100)
    constant = lambda outputs: (lambda p: onnx_models.constant_outputs(  # noqa: E731
        p, outputs, input_shape=["n", 100], input_name="audio"))
    put("raw_seven", seven, constant({"out": np.zeros((1, 7), np.float32)}), [str(i) for i in range(7)])
    put("raw_seven_six_labels", {**seven, "model": {**seven["model"], "id": "raw_seven_six_labels"}},
        constant({"out": np.zeros((1, 7), np.float32)}), [str(i) for i in range(6)])
    put("raw_seven_no_labels", {**seven, "model": {**seven["model"], "id": "raw_seven_no_labels"}},
        constant({"out": np.zeros((1, 7), np.float32)}), [])
    # Mel models are not held to a "label" output when they have several.
    put("mel_two_unnamed", mel_tables("mel_two_unnamed", method="softmax"), lambda p: onnx_models.constant_outputs(
        p, {"first": np.zeros((1, 3), np.float32), "second": np.zeros((1, 7), np.float32)},
        input_shape=["n", 1, 32, "t"], input_name="mel"), [str(i) for i in range(3)])
    put("raw_nan", {**seven, "model": {**seven["model"], "id": "raw_nan"}},
        constant({"out": np.array([[0.0, np.nan]], np.float32)}), ["a", "b"])
    multi = multi_label_tables("raw_multi_wide", window=1600, frames=1, max_classes=3)
    # The class count is known only when the model runs.
    put("raw_multi_wide", multi, lambda p: runtime_class_count(p, 1600), ["loud", "quiet"])
    event = copy.deepcopy(PCEN_EVENT_TABLES)
    put("pcen_events", event, lambda p: onnx_models.constant_outputs(
        p, {"detection_probs": np.zeros((1, 1, 8, 25), np.float32), "size_preds": np.zeros((1, 2, 8, 25), np.float32),
            "class_probs": np.zeros((1, 2, 8, 25), np.float32)}, input_shape=[1, 1, 8, 25], input_name="spec"),
        ["a", "b"])
    write_lookup_dirs(root)


PCEN_EVENT_TABLES = {
    "model": {"id": "pcen_events", "format": "onnx", "file": "model.onnx"},
    "preprocessing": {"method": "pcen_spectrogram", "sample_rate": 8000, "resampler": "scipy_poly", "n_fft": 256,
                      "hop_length": 80, "center": True, "fmin": 0.0, "fmax": 4000.0, "spec_height": 8,
                      "resize_factor": 0.5, "frame_rate_hz": 50.0, "model_time_frames": 25,
                      "pcen_smoothing_constant": 0.025, "pcen_gain": 0.98, "pcen_bias": 2.0, "pcen_power": 0.5,
                      "pcen_eps": 1e-6, "pcen_input_scale": 1.0, "spectral_mean_subtraction": True,
                      "tail_policy": "drop", "max_input_duration_s": 60.0, "window": "hann_periodic",
                      "resize_interpolation": "torch_bilinear", "power": 1},
    "inference": {"strategy": "sliding_window", "segment_duration_s": 0.5, "segment_stride_s": 0.5},
    "inference.trt": {"mode": "off", "cuda_tf32": False},
    "postprocessing": {"method": "tf_event_peaks", "anchor": "bottom_left", "nms_kernel_time": 3,
                       "nms_kernel_freq": 3, "detection_threshold": 0.5, "classification_threshold": 0.5,
                       "top_k_per_second": 10, "size_time_scale": 10.0, "size_frequency_hz_per_unit": 100.0,
                       "max_classes": 2},
    "labels": {"file": "labels.txt", "format": "one_per_line"},
}


def write_lookup_dirs(root: Path) -> None:
    """Directories the audio lookup must tell apart: both manifest kinds, and an ensemble only."""
    both = write_model_dir(root, "both_manifests", mel_tables("both_manifests"), mel_peak_sigmoid, ["call"])
    (both / "ensemble.toml").write_text('[ensemble]\nid = "both_manifests"\n')
    (root / "ensemble_only").mkdir(parents=True, exist_ok=True)
    (root / "ensemble_only" / "ensemble.toml").write_text('[ensemble]\nid = "ensemble_only"\n')
