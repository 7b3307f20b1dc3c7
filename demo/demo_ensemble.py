"""A small demo audio frame ensemble: two member models and an auxiliary model over one
cached spectrogram (16 kHz, 16 bands, 1 s windows of 10 frames).

Each model scores a frame by how loud the window's spectrogram is in it, with its own weight
per class (a stand-in for trained frame classifiers); the second member starts half a second
later and adds a lead window, and the auxiliary model's "any_call" raises the "frog" class to
its own score where that is higher. The engine averages the members frame by frame, merges the
auxiliary by maximum and reports every frame whose best class passes the threshold.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "models"))
from ensemble_dirs import frame_means_model, write_ensemble_dir  # noqa: E402

ENSEMBLE_ID = "demo_ensemble"
FRONTEND = {"sample_rate": 16000, "n_fft": 512, "win_length": 400, "hop_length": 160, "filter_columns": 257,
            "chunk_samples": 32000}


def scorer(weights):
    return lambda path: frame_means_model(path, weights=weights, bands="ReduceMax")


def write_demo_ensemble_dir(models: Path) -> Path:
    return write_ensemble_dir(
        models, ENSEMBLE_ID,
        members=[{"id": "frame_scorer_a", "writer": scorer((1.0, 0.5, 0.3))},
                 {"id": "frame_scorer_b", "writer": scorer((0.6, 1.0, 0.3)), "offset_s": 0.5, "lead_window": True}],
        auxiliary={"labels": ["any_call"], "merge": [("any_call", "frog")], "weights": (0.9,), "frontend": FRONTEND},
        ensemble={"description": "Demo audio frame ensemble: two frame scorers and an auxiliary call scorer",
                  "confidence_threshold": 0.72, "max_classes": 2, "inference_batch_size": 32},
        frontend=FRONTEND)
