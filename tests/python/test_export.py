import json
import shutil
import subprocess

import numpy as np
import pytest
from PIL import Image

import zembrel_engine as ze
from model_dirs import classifier_tables, constant_model, write_box_detector_dir, write_model_dir

# Normalised rtdetr_topk rows: Person 0.8 at (0.25, 0.5, 0.75, 1.0), deer 0.5 at (0.125, 0.125, 0.375, 0.375).
ROWS = [[0.5, 0.75, 0.5, 0.5, 0.8, 1], [0.25, 0.25, 0.25, 0.25, 0.5, 0]]
# A second, one-pixel box whose crop the pipeline refuses.
TINY = [0.9, 0.1, 0.001, 0.001, 0.25, 0]

KOLVANE = """{
  "detection_categories": {
    "1": "animal",
    "2": "person",
    "3": "vehicle"
  },
  "images": [
    {
      "detections": [
        {
          "bbox": [
            0.25,
            0.5,
            0.5,
            0.5
          ],
          "category": "2",
          "conf": 0.800000011920929
        },
        {
          "bbox": [
            0.125,
            0.125,
            0.25,
            0.25
          ],
          "category": "1",
          "conf": 0.5
        }
      ],
      "file": "cams/a.jpg",
      "max_detection_conf": 0.800000011920929
    },
    {
      "detections": [],
      "file": "cams/b.jpg",
      "max_detection_conf": 0.0
    }
  ],
  "info": {
    "detector": "camera_trap_detector",
    "format_version": "1.5"
  }
}"""

COCO = """{
  "annotations": [
    {
      "area": 76800.0,
      "bbox": [
        160.0,
        240.0,
        320.0,
        240.0
      ],
      "category_id": 1,
      "id": 1,
      "image_id": 1,
      "iscrowd": 0,
      "score": 0.800000011920929
    },
    {
      "area": 19200.0,
      "bbox": [
        80.0,
        60.0,
        160.0,
        120.0
      ],
      "category_id": 0,
      "id": 2,
      "image_id": 1,
      "iscrowd": 0,
      "score": 0.5
    }
  ],
  "categories": [
    {
      "id": 0,
      "name": "deer"
    },
    {
      "id": 1,
      "name": "Person"
    }
  ],
  "images": [
    {
      "file_name": "cams/a.jpg",
      "height": 480,
      "id": 1,
      "width": 640
    },
    {
      "file_name": "cams/b.jpg",
      "height": 480,
      "id": 2,
      "width": 640
    }
  ]
}"""

CSV = """file,label,confidence,x_min,y_min,x_max,y_max
cams/a.jpg,Person,0.800000,0.250000,0.500000,0.750000,1.000000
cams/a.jpg,deer,0.500000,0.125000,0.125000,0.375000,0.375000
"""

EMPTY = {
    "kolvane": '{\n  "detection_categories": {\n    "1": "animal",\n    "2": "person",\n    "3": "vehicle"\n  },\n'
               '  "images": [],\n  "info": {\n    "detector": "md",\n    "format_version": "1.5"\n  }\n}',
    "coco": '{\n  "annotations": [],\n  "categories": [],\n  "images": []\n}',
    "csv": "file,label,confidence,x_min,y_min,x_max,y_max\n",
}


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    write_box_detector_dir(root, "det", ROWS)
    write_box_detector_dir(root, "with_tiny", [ROWS[0], TINY])
    write_box_detector_dir(root, "half", [[0.5, 0.5, 0.5, 0.5, 0.5, 0]])
    write_box_detector_dir(root, "quarter", [[0.5, 0.5, 0.5, 0.5, 0.25, 0]])
    write_model_dir(root, "cls", classifier_tables("cls"),
                    constant_model({"out": np.array([[0.0, 3.0]], np.float32)}, (1, 3, 32, 32)),
                    labels=["red_deer", "roe_deer"])
    return root


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "a.jpg"
    Image.new("RGB", (640, 480), (90, 120, 40)).save(path)
    return str(path)


@pytest.fixture
def results(make_engine, model_dir, image):
    """Two detection results from the runner: two detections, then none (above the threshold)."""
    engine = make_engine(model_dir=model_dir)
    [full] = engine.detect([image], "det")
    [empty] = engine.detect([image], "det", threshold=0.9)
    return [("cams/a.jpg", full), ("cams/b.jpg", empty)], engine


@pytest.mark.parametrize("fmt, expected", [("kolvane", KOLVANE), ("coco", COCO), ("csv", CSV)])
def test_export_texts_of_detection_results(results, fmt, expected, tmp_path):
    items, _ = results
    output = tmp_path / f"out.{fmt}"
    assert ze.export_results(items, fmt, str(output), "camera_trap_detector") == expected
    assert output.read_text() == expected
    if fmt != "csv":
        json.loads(expected)


def test_coco_and_csv_ignore_model_id_and_kolvane_needs_it(results):
    items, _ = results
    for fmt in ("coco", "csv"):
        assert ze.export_results(items, fmt) == ze.export_results(items, fmt, model_id="anything")
    with pytest.raises(ze.ZembrelEngineError, match="^model_id is required for kolvane format$"):
        ze.export_results(items, "kolvane")


@pytest.mark.parametrize("fmt", ["kolvane", "coco", "csv"])
def test_empty_items_give_the_empty_document(fmt, tmp_path):
    output = tmp_path / "empty.txt"
    assert ze.export_results([], fmt, output=str(output), model_id="md") == EMPTY[fmt]
    assert output.read_text() == EMPTY[fmt]


def test_pipeline_results_are_exported_under_the_classifiers_label(make_engine, model_dir, image, capfd):
    engine = make_engine(model_dir=model_dir)
    [result] = engine.pipeline([image], detector="with_tiny", classifier="cls")
    assert [d.failure is None for d in result.detections] == [True, False]
    text = ze.export_results([("a.jpg", result)], "csv")
    assert text.splitlines()[1:] == [
        "a.jpg,roe_deer,0.952574,0.250000,0.500000,0.750000,1.000000",
        "a.jpg,deer,0.250000,0.899500,0.099500,0.900500,0.100500",
    ]
    capfd.readouterr()
    coco = json.loads(ze.export_results([("a.jpg", result)], "coco"))
    # The classifier's id 1 and the detector's id 0 share no namespace: each id keeps its first label.
    assert coco["categories"] == [{"id": 0, "name": "deer"}, {"id": 1, "name": "roe_deer"}]
    assert [a["category_id"] for a in coco["annotations"]] == [1, 0]
    assert capfd.readouterr().err == ""
    mixed = ze.export_results([("a.jpg", result), ("b.jpg", engine.detect([image], "det")[0])], "coco")
    assert json.loads(mixed)["categories"][1] == {"id": 1, "name": "roe_deer"}
    assert capfd.readouterr().err == (
        'warning: to_coco label_id=1 collision \u2014 first-seen label "roe_deer" kept; subsequent label "Person" '
        "dropped. This typically indicates mixing detector and classifier namespaces in pipeline output; see to_coco "
        "doc for the namespace invariant.\n")


def test_export_refusals_come_in_order(results, make_engine, model_dir, image):
    items, engine = results
    [classified] = engine.classify([image], "cls")
    not_exportable = ("export() supports DetectResult and PipelineResult only \u2014 AudioResult and ClassifyResult "
                      "are not exportable")
    # The format is checked before any item, the items before the model id.
    with pytest.raises(ze.ZembrelEngineError, match="^unsupported export format 'json' \u2014 expected 'kolvane', "
                                                    "'coco', or 'csv'$"):
        ze.export_results([("x.jpg", classified)], "json")
    for fmt in ("CSV", " csv", "csv "):
        with pytest.raises(ze.ZembrelEngineError, match="^unsupported export format"):
            ze.export_results(items, fmt)
    with pytest.raises(ze.ZembrelEngineError) as raised:
        ze.export_results([items[0], ("x.jpg", classified)], "kolvane")
    assert str(raised.value) == not_exportable
    with pytest.raises(ze.ZembrelEngineError):
        ze.export_results([("x.jpg", 42)], "csv")


@pytest.mark.parametrize("call, error", [
    (lambda r: ze.export_results("a.jpg", "csv"), TypeError),
    (lambda r: ze.export_results([["a.jpg", r]], "csv"), TypeError),
    (lambda r: ze.export_results([("a.jpg", r, 1)], "csv"), ValueError),
    (lambda r: ze.export_results([(1, r)], "csv"), TypeError),
    (lambda r: ze.export_results([("a.jpg", r)], b"csv"), TypeError),
    (lambda r: ze.export_results([("a.jpg", r)], "csv", output=3), TypeError),
    (lambda r: ze.export_results([("a.jpg", r)], "kolvane", model_id=3), TypeError),
])
def test_export_argument_errors(results, call, error):
    with pytest.raises(error):
        call(results[0][0][1])


def test_a_failed_export_leaves_the_previous_file_intact(results, tmp_path):
    items, _ = results
    missing = tmp_path / "nowhere" / "out.json"
    with pytest.raises(ze.ZembrelEngineError) as raised:
        ze.export_results(items, "coco", str(missing))
    assert str(raised.value) == f"failed to write export to '{missing}': No such file or directory"
    assert not missing.parent.exists()

    # A link at the output leads to its target, which is replaced whole.
    target = tmp_path / "target.csv"
    target.write_text("old")
    (tmp_path / "link.csv").symlink_to(target)
    assert ze.export_results(items, "csv", str(tmp_path / "link.csv")) == CSV
    assert target.read_text() == CSV and (tmp_path / "link.csv").is_symlink()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.jpg", "link.csv", "models", "target.csv"]


def test_a_write_cut_short_keeps_the_old_content(run_python, results, tmp_path):
    # A file-size limit makes the write fail part-way, as a full disk would.
    items, _ = results
    previous = tmp_path / "out.json"
    previous.write_text("previous export")
    done = run_python(f"""
        import resource, signal, zembrel_engine as ze
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.RLIM_INFINITY))
        try:
            ze.export_results([], "kolvane", {str(previous)!r}, "{'m' * 200}")
        except ze.ZembrelEngineError as error:
            print(error)
        """)
    assert done.stdout.strip() == f"failed to write export to '{previous}': File too large"
    assert previous.read_text() == "previous export"
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".")] == []


def test_numbers_ignore_the_hosts_locale(run_python, results, tmp_path):
    localedef = shutil.which("localedef")
    if localedef is None:
        pytest.skip("localedef is not installed")
    locales = tmp_path / "locales"
    locales.mkdir()
    built = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                           capture_output=True)
    if not (locales / "de_DE.UTF-8").exists():
        pytest.skip(f"localedef could not build de_DE: {built.stderr!r}")
    done = run_python("""
        import locale, zembrel_engine as ze
        locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
        print(locale.localeconv()["decimal_point"])
        engine = ze.PyEngine("cpu", MODELS)
        [result] = engine.detect([IMAGE], "det")
        print(ze.export_results([("cams/a.jpg", result)], "csv"), end="")
        print(ze.export_results([("cams/a.jpg", result)], "coco"))
        """.replace("MODELS", repr(str(tmp_path / "models"))).replace("IMAGE", repr(str(tmp_path / "a.jpg"))),
        env={"LOCPATH": str(locales)})
    decimal_point, rest = done.stdout.split("\n", 1)
    assert decimal_point == ","
    assert rest.startswith(CSV)
    assert '"area": 76800.0' in rest and "0.800000011920929" in rest


def test_summarize_counts_and_averages_runner_results(make_engine, model_dir, image):
    engine = make_engine(model_dir=model_dir)
    half = engine.detect([image], "half")
    quarter = engine.detect([image], "quarter")
    none = engine.detect([image], "half", threshold=0.9)
    summary = ze.summarize(half + quarter + none)
    assert list(summary) == ["total_images", "images_with_detections", "empty_images", "total_detections",
                             "confidence_min", "confidence_max", "confidence_mean", "per_category"]
    assert summary == {
        "total_images": 3, "images_with_detections": 2, "empty_images": 1, "total_detections": 2,
        "confidence_min": 0.25, "confidence_max": 0.5, "confidence_mean": 0.375,
        "per_category": {"deer": {"count": 2, "confidence_mean": 0.375, "confidence_min": 0.25,
                                  "confidence_max": 0.5}},
    }
    assert list(summary["per_category"]["deer"]) == ["count", "confidence_mean", "confidence_min", "confidence_max"]
    [two] = engine.detect([image], "det")
    assert ze.summarize([two])["confidence_max"] == 0.800000011920929


def test_summarize_of_nothing_and_of_the_wrong_things(make_engine, model_dir, image):
    empty = ze.summarize([])
    assert empty == {"total_images": 0, "images_with_detections": 0, "empty_images": 0, "total_detections": 0,
                     "confidence_min": 0.0, "confidence_max": 0.0, "confidence_mean": 0.0, "per_category": {}}
    assert all(isinstance(empty[k], float) for k in ("confidence_min", "confidence_max", "confidence_mean"))
    engine = make_engine(model_dir=model_dir)
    [classified] = engine.classify([image], "cls")
    for bad in ([classified], "abc", 5):
        with pytest.raises(TypeError):
            ze.summarize(bad)
    assert ze.summarize(results=()) == empty
