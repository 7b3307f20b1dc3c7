import io
import re

import numpy as np
import pytest
from PIL import Image

import audio_models
import ensemble_dirs
import zembrel_engine as ze
from model_dirs import classifier_tables, constant_model, write_box_detector_dir, write_model_dir

JPEG_MAGIC = b"\xff\xd8\xff"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
RED, YELLOW = (255, 0, 0), (255, 255, 0)


@pytest.fixture
def engine(make_engine, tmp_path):
    root = tmp_path / "models"
    # Person 0.8 at (0.25, 0.5, 0.75, 1.0): pixel corners (16, 24) and (48, 48) of a 64 x 48 image.
    write_box_detector_dir(root, "det", [[0.5, 0.75, 0.5, 0.5, 0.8, 1]])
    write_box_detector_dir(root, "deer_det", [[0.5, 0.75, 0.5, 0.5, 0.8, 0]])
    write_box_detector_dir(root, "overhead", [[0.5, 0.5, 0.25, 0.25, 0.9, 0]], subtype="overhead")
    write_model_dir(root, "cls", classifier_tables("cls"),
                    constant_model({"out": np.array([[3.0, 0.0]], np.float32)}, (1, 3, 32, 32)),
                    labels=["person", "bird"])
    write_model_dir(root, "calls", audio_models.mel_tables("calls", labels=False, threshold=0.0),
                    audio_models.mel_mean_logit)
    return make_engine(model_dir=root)


def write_image(path, size=(64, 48), colour=(40, 80, 120), fmt=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", size, colour).save(path, format=fmt)
    return str(path)


def pixels(encoded):
    return np.asarray(Image.open(io.BytesIO(encoded)).convert("RGBA"))


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_pictures_mirror_the_input_tree_below_their_common_directory(engine, tmp_path):
    first = write_image(tmp_path / "cams/a/img1.JPG")
    second = write_image(tmp_path / "cams/b/img2.png")
    results = engine.detect([first, second], "det")
    out = tmp_path / "o"
    pictures = ze.visualize(list(zip([first, second], results)), str(out))
    assert tree(out) == ["a", "a/img1_viz.jpg", "b", "b/img2_viz.png"]
    assert pictures[0].startswith(JPEG_MAGIC) and pictures[1].startswith(PNG_MAGIC)
    assert (out / "a/img1_viz.jpg").read_bytes() == pictures[0]
    assert (out / "b/img2_viz.png").read_bytes() == pictures[1]
    single = tmp_path / "single"
    ze.visualize([(first, results[0])], str(single))
    assert tree(single) == ["img1_viz.jpg"]


def test_relative_inputs_and_paths_that_climb_stay_inside(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_image(tmp_path / "x.png")
    write_image(tmp_path / "sub/y.png")
    write_image(tmp_path / "up.png")
    [result] = engine.detect(["x.png"], "det")
    ze.visualize([("x.png", result), ("sub/y.png", result)], "o")
    assert tree(tmp_path / "o") == ["sub", "sub/y_viz.png", "x_viz.png"]
    (tmp_path / "cams/a").mkdir(parents=True)
    before = tree(tmp_path)
    ze.visualize([("cams/a/../../up.png", result)], "o2")
    assert tree(tmp_path / "o2") == ["up_viz.png"]
    assert tree(tmp_path) == sorted(before + ["o2", "o2/up_viz.png"])
    ze.visualize([("cams/a/../../up.png", result), ("sub/y.png", result)], "o3")
    assert tree(tmp_path / "o3") == ["sub", "sub/y_viz.png", "up_viz.png"]


def test_a_link_below_the_output_directory_is_not_followed(engine, tmp_path, python_warnings):
    first = write_image(tmp_path / "cams/a/img1.png")
    second = write_image(tmp_path / "cams/b/img2.png")
    [result] = engine.detect([first], "det")
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    out = tmp_path / "o"
    out.mkdir()
    (out / "a").symlink_to(outside, target_is_directory=True)
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 visualization\(s\) failed$"):
        ze.visualize([(first, result), (second, result)], str(out))
    assert list(outside.iterdir()) == []
    assert (out / "b/img2_viz.png").is_file()
    assert any(w.startswith(f"failed to save visualization for {first}: ") for w in python_warnings)


def test_two_inputs_that_map_to_one_file_count_the_second_as_failed(engine, tmp_path, python_warnings):
    first = write_image(tmp_path / "a.jpg", colour=(200, 10, 10))
    second = write_image(tmp_path / "a.jpeg", colour=(10, 10, 200))
    [result] = engine.detect([first], "det")
    out = tmp_path / "o"
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 visualization\(s\) failed$"):
        ze.visualize([(first, result), (second, result)], str(out))
    assert tree(out) == ["a_viz.jpg"]
    assert pixels((out / "a_viz.jpg").read_bytes())[5, 5, 0] > 150
    assert python_warnings[-1] == (f"failed to save visualization for {second}: {out / 'a_viz.jpg'} was already "
                                   f"written for {first}")


def test_boxes_and_captions_drawn_from_runner_results(engine, tmp_path):
    path = write_image(tmp_path / "scene.png")
    [result] = engine.detect([path], "det")
    plain = pixels(ze.visualize([(path, result)])[0])
    assert plain.shape == (48, 64, 4)
    # The outline of (16, 24)-(48, 48), clamped to the last row and column: two rings inward.
    for x, y in [(16, 24), (17, 25), (47, 47), (46, 46), (30, 24), (16, 40), (47, 30)]:
        assert tuple(plain[y, x]) == (*RED, 255), (x, y)
    for x, y in [(18, 26), (15, 24), (30, 23), (30, 30)]:
        assert tuple(plain[y, x]) == (40, 80, 120, 255), (x, y)
    labelled = pixels(ze.visualize([(path, result)], show_labels=True)[0])
    changed = np.argwhere((labelled != plain).any(axis=2))
    # "Person 0.80" above the box's top edge at y = 24, from x = 16.
    assert len(changed) > 20
    assert changed[:, 0].max() <= 23 and changed[:, 1].min() >= 16


def test_classification_and_pipeline_results_are_drawn_by_their_labels(engine, tmp_path):
    path = write_image(tmp_path / "scene.png")
    [classified] = engine.classify([path], "cls")
    whole = pixels(ze.visualize([(path, classified)])[0])
    assert tuple(whole[0, 0]) == tuple(whole[1, 63]) == tuple(whole[47, 62]) == (*RED, 255)
    assert tuple(whole[2, 2]) == (40, 80, 120, 255)
    # The pipeline's detector says deer (yellow), its classifier person (red).
    [piped] = engine.pipeline([path], detector="deer_det", classifier="cls")
    assert piped.detections[0].detection.label == "deer"
    box = pixels(ze.visualize([(path, piped)])[0])
    assert tuple(box[24, 16]) == (*RED, 255)
    # An overhead detector's result is a disc round the box centre (32, 24).
    [point] = engine.detect([path], "overhead")
    disc = pixels(ze.visualize([(path, point)])[0])
    assert tuple(disc[24, 32]) == tuple(disc[20, 32]) == tuple(disc[24, 28]) == (*YELLOW, 255)
    assert tuple(disc[20, 28]) == tuple(disc[18, 24]) == (40, 80, 120, 255)


def test_extensions_choose_the_codecs(engine, tmp_path, python_warnings):
    jpeg = write_image(tmp_path / "photo.JPEG")
    fake = write_image(tmp_path / "other/photo.jpg", fmt="PNG")
    [result] = engine.detect([jpeg], "det")
    out = tmp_path / "o"
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 visualization\(s\) failed$"):
        ze.visualize([(jpeg, result), (fake, result)], str(out))
    assert tree(out) == ["photo_viz.jpg"]
    assert (out / "photo_viz.jpg").read_bytes().startswith(JPEG_MAGIC)
    assert python_warnings[-1].startswith(f"visualization failed for {fake}: Failed to decode image: ")


def test_a_wrong_result_type_stops_at_once_after_earlier_pictures(engine, tmp_path):
    paths = [write_image(tmp_path / f"cams/{n}.png") for n in ("a", "b", "c")]
    [result] = engine.detect(paths[:1], "det")
    out = tmp_path / "o"
    with pytest.raises(ze.ZembrelEngineError) as raised:
        ze.visualize([(paths[0], result), (paths[1], result), (paths[2], "not a result")], str(out))
    assert str(raised.value) == "visualize() expects DetectResult, ClassifyResult, or PipelineResult"
    assert tree(out) == ["a_viz.png", "b_viz.png"]
    recording = str(ensemble_dirs.write_wav(tmp_path / "call.wav", [ensemble_dirs.chirp(1.0, 16000)], 16000))
    [audio] = engine.detect_audio([recording], "calls")
    with pytest.raises(ze.ZembrelEngineError, match="^visualize\\(\\) does not support AudioResult \u2014 "
                                                    "use visualize_audio\\(\\) for audio$"):
        ze.visualize([(recording, audio)])


def test_write_failures_are_counted_and_earlier_files_stay(engine, tmp_path, python_warnings):
    first = write_image(tmp_path / "in/a.png")
    second = write_image(tmp_path / "in/b.png")
    [result] = engine.detect([first], "det")
    out = tmp_path / "o"
    (out / "b_viz.png").mkdir(parents=True)
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 visualization\(s\) failed$"):
        ze.visualize([(first, result), (second, result)], str(out))
    assert (out / "a_viz.png").is_file()
    assert python_warnings[-1].startswith(f"failed to save visualization for {second}: ")


def test_output_directory_rules(engine, tmp_path, python_warnings):
    assert ze.visualize([], str(tmp_path / "new/deeper")) == []
    assert (tmp_path / "new/deeper").is_dir()
    (tmp_path / "file").write_text("x")
    path = write_image(tmp_path / "a.png")
    [result] = engine.detect([path], "det")
    with pytest.raises(ze.ZembrelEngineError, match="^" + re.escape(f"cannot create output directory '{tmp_path / 'file'}': ")):
        ze.visualize([(path, result)], str(tmp_path / "file"))
    with pytest.raises(ze.ZembrelEngineError, match="^cannot create output directory '.*': path contains a NUL"):
        ze.visualize([(path, result)], str(tmp_path / "o\0x"))
    with pytest.raises(ze.ZembrelEngineError, match=r"^1 of 2 visualization\(s\) failed$"):
        ze.visualize([(path, result), (path + "\0.png", result)], str(tmp_path / "o"))
    assert python_warnings[-1].endswith(": path contains a NUL byte")
    assert tree(tmp_path / "o") == ["a_viz.png"]


@pytest.mark.parametrize("call", [
    lambda r: ze.visualize("a.png"),
    lambda r: ze.visualize([("a.png", r, 1)]),
    lambda r: ze.visualize([("a.png", r)], output_dir=5),
    lambda r: ze.visualize([("a.png", r)], show_labels=1),
])
def test_visualize_argument_errors(engine, tmp_path, call):
    path = write_image(tmp_path / "a.png")
    [result] = engine.detect([path], "det")
    with pytest.raises((TypeError, ValueError)):
        call(result)


def test_visualize_documents_its_signature():
    assert ze.visualize.__text_signature__ == "(items, output_dir=None, show_labels=False)"
    assert ze.visualize.__doc__.startswith("Render bounding box visualizations. No engine initialization required.")
    assert ze.export_results.__text_signature__ == "(items, format, output=None, model_id=None)"
    assert ze.summarize.__text_signature__ == "(results)"
