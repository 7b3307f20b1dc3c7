"""Writes the models and model directories the C++ unit tests load."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import onnx_models  # noqa: E402
from model_dirs import (  # noqa: E402
    classifier_tables,
    constant_model,
    detector_tables,
    sha256_of,
    write_model_dir,
)


def zeros(*shape, dtype=np.float32):
    return np.zeros(shape, dtype=dtype)


def encoder_tables(model_id, **embedding):
    return {
        "model": {"id": model_id, "format": "onnx", "file": "model.onnx", "onnx_sha256": "to-fill"},
        "preprocessing": {"method": "resize", "input_size": [32, 32], "layout": "nchw", "normalization": "unit"},
        "inference": {"strategy": "single"},
        "postprocessing": {"method": "embedding"},
        "embedding": {"version": "v1", **embedding},
    }


def write_encoder(root, name, output, embedding=None, sha=None):
    # None: an output whose dimension is only known at run time.
    writer = (onnx_models.mean_over_rows if output is None
              else constant_model({"embedding": output}, input_shape=(1, 3, 32, 32)))
    directory = write_model_dir(root, name, encoder_tables(name, **(embedding or {})), writer)
    tables = encoder_tables(name, **(embedding or {}))
    tables["model"]["onnx_sha256"] = sha or sha256_of(directory / "model.onnx")
    write_model_dir(root, name, tables)


def write_shape_cases(root: Path) -> None:
    """One directory per output-shape case; names match the C++ table."""
    def det(name, method, outputs, shapes=None):
        post = {"peak_threshold": 0.5, "adaptive": False, "point_to_box_half_size": 2} if method == "heatmap_peaks" else {}
        write_model_dir(root, name, detector_tables(name, method, **post), constant_model(outputs, output_shapes=shapes))

    det("yolo_ok", "yolo_e2e", {"out": zeros(1, 300, 6)})
    det("yolo_batch_two", "yolo_e2e", {"out": zeros(2, 300, 6)})
    det("yolo_width_seven", "yolo_e2e", {"out": zeros(1, 300, 7)})
    det("yolo_dynamic", "yolo_e2e", {"out": zeros(1, 300, 6)}, {"out": ["b", "n", 6]})
    det("yolo_rank_two", "yolo_e2e", {"out": zeros(300, 6)})
    det("kolvane_ok", "kolvane_v5a", {"out": zeros(1, 100, 85)})
    det("kolvane_narrow", "kolvane_v5a", {"out": zeros(1, 100, 5)})
    det("heatmap_rank_two", "heatmap_peaks", {"out": zeros(4, 4)})
    det("heatmap_ok", "heatmap_peaks", {"out": zeros(1, 1, 4, 4)})
    for name, output in [("softmax_rank_three", zeros(1, 2, 3)), ("softmax_rank_one", zeros(2))]:
        write_model_dir(root, name, classifier_tables(name), constant_model({"out": output}, input_shape=(1, 3, 32, 32)),
                        labels=["cat", "dog"])
    write_encoder(root, "embed_dim_mismatch", zeros(1, 512), {"dim": 768})
    write_encoder(root, "embed_dynamic_no_dim", None)
    write_encoder(root, "embed_dynamic_with_dim", None, {"dim": 8})
    write_encoder(root, "embed_int64", zeros(1, 8, dtype=np.int64))
    write_encoder(root, "embed_ok", zeros(1, 8), {"dim": 8})
    write_encoder(root, "embed_upper_case_sha", zeros(1, 8), sha="A" * 64)


def write_engine_dirs(root: Path) -> None:
    write_model_dir(root, "detector", detector_tables("detector"), constant_model({"out": zeros(1, 10, 6)}))
    # The manifest names another id than its directory.
    write_model_dir(root, "renamed_dir", detector_tables("other_id"), constant_model({"out": zeros(1, 10, 6)}))
    write_model_dir(root, "tflite", {**detector_tables("tflite"),
                                     "model": {"id": "tflite", "format": "tflite", "file": "model.tflite"}})
    unlabelled = classifier_tables("no_labels_classifier")
    del unlabelled["labels"]
    write_model_dir(root, "no_labels_classifier", unlabelled,
                    constant_model({"out": zeros(1, 2)}, input_shape=(1, 3, 32, 32)), labels=None)
    write_model_dir(root, "classifier", classifier_tables("classifier"),
                    constant_model({"out": zeros(1, 2)}, input_shape=(1, 3, 32, 32)), labels=["cat", "dog"])
    (root / "pipe").mkdir(parents=True, exist_ok=True)
    (root / "pipe" / "pipeline.toml").write_text(
        '[pipeline]\nid = "pipe_in_file"\n\n[[pipeline.steps]]\nmodel = "detector"\nrole = "detector"\n\n'
        '[[pipeline.steps]]\nmodel = "classifier"\nrole = "classifier"\n'
    )


def main(out: Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    onnx_models.add_constant(out / "add_one.onnx", shape=(1, 3), value=1.0)
    onnx_models.add_constant(out / "add_one_dynamic.onnx", shape=("batch", 3), value=1.0)
    onnx_models.constant_outputs(
        out / "half_output.onnx",
        {"half": np.array([[0.5, -2.0, 65504.0, 6.1035156e-05]], dtype=np.float16)},
        input_shape=(1, 3),
    )
    (out / "not_a_model.onnx").write_bytes(b"this is not an onnx model")
    write_shape_cases(out / "shapes")
    write_engine_dirs(out / "engine")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
