"""The type stubs shipped with the package match the module and type-check ordinary use."""

import os
import pathlib
import subprocess
import sys

import zembrel_engine


def run(directory, *args):
    # In a directory of its own, so that mypy's cache stays out of the tree. Under the sanitizers the
    # leak checker is left to the engine's own tests: mypy's compiled modules keep their memory to the end.
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, timeout=300, cwd=directory,
                          env=env)


def test_the_package_ships_its_stubs_and_the_typed_marker():
    package = pathlib.Path(zembrel_engine.__file__).parent
    for name in ("py.typed", "__init__.pyi", "_zembrel_engine_core.pyi"):
        assert (package / name).is_file(), name


def test_stubtest_finds_the_stubs_and_the_module_alike(tmp_path):
    done = run(tmp_path, "mypy.stubtest", "zembrel_engine")
    assert done.returncode == 0, done.stdout + done.stderr


def test_ordinary_use_type_checks_and_a_wrong_argument_does_not(tmp_path):
    good = tmp_path / "good.py"
    good.write_text(
        "import pathlib\n"
        "import zembrel_engine as ze\n"
        "engine = ze.PyEngine('cpu', pathlib.Path('models'))\n"
        "results: list[ze.DetectResult] = engine.detect([pathlib.Path('a.jpg'), 'b.jpg'], 'det', threshold=0.2)\n"
        "boxes = [d.bbox.to_pixels(640, 480) for r in results for d in r.detections]\n"
        "text: str = ze.export_results([(pathlib.Path('a.jpg'), results[0])], 'coco', output=pathlib.Path('o.json'))\n"
        "pictures: list[bytes] = ze.visualize([(r.path, r) for r in results], 'out')\n"
    )
    done = run(tmp_path, "mypy", "--strict", "--no-incremental", str(good))
    assert done.returncode == 0, done.stdout + done.stderr
    bad = tmp_path / "bad.py"
    bad.write_text("import zembrel_engine as ze\nze.hash_file(b'/tmp/a')\n")
    done = run(tmp_path, "mypy", "--no-incremental", str(bad))
    assert done.returncode == 1 and 'incompatible type "bytes"' in done.stdout, done.stdout
