"""Native inference engine for wildlife monitoring."""

from ._zembrel_engine_core import *
from ._zembrel_engine_core import (
    EmbedAllFailedError as EmbedAllFailedError,
    EmbedPartialFailureError as EmbedPartialFailureError,
    PyEngine as PyEngine,
    TrtUnsupportedHardware as TrtUnsupportedHardware,
    ZembrelEngineError as ZembrelEngineError,
)
