"""docs/manifests.md cannot drift from the readers: every manifest in it is written beside a model
of its kind and loaded, and every graph change it shows is run on a model of that export."""

import re
import tomllib
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from PIL import Image

import audio_models
import ensemble_dirs
import onnx_models
from model_dirs import constant_model, sha256_of, toml_text

DOC = Path(__file__).resolve().parents[2] / "docs" / "manifests.md"
LABELS = ["deer", "fox", "person"]


def fenced(language):
    return re.findall(rf"^```{language}\n(.*?)^```$", DOC.read_text(), re.S | re.M)


def graph_changes():
    scripts = {}
    for code in fenced("python"):
        exec(compile(code, str(DOC), "exec"), scripts)
    return scripts


def save(path, nodes, inputs, outputs, inits=()):
    model = helper.make_model(helper.make_graph(nodes, "export", inputs, outputs, list(inits)),
                              opset_imports=[helper.make_opsetid("", onnx_models.OPSET)])
    model.ir_version = onnx_models.IR_VERSION
    onnx.save(model, str(path))


def constant_export(path, outputs, size=(640, 640)):
    """An image model export whose outputs are fixed arrays (the input is read and multiplied away)."""
    x = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, size[1], size[0]])
    nodes = [helper.make_node("ReduceSum", ["images"], ["sum"], keepdims=0),
             helper.make_node("Mul", ["sum", "zero"], ["nothing"])]
    inits = [numpy_helper.from_array(np.array(0.0, np.float32), "zero")]
    outs = []
    for name, value in outputs.items():
        inits.append(numpy_helper.from_array(np.asarray(value, np.float32), f"{name}_value"))
        nodes.append(helper.make_node("Add", [f"{name}_value", "nothing"], [name]))
        outs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, list(np.shape(value))))
    save(path, nodes, [x], outs, inits)


# The anchor-free export: small boxes of no class, but anchor 2 is a box at (320, 320) of 100 x 100 pixels, class 1 at 0.9.
ANCHOR_FREE = np.zeros((1, 4 + len(LABELS), 5), np.float32)
ANCHOR_FREE[0, 0:4, :] = 10.0
ANCHOR_FREE[0, :, 2] = [320, 320, 100, 100, 0.1, 0.9, 0.2]
# The set-prediction export: query 0 is a box in the middle, class 2 with logit 2 (0.8808 after a sigmoid).
BOXES = np.array([[[0.5, 0.5, 0.2, 0.4], [0.1, 0.1, 0.1, 0.1]]], np.float32)
LOGITS = np.array([[[-4.0, -4.0, 2.0], [-4.0, -4.0, -4.0]]], np.float32)
PROBABILITIES = np.array([[0.02, 0.96, 0.02]], np.float32)


def write_model(directory, manifest, scripts):
    """The model the manifest describes, written as its export and changed by the document's script."""
    method = manifest["postprocessing"]["method"]
    size = tuple(manifest["preprocessing"].get("input_size", (640, 640)))
    model = directory / manifest["model"]["file"]
    export = directory / "export.onnx"
    if method == "yolo_e2e":
        constant_export(model, {"out": np.zeros((1, 3, 6), np.float32)}, size)
    elif method == "kolvane_v5a":
        constant_export(export, {"head": ANCHOR_FREE}, size)
        scripts["anchor_free_to_kolvane"](str(export), str(model))
    elif method == "rtdetr_topk":
        constant_export(export, {"boxes": BOXES, "logits": LOGITS}, size)
        scripts["boxes_and_logits_to_rows"](str(export), str(model))
    elif method == "softmax" and manifest["preprocessing"]["method"] == "raw_audio":
        audio_models.raw_energy(model, manifest["preprocessing"]["window_samples"])
        return ["quiet", "call"]
    elif method == "softmax":
        constant_export(export, {"probabilities": PROBABILITIES}, size)
        scripts["probabilities_to_logits"](str(export), str(model))
    elif method == "sigmoid":
        audio_models.mel_mean_logit(model, n_mels=manifest["preprocessing"]["n_mels"])
        return ["call"]
    elif method == "embedding":
        constant_export(model, {"embedding": np.ones((1, manifest["embedding"]["dim"]), np.float32)}, size)
    else:
        raise AssertionError(f"the documentation test has no model for {method}: add one")
    return LABELS


def fill_placeholders(text, directory):
    """The document writes "<sha256 of FILE>" and size_bytes = 0 where the real values go."""
    text = re.sub(r'"<sha256 of ([^>]+)>"', lambda m: f'"{sha256_of(directory / m.group(1))}"', text)
    # Members in order, each taking the first size still open.
    for member in tomllib.loads(text).get("member", []):
        size = (directory / member["file"]).stat().st_size
        text = text.replace("size_bytes = 0", f"size_bytes = {size}", 1)
    return text


@pytest.fixture
def documented(tmp_path):
    """The model directory of every manifest in the document: {kind: [ids]}."""
    scripts = graph_changes()
    models = tmp_path / "models"
    ids = {"manifest.toml": [], "pipeline.toml": [], "ensemble.toml": []}
    for text in fenced("toml"):
        parsed = tomllib.loads(text)
        if "pipeline" in parsed:
            name, identifier = "pipeline.toml", parsed["pipeline"]["id"]
        elif "ensemble" in parsed:
            name, identifier = "ensemble.toml", parsed["ensemble"]["id"]
        else:
            name, identifier = "manifest.toml", parsed["model"]["id"]
        directory = models / identifier
        directory.mkdir(parents=True)
        if name == "manifest.toml":
            labels = write_model(directory, parsed, scripts)
            if "labels" in parsed:
                (directory / parsed["labels"]["file"]).write_text("\n".join(labels) + "\n")
        elif name == "ensemble.toml":
            ensemble_dirs.write_frontend_assets(directory, "", ensemble_dirs.FRONTEND)
            for member in parsed["member"]:
                ensemble_dirs.frame_means_model(directory / member["file"])
            (directory / parsed["ensemble"]["labels_file"]).write_text("\n".join(ensemble_dirs.LABELS) + "\n")
        (directory / name).write_text(fill_placeholders(text, directory))
        ids[name].append(identifier)
    return models, ids


def test_the_document_shows_every_kind_of_manifest(documented):
    _, ids = documented
    assert all(ids.values()), ids
    assert set(graph_changes()) >= {"anchor_free_to_kolvane", "probabilities_to_logits", "boxes_and_logits_to_rows",
                                    "fold_normalization", "letterbox_tensor"}


def test_every_documented_manifest_loads_without_unknown_keys(make_engine, documented, tmp_path, log_messages):
    models, ids = documented
    warned = log_messages("zembrel_engine_types.manifest")
    engine = make_engine(model_dir=models)
    for identifier in ids["manifest.toml"] + ids["ensemble.toml"]:
        engine.load_model(identifier)
    image = tmp_path / "scene.png"
    Image.new("RGB", (640, 640), (90, 120, 40)).save(image)
    for identifier in ids["pipeline.toml"]:
        [result] = engine.pipeline([image], pipeline_id=identifier)
        assert result.pipeline_id == identifier
    assert sorted(info.id for info in engine.list_models()) == sorted(ids["manifest.toml"] + ids["ensemble.toml"])
    assert warned == []


def test_the_graph_changes_give_what_the_exports_meant(make_engine, documented, tmp_path):
    models, _ = documented
    engine = make_engine(model_dir=models)
    image = tmp_path / "square.png"
    Image.new("RGB", (640, 640), (90, 120, 40)).save(image)
    # Anchor 2 of the anchor-free export: class 1 at 0.9, centred, 100 pixels wide.
    [[found]] = [r.detections for r in engine.detect([image], "anchor_free_detector")]
    assert (found.label, round(found.confidence, 4)) == ("fox", 0.9)
    assert [round(v, 4) for v in (found.bbox.x_min, found.bbox.y_min, found.bbox.x_max, found.bbox.y_max)] == [
        0.4219, 0.4219, 0.5781, 0.5781]
    # The set-prediction export: the sigmoid of logit 2, class 2, the box as given.
    [[row]] = [r.detections for r in engine.detect([image], "set_prediction_detector")]
    assert (row.label, round(row.confidence, 4)) == ("person", 0.8808)
    assert [round(v, 4) for v in (row.bbox.x_min, row.bbox.y_min, row.bbox.x_max, row.bbox.y_max)] == [
        0.4, 0.3, 0.6, 0.7]
    # The probabilities come back as they were exported, not soft-maxed a second time.
    [result] = engine.classify([image], "species_classifier", top_k=3)
    assert [(c.label, round(c.confidence, 4)) for c in result.classifications] == [
        ("fox", 0.96), ("deer", 0.02), ("person", 0.02)]


def write_echo_encoder(models, identifier, preprocessing, change=None):
    """An image encoder whose vector is the tensor it was fed, flattened, with the document's
    graph change `change(src, dst)` applied to it first."""
    width, height = preprocessing["input_size"]
    directory = models / identifier
    directory.mkdir(parents=True)
    model = directory / "model.onnx"
    export = directory / "export.onnx" if change else model
    images = helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, height, width])
    tensor = helper.make_tensor_value_info("tensor", TensorProto.FLOAT, [1, 3 * height * width])
    save(export, [helper.make_node("Flatten", ["images"], ["tensor"], axis=1)], [images], [tensor])
    if change:
        change(str(export), str(model))
    (directory / "manifest.toml").write_text(toml_text({
        "model": {"id": identifier, "format": "onnx", "file": "model.onnx", "onnx_sha256": sha256_of(model)},
        "preprocessing": {"layout": "nchw", **preprocessing},
        "inference": {"strategy": "single"},
        "postprocessing": {"method": "embedding", "normalize": False},
        "embedding": {"version": "echo", "dim": 3 * height * width},
    }))


def fed_tensor(engine, path, identifier, width, height):
    [result] = engine.embed([path], identifier)
    return np.asarray(result.vector).reshape(1, 3, height, width)


def noise_png(path, width, height, seed):
    pixels = np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)
    Image.fromarray(pixels).save(path)
    return pixels


# (image width, height): padding left and right, above and below, an odd remainder, upscaling, a
# downscale wide enough for many taps, an image that is already the input's size.
LETTERBOX_IMAGES = [(101, 100), (100, 101), (13, 7), (7, 300), (1280, 720), (40, 30)]


def test_the_documented_letterbox_gives_the_engines_tensor_bit_for_bit(make_engine, tmp_path):
    letterbox_tensor = graph_changes()["letterbox_tensor"]
    models = tmp_path / "models"
    inputs = [(64, 64), (40, 30)]
    for width, height in inputs:
        write_echo_encoder(models, f"echo_{width}x{height}", {
            "method": "letterbox", "input_size": [width, height], "normalization": "unit"})
    engine = make_engine(model_dir=models)
    for seed, (image_width, image_height) in enumerate(LETTERBOX_IMAGES):
        image = tmp_path / f"noise_{image_width}x{image_height}.png"
        noise_png(image, image_width, image_height, seed)
        for width, height in inputs:
            fed = fed_tensor(engine, image, f"echo_{width}x{height}", width, height)
            assert np.array_equal(fed, letterbox_tensor(image, width, height)), (image.name, width, height)


@pytest.mark.parametrize("channel_order, mean, std", [
    ("rgb", [0.5, 0.5, 0.5], [0.5, 0.5, 0.5]),
    # Blue first: the constants follow the model's channel order.
    ("bgr", [0.2, 0.4, 0.6], [0.25, 0.5, 0.125]),
])
def test_the_folded_normalization_gives_what_the_model_wanted(make_engine, tmp_path, channel_order, mean, std):
    fold = graph_changes()["fold_normalization"]
    models = tmp_path / "models"
    width, height = 12, 10
    write_echo_encoder(models, "folded", {
        "method": "resize", "input_size": [width, height], "normalization": "unit", "channel_order": channel_order},
        lambda src, dst: fold(src, dst, mean, std))
    engine = make_engine(model_dir=models)
    pixels = noise_png(tmp_path / "noise.png", width, height, 7)
    planes = pixels.transpose(2, 0, 1)[np.newaxis].astype(np.float32)
    if channel_order == "bgr":
        planes = planes[:, ::-1]
    wanted = (planes / np.float32(255) - np.float32(mean).reshape(1, 3, 1, 1)) / np.float32(std).reshape(1, 3, 1, 1)
    np.testing.assert_allclose(fed_tensor(engine, tmp_path / "noise.png", "folded", width, height), wanted,
                               rtol=0, atol=1e-6)
