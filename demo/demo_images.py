"""Camera-trap-like sample JPEGs drawn with Pillow: day and dusk scenes with or
without a brown animal, and an infrared night shot."""

from __future__ import annotations

from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw, ImageFilter

SIZE = (1280, 960)


def _scene(sky, ground, seed: int, grey: bool = False) -> Image.Image:
    """Sky above a textured ground, as a fixed camera sees a clearing."""
    width, height = SIZE
    rng = np.random.default_rng(seed)
    rows = np.linspace(0.0, 1.0, height)[:, None, None]
    horizon = rows > 0.4
    picture = np.where(horizon, np.asarray(ground, float), np.asarray(sky, float)) * np.ones((1, width, 3))
    grain = rng.normal(0.0, 1.0, (height // 8, width // 8, 1))
    grain = np.asarray(Image.fromarray(np.uint8(np.clip(128 + 40 * grain[..., 0], 0, 255))).resize(SIZE), float)
    picture += (grain[..., None] - 128.0) * np.where(horizon, 0.6, 0.1)
    if grey:
        picture = picture.mean(axis=2, keepdims=True).repeat(3, axis=2)
    return Image.fromarray(np.uint8(np.clip(picture, 0, 255))).filter(ImageFilter.GaussianBlur(1))


def _animal(image: Image.Image, x: int, y: int, scale: float, colour) -> None:
    """A deer-like silhouette: body, neck and head, four legs."""
    draw = ImageDraw.Draw(image)
    s = scale
    draw.ellipse([x, y, x + 260 * s, y + 120 * s], fill=colour)
    draw.polygon([(x + 210 * s, y + 30 * s), (x + 260 * s, y - 60 * s), (x + 290 * s, y - 50 * s),
                  (x + 250 * s, y + 50 * s)], fill=colour)
    draw.ellipse([x + 250 * s, y - 90 * s, x + 320 * s, y - 40 * s], fill=colour)
    for leg in (20, 60, 180, 220):
        draw.rectangle([x + leg * s, y + 90 * s, x + (leg + 18) * s, y + 230 * s], fill=colour)


def write_sample_images(directory: Path) -> list[Path]:
    directory.mkdir(parents=True, exist_ok=True)
    deer = _scene(sky=(165, 195, 230), ground=(70, 115, 50), seed=1)
    _animal(deer, 420, 520, 1.2, (125, 85, 50))
    dusk = _scene(sky=(70, 70, 95), ground=(30, 45, 25), seed=2)
    _animal(dusk, 700, 560, 0.9, (75, 48, 30))
    empty = _scene(sky=(160, 190, 225), ground=(60, 105, 45), seed=3)
    night = _scene(sky=(25, 25, 25), ground=(55, 55, 55), seed=4, grey=True)
    _animal(night, 300, 600, 1.0, (150, 150, 150))  # infrared: the animal shows bright and colourless
    paths = []
    for name, image in (("deer_meadow_day.jpg", deer), ("deer_dusk.jpg", dusk),
                        ("empty_clearing_day.jpg", empty), ("deer_infrared_night.jpg", night)):
        path = directory / name
        image.save(path, quality=90)
        paths.append(path)
    return paths
