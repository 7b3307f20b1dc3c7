"""Batched runs give every item the bits it gets alone: crops stacked into one classifier run,
photos whose crops are made while the next photo is detected, audio windows stacked into one run,
all over activation blocks that the engine's allocator keeps and hands out again between runs."""

import numpy as np
import pytest
import soundfile
from PIL import Image

from audio_models import multi_label_tables, raw_energy, raw_tables
from model_dirs import classifier_tables, write_box_detector_dir, write_model_dir
from onnx_models import conv_classifier

# 12 crops of 96x96 through 16 channels: several MiB of activations per run.
SIZE = 96
CROPS = 12
METHODS = [("softmax", {}), ("sigmoid", {"confidence_threshold": 0.5})]


def boxes():
    """A 4 x 3 grid of boxes (cx, cy, w, h, score, class), normalised to the photo."""
    return [[(0.15 + 0.23 * (i % 4)), (0.2 + 0.3 * (i // 4)), 0.2, 0.25, 0.9, 0] for i in range(CROPS)]


@pytest.fixture
def photos(tmp_path):
    rng = np.random.default_rng(3)
    paths = []
    for i in range(5):
        pixels = rng.integers(0, 256, (180 + 10 * i, 240, 3), dtype=np.uint8)
        path = tmp_path / f"photo_{i}.png"
        Image.fromarray(pixels).save(path)
        paths.append(str(path))
    return paths


def write_classifiers(root, method, post):
    for model_id, batch_size in (("conv_b12", CROPS), ("conv_b5", 5), ("conv_b1", 1)):
        tables = classifier_tables(model_id, labels=["a", "b", "c"], size=(SIZE, SIZE), method=method)
        tables["postprocessing"].update(post)
        tables["crop"] = {"batch_size": batch_size}
        write_model_dir(root, model_id, tables, lambda p: conv_classifier(p, SIZE), labels=["a", "b", "c"])


def crop_outcomes(result):
    return [(d.classification.label, d.classification.confidence) if d.classification else d.failure
            for d in result.detections]


@pytest.mark.parametrize("method,post", METHODS)
def test_pipeline_crops_get_the_same_bits_batched_in_any_chunks_and_photo_by_photo(make_engine, tmp_path, photos,
                                                                                  method, post):
    root = tmp_path / "models"
    write_box_detector_dir(root, "grid", boxes())
    write_classifiers(root, method, post)
    engine = make_engine(model_dir=root)
    batched = [crop_outcomes(r) for r in engine.pipeline(photos, detector="grid", classifier="conv_b12")]
    assert all(len(outcomes) == CROPS and all(isinstance(o, tuple) for o in outcomes) for outcomes in batched)
    # The whole batch again: the blocks of the first run are reused, their old contents unread.
    assert [crop_outcomes(r) for r in engine.pipeline(photos, detector="grid", classifier="conv_b12")] == batched
    for classifier in ("conv_b5", "conv_b1"):
        assert [crop_outcomes(r) for r in engine.pipeline(photos, detector="grid", classifier=classifier)] == batched
    alone = [crop_outcomes(engine.pipeline([p], detector="grid", classifier="conv_b12")[0]) for p in photos]
    assert alone == batched


@pytest.mark.parametrize("method,post", METHODS)
def test_classify_gives_each_image_of_a_batch_what_it_gets_alone(make_engine, tmp_path, photos, method, post):
    root = tmp_path / "models"
    write_classifiers(root, method, post)
    engine = make_engine(model_dir=root)
    batched = [[(c.label, c.confidence) for c in r.classifications] for r in engine.classify(photos, "conv_b12",
                                                                                            top_k=3)]
    alone = [[(c.label, c.confidence) for c in engine.classify([p], "conv_b12", top_k=3)[0].classifications]
             for p in photos]
    assert alone == batched


def write_pcm16(path, samples, rate):
    soundfile.write(str(path), samples, rate, subtype="PCM_16")
    return str(path)


AUDIO_KINDS = {
    "softmax": (lambda window: raw_tables("loudness", window=window),
                lambda window: (lambda p: raw_energy(p, window, gain=40.0, level=0.02))),
    "multi_label": (lambda window: multi_label_tables("loudness", window=window, frames=1, threshold=0.0),
                    lambda window: (lambda p: raw_energy(p, window, frames=1, gain=40.0, level=0.02))),
}


@pytest.mark.parametrize("kind", sorted(AUDIO_KINDS))
def test_audio_windows_get_the_same_bits_in_a_batch_as_alone(make_engine, tmp_path, kind):
    # Windows of 2 s at 16 kHz: a batch of them is a few MiB of activations.
    rate, window, count = 16000, 32000, 37
    tables, model = AUDIO_KINDS[kind]
    root = tmp_path / "models"
    write_model_dir(root, "loudness", tables(window), model(window), ["loud", "quiet"])
    rng = np.random.default_rng(5)
    levels = rng.uniform(0.0, 0.3, count)
    samples = np.concatenate([level * rng.standard_normal(window) for level in levels]).astype(np.float32)
    whole = write_pcm16(tmp_path / "whole.wav", samples, rate)
    pieces = [write_pcm16(tmp_path / f"piece_{i}.wav", samples[i * window:(i + 1) * window], rate)
              for i in range(count)]
    engine = make_engine(model_dir=root)

    def windows(result):
        return [(s.confidence, [(c.label, c.probability) for c in s.classes]) for s in result.segments]

    batched = windows(engine.detect_audio([whole], "loudness", threshold=0.0)[0])
    alone = [w for piece in pieces for w in windows(engine.detect_audio([piece], "loudness", threshold=0.0)[0])]
    assert len(batched) == count
    assert alone == batched
