"""Native inference engine for wildlife monitoring."""

import os as _os


def _point_at_bundled_onnxruntime():
    # The engine loads ONNX Runtime at run time; use the library inside the
    # installed onnxruntime wheel unless the caller chose one.
    if _os.environ.get("ORT_DYLIB_PATH"):
        return
    try:
        import importlib.util

        spec = importlib.util.find_spec("onnxruntime")
    except (ImportError, ValueError):
        return
    if spec is None or not spec.submodule_search_locations:
        return
    capi = _os.path.join(list(spec.submodule_search_locations)[0], "capi")
    try:
        names = sorted(n for n in _os.listdir(capi) if n.startswith("libonnxruntime.so"))
    except OSError:
        return
    for name in names:
        candidate = _os.path.join(capi, name)
        if _os.path.isfile(candidate) and "providers" not in name:
            _os.environ["ORT_DYLIB_PATH"] = candidate
            return


_point_at_bundled_onnxruntime()

from ._zembrel_engine_core import *  # noqa: E402,F401,F403
from ._zembrel_engine_core import (  # noqa: E402,F401
    EmbedAllFailedError,
    EmbedPartialFailureError,
    PyEngine,
    TrtUnsupportedHardware,
    ZembrelEngineError,
)
