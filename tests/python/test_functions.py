import pytest
from PIL import Image

import zembrel_engine as ze
from zembrel_engine import _zembrel_engine_core as core


def test_hash_file_errors_name_the_io_failure(tmp_path):
    with pytest.raises(ze.ZembrelEngineError, match="^IO error: "):
        ze.hash_file(str(tmp_path / "missing"))
    with pytest.raises(ze.ZembrelEngineError, match="^IO error: "):
        ze.hash_file(str(tmp_path))
    with pytest.raises(TypeError) as raised:
        ze.hash_file(b"/etc/hostname")
    assert "while processing 'path'" in raised.value.__notes__


@pytest.mark.parametrize(
    "colour, expected",
    [((255, 255, 255), "day"), ((0, 0, 0), "night"), ((86, 86, 86), "day"), ((85, 85, 85), "night")],
)
def test_day_night_by_mean_brightness(tmp_path, colour, expected):
    path = tmp_path / "frame.png"
    Image.new("RGB", (16, 8), colour).save(path)
    result = ze.day_night(str(path))
    assert list(result) == ["classification", "mean_brightness"]
    assert result["classification"] == expected


def test_day_night_errors(tmp_path):
    missing = tmp_path / "missing.jpg"
    with pytest.raises(ze.ZembrelEngineError) as raised:
        ze.day_night(str(missing))
    assert str(raised.value).startswith(f"failed to read '{missing}': ")
    text = tmp_path / "notes.jpg"
    text.write_text("hello")
    with pytest.raises(ze.ZembrelEngineError, match="^Failed to decode image: "):
        ze.day_night(str(text))


def test_engine_twins_match_the_module_functions(make_engine, tmp_path):
    path = tmp_path / "frame.jpg"
    Image.new("RGB", (16, 16), (200, 200, 200)).save(path)
    engine = make_engine()
    assert engine.hash_file(str(path)) == ze.hash_file(str(path))
    assert engine.day_night(str(path)) == ze.day_night(str(path))


def test_progress_callback_step():
    calls = []
    core._invoke_test_progress_callback(lambda *a: calls.append(a), 3)
    assert calls == [(0, 3, "test_0.jpg"), (1, 3, "test_1.jpg"), (2, 3, "test_2.jpg")]
    core._invoke_test_progress_callback(None, 0)
    with pytest.raises(TypeError):
        core._invoke_test_progress_callback(None, 1)
    with pytest.raises(OverflowError):
        core._invoke_test_progress_callback(print, -1)

    seen = []

    def fail_on_one(i, total, name):
        seen.append(i)
        if i == 1:
            raise ValueError("stop")

    with pytest.raises(ValueError, match="stop"):
        core._invoke_test_progress_callback(fail_on_one, 5)
    assert seen == [0, 1]
