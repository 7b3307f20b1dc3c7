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


# The exception types report their module as "_zembrel_engine_core", which nothing can import
# under that name: their pickles name the type and rebuild it through this package instead,
# which a fresh process imports on unpickling.
_ENGINE_ERRORS = {
    error.__name__: error
    for error in (ZembrelEngineError, TrtUnsupportedHardware, EmbedPartialFailureError, EmbedAllFailedError)
}


def _rebuild_engine_error(name, args):
    return _ENGINE_ERRORS[name](*args)


def _reduce_engine_error(error):
    # What BaseException carries (arguments, then __dict__ with __notes__ and any other
    # attribute when there is one), under the type's name instead of the type itself.
    kind, args, *state = BaseException.__reduce__(error)
    return (_rebuild_engine_error, (kind.__name__, args), *state)


def _register_engine_error_pickling():
    import copyreg

    for error in _ENGINE_ERRORS.values():
        copyreg.pickle(error, _reduce_engine_error)


_register_engine_error_pickling()
