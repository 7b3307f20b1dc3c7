"""Writes the models and model directories the C++ unit tests load."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import onnx_models  # noqa: E402
from pcen_references import write_pcen_references  # noqa: E402
from event_models import write_event_dirs  # noqa: E402
from write_audio import write_audio_files, write_mel_references  # noqa: E402
from audio_models import write_audio_model_dirs  # noqa: E402
from model_dirs import (  # noqa: E402
    classifier_tables,
    constant_model,
    detector_tables,
    sha256_of,
    write_classifier_dir,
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
    # "pipe_elsewhere" holds a file that names another pipeline.
    for directory, pipeline_id in (("pipe", "pipe"), ("pipe_elsewhere", "pipe_in_file")):
        (root / directory).mkdir(parents=True, exist_ok=True)
        (root / directory / "pipeline.toml").write_text(
            f'[pipeline]\nid = "{pipeline_id}"\n\n[[pipeline.steps]]\nmodel = "detector"\nrole = "detector"\n\n'
            '[[pipeline.steps]]\nmodel = "classifier"\nrole = "classifier"\n'
        )


def write_classify_dirs(root: Path) -> None:
    """Classifiers for the classification runner; logits follow the colour unless fixed."""
    def means(shape):
        return lambda path: onnx_models.channel_means(path, shape)

    def fixed(logits):
        return constant_model({"out": np.array(logits, dtype=np.float32)}, input_shape=(1, 3, 8, 8))

    write_classifier_dir(root, "colour_dynamic", means(("n", 3, 8, 8)))
    write_classifier_dir(root, "colour_fixed", means((1, 3, 8, 8)))
    write_classifier_dir(root, "colour_sigmoid", means(("n", 3, 8, 8)), method="sigmoid",
                         confidence_threshold=0.9)
    # One row whatever the batch: a stacked run returns too few rows.
    write_classifier_dir(root, "one_row", constant_model({"out": np.array([[0.0, 2.0, 1.0]], np.float32)},
                                                         input_shape=("n", 3, 8, 8)))
    write_classifier_dir(root, "ties", fixed([[1.0, 3.0, 3.0, 1.0]]), labels=["a", "b", "c", "d"])
    write_classifier_dir(root, "short_labels", fixed([[0.0, 1.0, 2.0, 3.0]]), labels=["a", "b"])
    write_classifier_dir(root, "no_labels", fixed([[0.0, 1.0, 2.0]]), labels=[])
    write_classifier_dir(root, "rank_one", fixed([0.0, 5.0, 1.0]))
    write_classifier_dir(root, "two_rows", fixed([[0.0, 5.0, 1.0], [9.0, 0.0, 0.0]]))
    write_classifier_dir(root, "very_negative", fixed([[-20.0, -10.0, -300.0]]), method="sigmoid",
                         confidence_threshold=0.9)
    write_classifier_dir(root, "non_finite", fixed([[0.0, float("nan"), 1.0]]))
    write_classifier_dir(root, "no_inputs", lambda path: onnx_models.no_inputs(path, np.zeros((1, 3))))
    csv = classifier_tables("csv_gap", size=(8, 8))
    csv["labels"] = {"file": "labels.csv", "format": "index_name_csv"}
    gap = write_model_dir(root, "csv_gap", csv, fixed([[0.0, 1.0, 2.0]]))
    (gap / "labels.csv").write_text("0,zero\n2,two\n")
    write_model_dir(root, "detector", detector_tables("detector"), constant_model({"out": zeros(1, 10, 6)}))
    # Two boxes on every image, for pipelines whose crops the colour classifiers tell apart.
    boxes = np.array([[[0, 0, 32, 32, 0.9, 0], [32, 16, 64, 64, 0.8, 1]]], dtype=np.float32)
    write_model_dir(root, "boxes", detector_tables("boxes"), constant_model({"out": boxes}))


TILE = (32, 24)  # width, height: not square, so a swapped axis shows


def pixel_heatmap(path, loc="red", loc_pool=1, cls_pool=None):
    """Heat maps read off the tile's pixels: the location map is the red channel (or 1 - red for
    "inverted"), max-pooled by `loc_pool`; with `cls_pool` the green and blue channels, pooled by it,
    are a class map of two classes."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    width, height = TILE
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, height, width])
    inits = [numpy_helper.from_array(np.array(v, dtype=np.int64), n) for n, v in
             [("c0", [0]), ("c1", [1]), ("axis1", [1])]]
    nodes = [helper.make_node("Slice", ["images", "c0", "c1", "axis1"], ["red"])]
    if loc == "inverted":
        inits.append(numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"))
        nodes.append(helper.make_node("Sub", ["one", "red"], ["red_loc"]))
    else:
        nodes.append(helper.make_node("Identity", ["red"], ["red_loc"]))

    def pooled(source, pool, name):
        if pool == 1:
            nodes.append(helper.make_node("Identity", [source], [name]))
        else:
            nodes.append(helper.make_node("MaxPool", [source], [name], kernel_shape=[pool, pool], strides=[pool, pool]))

    pooled("red_loc", loc_pool, "loc")
    outs = [helper.make_tensor_value_info("loc", TensorProto.FLOAT, [1, 1, height // loc_pool, width // loc_pool])]
    if cls_pool is not None:
        inits.append(numpy_helper.from_array(np.array([3], dtype=np.int64), "c3"))
        nodes.append(helper.make_node("Slice", ["images", "c1", "c3", "axis1"], ["green_blue"]))
        pooled("green_blue", cls_pool, "cls")
        outs.append(helper.make_tensor_value_info("cls", TensorProto.FLOAT,
                                                  [1, 2, height // cls_pool, width // cls_pool]))
    model = helper.make_model(helper.make_graph(nodes, "pixel_heatmap", [x], outs, inits),
                              opset_imports=[helper.make_opsetid("", onnx_models.OPSET)])
    model.ir_version = onnx_models.IR_VERSION
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def tiled_tables(model_id, overlap=8, adaptive=False, labelled=False):
    tables = {
        "model": {"id": model_id, "format": "onnx", "file": "model.onnx"},
        "preprocessing": {"method": "resize", "input_size": list(TILE), "layout": "nchw", "normalization": "unit"},
        "inference": {"strategy": "tiled", "tile_size": list(TILE), "tile_overlap": overlap},
        "postprocessing": {"method": "heatmap_peaks", "peak_threshold": 0.5, "adaptive": adaptive,
                           "point_to_box_half_size": 2},
    }
    if labelled:
        tables["labels"] = {"file": "labels.txt", "format": "one_per_line"}
    return tables


def write_tiled_dirs(root: Path) -> None:
    """Heat-map models run in tiles; most read their maps off the tile's pixels."""
    def tiled(name, writer, labels=None, **tables):
        write_model_dir(root, name, tiled_tables(name, labelled=labels is not None, **tables), writer, labels=labels)

    tiled("point", pixel_heatmap)
    tiled("point_adaptive", pixel_heatmap, adaptive=True)
    tiled("point_no_overlap", pixel_heatmap, overlap=0)
    tiled("inverted", lambda p: pixel_heatmap(p, loc="inverted"))
    tiled("classes", lambda p: pixel_heatmap(p, cls_pool=1), labels=["green", "blue"], adaptive=True)
    tiled("pooled", lambda p: pixel_heatmap(p, loc_pool=2, cls_pool=4), labels=["green", "blue"])

    width, height = TILE
    nan_map = zeros(1, 1, height, width)
    nan_map[0, 0, 3, 4] = np.nan
    tile_input = (1, 3, height, width)
    for name, outputs in [
        ("rank_three", {"loc": zeros(1, height, width)}),
        ("two_channel_loc", {"loc": zeros(1, 2, height, width)}),
        ("nan_loc", {"loc": nan_map}),
        ("nan_cls", {"loc": zeros(1, 1, height, width), "cls": np.concatenate([nan_map, nan_map], axis=1)}),
        ("cls_rank_three", {"loc": zeros(1, 1, height, width), "cls": zeros(2, height, width)}),
    ]:
        tiled(name, constant_model(outputs, input_shape=tile_input))


def encoder_model(path, chain=(), batch="n", size=(32, 32), out_shape=("n", 3), half=False, axes=(2, 3)):
    """An encoder whose embedding is the per-channel image mean, passed through `chain`:
    "rounded" (x 255, rounded to whole numbers) and "nan" (sqrt(mean - 2))."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, [batch, 3, *size])
    out_type = TensorProto.FLOAT16 if half else TensorProto.FLOAT
    y = helper.make_tensor_value_info("embedding", out_type, list(out_shape))
    inits = [numpy_helper.from_array(np.array(axes, dtype=np.int64), "axes"),
             numpy_helper.from_array(np.array(255.0, dtype=np.float32), "c255"),
             numpy_helper.from_array(np.array(2.0, dtype=np.float32), "two")]
    nodes = [helper.make_node("ReduceMean", ["images", "axes"], ["v0"], keepdims=0)]
    for step in chain:
        last = nodes[-1].output[0]
        if step == "rounded":
            nodes.append(helper.make_node("Mul", [last, "c255"], ["scaled"]))
            nodes.append(helper.make_node("Round", ["scaled"], ["whole"]))
        elif step == "nan":
            nodes.append(helper.make_node("Sub", [last, "two"], ["negative"]))
            nodes.append(helper.make_node("Sqrt", ["negative"], ["not_a_number"]))
    last = nodes[-1].output[0]
    if half:
        nodes.append(helper.make_node("Cast", [last], ["embedding"], to=TensorProto.FLOAT16))
    else:
        nodes.append(helper.make_node("Identity", [last], ["embedding"]))
    model = helper.make_model(helper.make_graph(nodes, "encoder", [x], [y], inits),
                              opset_imports=[helper.make_opsetid("", 18)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def write_batch_models(root: Path, boxes: np.ndarray) -> None:
    """One model of each batch method: a detector "boxes" whose rows are `boxes` whatever the
    image, a classifier "colour" of channel means and an encoder "mean" of the mean colour."""
    write_model_dir(root, "boxes", detector_tables("boxes"),
                    lambda path: onnx_models.constant_outputs(path, {"out": boxes}, input_shape=(1, 3, 64, 64)))
    write_classifier_dir(root, "colour", lambda path: onnx_models.channel_means(path, ("n", 3, 8, 8)))
    tables = encoder_tables("mean", dim=3)
    directory = write_model_dir(root, "mean", tables, lambda path: encoder_model(path))
    tables["model"]["onnx_sha256"] = sha256_of(directory / "model.onnx")
    write_model_dir(root, "mean", tables)


def write_embed_dirs(root: Path) -> None:
    """Image encoders for the embedding runner; most embed an image as its mean colour."""
    def encoder(name, writer, embedding=None, normalize=None):
        tables = encoder_tables(name, **(embedding or {}))
        if normalize is not None:
            tables["postprocessing"]["normalize"] = normalize
        directory = write_model_dir(root, name, tables, writer)
        tables["model"]["onnx_sha256"] = sha256_of(directory / "model.onnx")
        write_model_dir(root, name, tables)

    def mean(**kw):
        return lambda path: encoder_model(path, **kw)

    encoder("mean", mean(), {"dim": 3})
    encoder("mean_raw", mean(), {"dim": 3}, normalize=False)
    encoder("mean_batch_one", mean(batch=1, out_shape=(1, 3)), {"dim": 3, "metric": "l2"})
    encoder("mean_rank_one", mean(axes=(0, 2, 3), out_shape=(3,)), {"dim": 3})
    encoder("rounded_f32", mean(chain=("rounded",)), {"dim": 3})
    encoder("rounded_f16", mean(chain=("rounded",), half=True), {"dim": 3})
    encoder("nan", mean(chain=("nan",)), {"dim": 3})
    encoder("nan_raw", mean(chain=("nan",)), {"dim": 3}, normalize=False)
    # The width of the tensor, known only at run time.
    encoder("runtime_dim", lambda path: onnx_models.mean_over_rows(path, ("n", 3, "h", "w"), ("n", "d")), {"dim": 4})
    encoder("one_row", constant_model({"embedding": np.ones((1, 3), np.float32)}, input_shape=("n", 3, 32, 32)))
    write_model_dir(root, "classifier", classifier_tables("classifier"),
                    constant_model({"out": zeros(1, 2)}, input_shape=(1, 3, 32, 32)), labels=["cat", "dog"])


def write_ensemble_dirs(root: Path) -> None:
    """Audio frame ensembles for the registry and the runner; names match the C++ tests."""
    from ensemble_dirs import FRAMES, frame_means_model, write_ensemble_dir

    def member(**model):
        return {"id": "m1", "writer": lambda path: frame_means_model(path, **model)}

    write_ensemble_dir(root, "birds")
    write_ensemble_dir(root, "with_aux",
                       auxiliary={"labels": ["call", "song"], "merge": [("call", "frog"), ("song", "owl")]})
    write_ensemble_dir(root, "renamed_dir", ensemble={"id": "other_id"})
    both = write_ensemble_dir(root, "both")
    (both / "manifest.toml").write_text("")
    write_ensemble_dir(root, "misnamed_input", members=[member(input_name="audio")])
    write_ensemble_dir(root, "wrong_input_shape", members=[member(input_dims=["n", 1, 16, 50], columns=50)])
    write_ensemble_dir(root, "int64_output", members=[member(extra="int64")])
    write_ensemble_dir(root, "dynamic_dims", members=[member(input_dims=["n", 1, "h", "w"],
                                                             output_dims=["n", "f", "c"])])
    write_ensemble_dir(root, "short_output", members=[member(extra="short", input_dims=["n", 1, 16, "w"],
                                                             output_dims=["n", "f", 3])])
    write_ensemble_dir(root, "nan_output", members=[member(extra="nan")])
    no_output = write_ensemble_dir(root, "no_output")
    text = (no_output / "ensemble.toml").read_text().replace('output_name = "frames"', 'output_name = "scores"', 1)
    (no_output / "ensemble.toml").write_text(text)
    write_ensemble_dir(root, "no_inputs", members=[{"id": "m1", "writer": lambda path: onnx_models.no_inputs(
        path, np.zeros((1, FRAMES, 3)))}])
    write_ensemble_dir(root, "missing_aux_label", auxiliary={"merge": [("cal", "frog")]})
    write_ensemble_dir(root, "missing_primary_label", auxiliary={"merge": [("call", "toad")]})
    # The second member starts after the end of a short recording: it gets no window.
    write_ensemble_dir(root, "late_member", members=[{"id": "early"}, {"id": "late", "offset_s": 30.0}])
    write_ensemble_dir(root, "all_late", members=[{"id": "late", "offset_s": 30.0}])
    write_ensemble_dir(root, "late_aux", auxiliary={"offset_s": 30.0})
    # The auxiliary front end decodes at twice the primary rate, with the same columns per second.
    write_ensemble_dir(root, "aux_16k", auxiliary={"frontend": {
        "sample_rate": 16000, "n_fft": 512, "win_length": 400, "hop_length": 160, "filter_columns": 257,
        "chunk_samples": 32000}})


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
    write_classify_dirs(out / "classify")
    write_embed_dirs(out / "embed")
    write_tiled_dirs(out / "tiled")
    write_pcen_references(out / "pcen_references")
    write_event_dirs(out / "events")
    write_ensemble_dirs(out / "ensembles")
    write_audio_files(out / "audio")
    write_mel_references(out / "mel")
    write_audio_model_dirs(out / "audio_models")
    write_engine_dirs(out / "audio_models")


if __name__ == "__main__":
    main(Path(sys.argv[1]))
