"""Writes small JPEG and PNG seed files for the decoding fuzz targets (nothing binary is kept
in the repository): python make_image_seeds.py OUT writes OUT/jpeg_decode and OUT/png_decode."""

import io
import sys
from pathlib import Path

from PIL import Image


def pattern(mode, size):
    image = Image.new("RGB", size)
    image.putdata([((x * 37) % 256, (y * 53) % 256, ((x + y) * 11) % 256) for y in range(size[1]) for x in range(size[0])])
    return image.convert(mode)


def encoded(image, fmt, **options):
    out = io.BytesIO()
    image.save(out, fmt, **options)
    return out.getvalue()


def jpeg_seeds():
    yield "rgb", encoded(pattern("RGB", (16, 16)), "JPEG", quality=90)
    yield "rgb_420", encoded(pattern("RGB", (33, 17)), "JPEG", quality=75, subsampling=2)
    yield "grey", encoded(pattern("L", (9, 9)), "JPEG")
    yield "cmyk", encoded(pattern("CMYK", (8, 8)), "JPEG")
    yield "progressive", encoded(pattern("RGB", (24, 16)), "JPEG", progressive=True)
    yield "optimized", encoded(pattern("RGB", (16, 8)), "JPEG", optimize=True, quality=50)
    yield "exif", encoded(pattern("RGB", (8, 8)), "JPEG", exif=b"Exif\0\0II*\0\x08\0\0\0\0\0")


def png_seeds():
    yield "rgb", encoded(pattern("RGB", (16, 16)), "PNG")
    yield "rgba", encoded(pattern("RGBA", (7, 5)), "PNG")
    yield "grey", encoded(pattern("L", (9, 3)), "PNG")
    yield "grey_alpha", encoded(pattern("LA", (4, 4)), "PNG")
    yield "bilevel", encoded(pattern("1", (13, 3)), "PNG")
    yield "palette", encoded(pattern("P", (8, 8)), "PNG", transparency=0)
    yield "grey16", encoded(pattern("I;16", (5, 5)), "PNG")


def main(out):
    for name, seeds in (("jpeg_decode", jpeg_seeds()), ("png_decode", png_seeds())):
        directory = Path(out) / name
        directory.mkdir(parents=True, exist_ok=True)
        for seed, data in seeds:
            (directory / seed).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
