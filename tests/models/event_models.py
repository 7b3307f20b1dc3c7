"""Time-frequency event models: a PCEN spectrogram [1, 1, F, T] in, the maps "detection_probs"
[1, 1, F, T], "size_preds" [1, 2, F, T] and "class_probs" [1, K, F, T] out."""

from __future__ import annotations

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import onnx_models
from model_dirs import constant_model

# One-second clips at 16 kHz: 51 STFT frames halved to 25 columns, bins 16..257 resized to 32 rows.
ROWS, FRAMES = 32, 25


def event_tables(model_id: str, classes: int = 2, clip_s: float = 1.0, smoothing: float = 0.025, **post) -> dict:
    frames = int(0.5 * (clip_s * 16000 // 320 + 1))
    return {
        "model": {"id": model_id, "format": "onnx", "file": "model.onnx"},
        "preprocessing": {
            "method": "pcen_spectrogram", "sample_rate": 16000, "resampler": "scipy_poly", "n_fft": 512,
            "hop_length": 320, "center": True, "fmin": 500.0, "fmax": 8000.0, "spec_height": ROWS,
            "resize_factor": 0.5, "frame_rate_hz": 25.0, "model_time_frames": frames,
            "pcen_smoothing_constant": smoothing, "pcen_gain": 0.98, "pcen_bias": 2.0, "pcen_power": 0.5,
            "pcen_eps": 1e-6, "pcen_input_scale": 1.0, "spectral_mean_subtraction": True, "tail_policy": "drop",
            "max_input_duration_s": 60.0, "window": "hann_periodic", "resize_interpolation": "torch_bilinear",
            "power": 1,
        },
        "inference": {"strategy": "sliding_window", "segment_duration_s": clip_s, "segment_stride_s": clip_s},
        "inference.trt": {"mode": "off", "cuda_tf32": False},
        "postprocessing": {
            "method": "tf_event_peaks", "anchor": "bottom_left", "nms_kernel_time": 3, "nms_kernel_freq": 3,
            "detection_threshold": 0.5, "classification_threshold": 0.5, "top_k_per_second": 10,
            "size_time_scale": 10.0, "size_frequency_hz_per_unit": 100.0, "max_classes": classes, **post,
        },
        "labels": {"file": "labels.txt", "format": "one_per_line"},
    }


def constant_event_maps(detection: np.ndarray, size: np.ndarray, classes: np.ndarray, names=None):
    """A writer for write_model_dir: the same maps for every clip."""
    names = names or ("detection_probs", "size_preds", "class_probs")
    outputs = dict(zip(names, (np.asarray(m, np.float32) for m in (detection, size, classes))))
    rows, frames = detection.shape[2], detection.shape[3]
    return constant_model(outputs, input_shape=(1, 1, rows, frames), input_name="spec")


def energy_event_model(path, rows: int = ROWS, frames: int = FRAMES, duration: float = 2.0,
                       bandwidth: float = 8.0, warm_up: int = 8) -> None:
    """Detection follows the spectrogram's energy, sigmoid(4 x (spec - 1)), except in the first
    `warm_up` columns, where PCEN's smoother is still settling from zero; every cell predicts the same size; "tone" is
    the detection probability and "noise" its complement."""
    mask = np.ones((1, 1, 1, frames), np.float32)
    mask[..., :warm_up] = 0.0
    spec = helper.make_tensor_value_info("spec", TensorProto.FLOAT, [1, 1, rows, frames])
    outs = [helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels, rows, frames])
            for name, channels in [("detection_probs", 1), ("size_preds", 2), ("class_probs", 2)]]
    inits = [numpy_helper.from_array(np.array(v, dtype=np.float32), n) for n, v in
             [("gain", 4.0), ("one", 1.0), ("zero", 0.0), ("mask", mask),
              ("sizes", np.array([duration, bandwidth], np.float32).reshape(1, 2, 1, 1))]]
    nodes = [
        helper.make_node("Sub", ["spec", "one"], ["centred"]),
        helper.make_node("Mul", ["centred", "gain"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["energy"]),
        helper.make_node("Mul", ["energy", "mask"], ["detection_probs"]),
        helper.make_node("Mul", ["spec", "zero"], ["nothing"]),
        helper.make_node("Add", ["nothing", "sizes"], ["size_preds"]),
        helper.make_node("Sub", ["one", "detection_probs"], ["complement"]),
        helper.make_node("Concat", ["detection_probs", "complement"], ["class_probs"], axis=1),
    ]
    onnx_models._save(helper.make_graph(nodes, "energy_events", [spec], outs, inits), path)


def ranked_peaks(rows: int = ROWS, frames: int = FRAMES, scores=(0.9, 0.8, 0.7, 0.6)):
    """Maps with one isolated peak per score, two columns apart, 0.3 s long and 400 Hz wide,
    each of class 0 ("bird") at 0.8 and class 1 ("frog") at 0.4."""
    detection = np.zeros((1, 1, rows, frames), np.float32)
    size = np.zeros((1, 2, rows, frames), np.float32)
    classes = np.zeros((1, 2, rows, frames), np.float32)
    for i, score in enumerate(scores):
        r, c = 4 + 2 * i, 3 + 4 * i
        detection[0, 0, r, c] = score
        size[0, :, r, c] = (3.0, 4.0)
        classes[0, :, r, c] = (0.8, 0.4)
    return detection, size, classes


def write_event_dirs(root) -> None:
    """Event models for the C++ runner tests."""
    from model_dirs import write_model_dir

    labels = ["bird", "frog"]
    write_model_dir(root, "events", event_tables("events"), constant_event_maps(*ranked_peaks()), labels=labels)
    # Dynamic in time, so it loads, but one frame short of its input when it runs.
    write_model_dir(root, "short_frames", event_tables("short_frames"), one_frame_short, labels=labels)


def one_frame_short(path) -> None:
    """Every map is the input without its last column."""
    spec = helper.make_tensor_value_info("spec", TensorProto.FLOAT, [1, 1, ROWS, "t"])
    outs = [helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, channels, ROWS, "t1"])
            for name, channels in [("detection_probs", 1), ("size_preds", 2), ("class_probs", 2)]]
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), n) for n, v in
             [("starts", [0]), ("ends", [-1]), ("axes", [3])]]
    nodes = [
        helper.make_node("Slice", ["spec", "starts", "ends", "axes"], ["detection_probs"]),
        helper.make_node("Concat", ["detection_probs", "detection_probs"], ["size_preds"], axis=1),
        helper.make_node("Concat", ["detection_probs", "detection_probs"], ["class_probs"], axis=1),
    ]
    onnx_models._save(helper.make_graph(nodes, "one_frame_short", [spec], outs, inits), path)
