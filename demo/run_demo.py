"""Runs the engine over a small demo model directory and prints what it reports."""

import argparse
import tempfile
from pathlib import Path

import zembrel_engine as ze


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--device", default="cpu", help="auto, cpu, cuda or cuda:N")
    parser.add_argument("--model-dir", type=Path, help="a model directory (default: a fresh demo directory)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zembrel_demo_") as scratch:
        model_dir = args.model_dir or Path(scratch) / "models"
        model_dir.mkdir(parents=True, exist_ok=True)
        engine = ze.PyEngine(args.device, str(model_dir))
        print(engine)
        print("active device:", engine.active_device())


if __name__ == "__main__":
    main()
