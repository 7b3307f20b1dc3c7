import numpy as np
from PIL import Image

from model_dirs import write_model_dir
from write_models import pixel_heatmap, tiled_tables


def test_tiled_heatmap_detection_from_python(make_engine, tmp_path):
    root = tmp_path / "models"
    write_model_dir(root, "points", tiled_tables("points"), pixel_heatmap)
    pixels = np.zeros((70, 100, 3), dtype=np.uint8)
    spots = [(10, 12), (50, 33), (97, 65)]  # (x, y), one in the last partial tile
    for x, y in spots:
        pixels[y, x, 0] = 255
    path = tmp_path / "spots.png"
    Image.fromarray(pixels).save(path)

    engine = make_engine(model_dir=root)
    [result] = engine.detect([str(path)], "points")
    assert result.image_size == (100, 70)
    centres = sorted(
        (round((d.bbox.x_min + d.bbox.x_max) / 2 * 100), round((d.bbox.y_min + d.bbox.y_max) / 2 * 70))
        for d in result.detections
    )
    assert len(centres) == len(spots)
    for (cx, cy), (x, y) in zip(centres, sorted(spots)):
        assert abs(cx - x) <= 2 and abs(cy - y) <= 2
