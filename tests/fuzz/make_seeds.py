"""Writes small JPEG, PNG and WAV seed files for the decoding fuzz targets (nothing binary is
kept in the repository): python make_seeds.py OUT writes OUT/jpeg_decode, OUT/png_decode and
OUT/wav."""

import io
import struct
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


# Sub-format GUID tail shared by PCM and IEEE float in WAVE_FORMAT_EXTENSIBLE.
GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


def wav(tag, channels, rate, bits, data, width=None, extension=b"", chunks=b""):
    width = width or bits // 8
    block = width * channels
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits) + extension
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + chunks + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def rf64(tag, channels, rate, bits, data, ds64_length=28):
    """RF64 with its sizes in a "ds64" chunk and 0xFFFFFFFF in the RIFF and data sizes."""
    block = bits // 8 * channels
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    ds64 = struct.pack("<QQQI", 0, len(data), len(data) // block, 0).ljust(ds64_length, b"\0")[:ds64_length]
    body = (b"WAVE" + b"ds64" + struct.pack("<I", len(ds64)) + ds64 + b"fmt " + struct.pack("<I", len(fmt)) + fmt
            + b"data" + struct.pack("<I", 0xFFFFFFFF) + data)
    return b"RF64" + struct.pack("<I", 0xFFFFFFFF) + body


def with_data_length(file, length):
    """The same file with the data chunk's size overwritten, as recorders past 4 GiB leave it."""
    at = file.rindex(b"data") + 4
    return file[:at] + struct.pack("<I", length) + file[at + 4:]


def wav_seeds():
    ramp = [(i * 2731) % 65536 - 32768 for i in range(64)]
    yield "pcm16_mono", wav(1, 1, 16000, 16, struct.pack("<64h", *ramp))
    yield "pcm16_stereo_fact", wav(1, 2, 44100, 16, struct.pack("<64h", *ramp), chunks=b"fact\x04\x00\x00\x00\x20\x00\x00\x00")
    yield "pcm8_list", wav(1, 1, 8000, 8, bytes(range(0, 256, 4)), chunks=b"LIST\x05\x00\x00\x00INFOx\x00")
    yield "pcm24", wav(1, 1, 22050, 24, bytes(range(48)))
    yield "pcm24_in_32", wav(0xFFFE, 1, 16000, 32, bytes(range(64)),
                             extension=struct.pack("<HHI", 22, 24, 4) + struct.pack("<H", 1) + GUID_TAIL)
    yield "pcm32", wav(1, 2, 48000, 32, bytes(range(64)))
    yield "float32", wav(3, 1, 16000, 32, struct.pack("<8f", 0.0, 0.5, -0.5, 1.0, -1.0, 0.25, float("nan"), float("inf")))
    yield "float32_extensible", wav(0xFFFE, 2, 32000, 32, struct.pack("<8f", *[i / 8 for i in range(8)]),
                                    extension=struct.pack("<HHI", 22, 32, 3) + struct.pack("<H", 3) + GUID_TAIL)
    # Sizes as recorders leave them past 4 GiB or when they stop early.
    yield "pcm16_size_0", with_data_length(wav(1, 2, 16000, 16, struct.pack("<64h", *ramp)), 0)
    yield "pcm16_size_0_list", wav(1, 1, 16000, 16, b"") + b"LIST\x04\x00\x00\x00INFO"
    yield "rf64_pcm16", rf64(1, 2, 16000, 16, struct.pack("<64h", *ramp))
    yield "rf64_float32", rf64(3, 1, 16000, 32, struct.pack("<4f", 0.0, 0.5, -0.5, 1.0))
    yield "rf64_short_ds64", rf64(1, 1, 16000, 16, struct.pack("<8h", *ramp[:8]), ds64_length=20)


def main(out):
    for name, seeds in (("jpeg_decode", jpeg_seeds()), ("png_decode", png_seeds()), ("wav", wav_seeds())):
        directory = Path(out) / name
        directory.mkdir(parents=True, exist_ok=True)
        for seed, data in seeds:
            (directory / seed).write_bytes(data)


if __name__ == "__main__":
    main(sys.argv[1])
