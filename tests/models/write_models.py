"""Writes the models the C++ unit tests load into the directory given."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import onnx_models  # noqa: E402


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


if __name__ == "__main__":
    main(Path(sys.argv[1]))
