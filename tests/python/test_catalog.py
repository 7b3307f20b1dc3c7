import numpy as np
import pytest

import zembrel_engine as ze
from model_dirs import classifier_tables, constant_model, detector_tables, sha256_of, write_model_dir


def zeros(*shape):
    return np.zeros(shape, dtype=np.float32)


@pytest.fixture
def model_dir(tmp_path):
    root = tmp_path / "models"
    write_model_dir(root, "det", detector_tables("det"), constant_model({"out": zeros(1, 4, 6)}))
    write_model_dir(root, "renamed", detector_tables("id_in_file"), constant_model({"out": zeros(1, 4, 6)}))
    write_model_dir(root, "cls", classifier_tables("cls"), constant_model({"out": zeros(1, 2)}, (1, 3, 32, 32)),
                    labels=["cat", "dog"])
    broken = root / "broken"
    broken.mkdir()
    (broken / "manifest.toml").write_text("[model]\nid = 'broken'\n")
    both = root / "both"
    both.mkdir()
    (both / "manifest.toml").write_text("")
    (both / "ensemble.toml").write_text("")
    (root / "empty_dir").mkdir()
    (root / "a_file.txt").write_text("not a directory")
    return root


@pytest.fixture
def catalog_warnings(log_messages):
    return log_messages("engine_dispatch.core.catalog")


def test_listing_skips_broken_directories_with_warnings(make_engine, model_dir, catalog_warnings):
    engine = make_engine(model_dir=model_dir)
    infos = {info.id: info for info in engine.list_models()}
    assert set(infos) == {"det", "renamed", "cls"}
    assert infos["det"].model_type == "detector"
    assert infos["cls"].model_type == "classifier"
    assert any(w.startswith(f"skipping unloadable manifest {model_dir / 'broken' / 'manifest.toml'}: TOML parse error")
               for w in catalog_warnings)
    assert (f"skipping ambiguous model directory {model_dir / 'both'}: both manifest.toml and ensemble.toml exist"
            in catalog_warnings)


def test_missing_model_directory_lists_nothing_silently(make_engine, tmp_path, catalog_warnings):
    engine = make_engine(model_dir=tmp_path / "missing")
    assert engine.list_models() == []
    assert catalog_warnings == []


def test_model_info_matches_identifiers_exactly(make_engine, model_dir):
    engine = make_engine(model_dir=model_dir)
    assert engine.model_info("renamed").id == "renamed"
    with pytest.raises(ze.ZembrelEngineError, match="^Model not found: DET$"):
        engine.model_info("DET")


def test_trt_warmup_refusals(make_engine, model_dir):
    engine = make_engine(model_dir=model_dir)
    for wait in (True, False):
        with pytest.raises(ze.TrtUnsupportedHardware) as refused:
            engine.trt_warmup("det", wait=wait)
        assert str(refused.value) == (
            "TensorRT warm-up rejected (cpu_build): TensorRT warm-up is unavailable in the CPU build"
        )
    with pytest.raises(ze.ZembrelEngineError) as missing:
        engine.trt_warmup("nothing")
    assert str(missing.value) == f"Model manifest not found: {model_dir / 'nothing' / 'manifest.toml'}"
    with pytest.raises(ze.ZembrelEngineError, match="parent directory traversal not allowed"):
        engine.trt_warmup("../det")
    with pytest.raises(TypeError):
        engine.trt_warmup("det", wait=1)
    assert engine.trt_state("anything at all") == {"state": "unsupported", "detail": None}


def write_checked(root, name, **model_keys):
    directory = write_model_dir(root, name, detector_tables(name), constant_model({"out": zeros(1, 4, 6)}))
    tables = detector_tables(name)
    tables["model"].update(model_keys)
    return write_model_dir(root, name, tables)


def test_verify_model_outcomes(tmp_path):
    root = tmp_path / "models"
    plain = write_checked(root, "plain")
    model_size = (plain / "model.onnx").stat().st_size
    model_sha = sha256_of(plain / "model.onnx")
    write_checked(root, "good", onnx_sha256=model_sha, onnx_size_bytes=model_size)
    write_checked(root, "size_only", onnx_size_bytes=model_size)
    write_checked(root, "wrong_size", onnx_sha256="0" * 64, onnx_size_bytes=model_size + 1)
    write_checked(root, "wrong_hash", onnx_sha256=model_sha.upper())
    missing = write_checked(root, "missing_file", onnx_sha256=model_sha)
    (missing / "model.onnx").unlink()

    assert ze.verify_model(str(root), "plain") == {"status": "no_checksum"}
    assert ze.verify_model(str(root), "good") == {"status": "ok"}
    assert ze.verify_model(str(root), "size_only") == {"status": "ok"}
    assert ze.verify_model(str(root), "wrong_size") == {
        "status": "size_mismatch", "expected_size": model_size + 1, "actual_size": model_size}
    assert ze.verify_model(str(root), "wrong_hash") == {
        "status": "checksum_mismatch", "expected_hash": model_sha.upper(), "actual_hash": model_sha}
    with pytest.raises(ze.ZembrelEngineError, match="^IO error: "):
        ze.verify_model(str(root), "missing_file")
    with pytest.raises(ze.ZembrelEngineError, match="^Model manifest not found: "):
        ze.verify_model(str(root), "absent")
    with pytest.raises(ze.ZembrelEngineError, match="parent directory traversal"):
        ze.verify_model(str(root), "a/../b")


def test_verify_refuses_a_directory_with_both_manifests(tmp_path):
    both = tmp_path / "both"
    both.mkdir()
    (both / "manifest.toml").write_text("")
    (both / "ensemble.toml").write_text("")
    with pytest.raises(ze.ZembrelEngineError) as refused:
        ze.verify_model(str(tmp_path), "both")
    assert str(refused.value) == (
        f"Invalid audio frame ensemble manifest: model directory '{both}' contains both manifest.toml and ensemble.toml"
    )


def test_engine_verify_model_uses_its_directory(make_engine, model_dir):
    engine = make_engine(model_dir=model_dir)
    assert engine.verify_model("det") == {"status": "no_checksum"}
    with pytest.raises(TypeError):
        engine.verify_model(3)
