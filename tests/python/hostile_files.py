"""Hostile inputs written by the tests: special files in place of images, recordings, model
and ensemble files, and small images and recordings whose headers promise far more than their
data holds."""

from __future__ import annotations

import io
import os
import struct
import zlib
from pathlib import Path

from PIL import Image


def jpeg_scans(data: bytes) -> list[tuple[int, int]]:
    """(start of the SOS marker, end of its entropy-coded data) for each scan."""
    scans, at = [], 2
    while at + 4 <= len(data) and data[at] == 0xFF and data[at + 1] != 0xD9:
        next_at = at + 2 + (data[at + 2] << 8 | data[at + 3])
        if data[at + 1] == 0xDA:
            end = next_at
            while end + 1 < len(data) and not (data[end] == 0xFF and data[end + 1] != 0 and data[end + 1] & 0xF8 != 0xD0):
                end += 1
            scans.append((at, end))
            next_at = end
        at = next_at
    return scans


def jpeg_bytes(size=(64, 64), colour=(90, 120, 40), progressive=False) -> bytes:
    out = io.BytesIO()
    Image.new("RGB", size, colour).save(out, "JPEG", quality=95, progressive=progressive)
    return out.getvalue()


def png_claiming(width: int, height: int) -> bytes:
    """A PNG header claiming a huge image, with a few bytes of pixel data."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\0" * 8)) + chunk(b"IEND", b"")


def jpeg_claiming(width: int, height: int, progressive=False) -> bytes:
    """A small JPEG whose frame header is patched to a huge size; its data ends early."""
    data = bytearray(jpeg_bytes(progressive=progressive))
    sof = data.index(b"\xff\xc2" if progressive else b"\xff\xc0")
    data[sof + 5:sof + 9] = struct.pack(">HH", height, width)
    return bytes(data)


def make_special(path: Path, kind: str) -> str:
    """A named pipe ("pipe"), a link to /dev/zero ("zero") or a directory ("folder") at `path`."""
    path.unlink(missing_ok=True)
    if kind == "pipe":
        os.mkfifo(path)
    elif kind == "zero":
        os.symlink("/dev/zero", path)
    else:
        path.mkdir()
    return str(path)


def write_special_files(directory: Path, suffix: str) -> dict[str, str]:
    """pipe<suffix>, zero<suffix> and folder<suffix>: name -> path."""
    directory.mkdir(parents=True, exist_ok=True)
    return {kind + suffix: make_special(directory / (kind + suffix), kind) for kind in ("pipe", "zero", "folder")}


# The reason each special file gives, as a fragment of its error.
SPECIAL_FILE_ERRORS = {
    "pipe": "not a regular file (named pipe)",
    "zero": "not a regular file (character device)",
    "folder": "Is a directory",
}


def write_hostile_images(directory: Path) -> dict[str, str]:
    """name -> path of each hostile image; none of them may hang, abort or decode."""
    directory.mkdir(parents=True, exist_ok=True)
    paths = {"pipe.jpg": make_special(directory / "pipe.jpg", "pipe"),
             "zero.png": make_special(directory / "zero.png", "zero"),
             "folder.jpg": make_special(directory / "folder.jpg", "folder")}

    def put(name, data):
        (directory / name).write_bytes(data)
        paths[name] = str(directory / name)

    good = jpeg_bytes()
    first_scan = jpeg_scans(good)[0]
    put("cut.jpg", good[: (first_scan[0] + first_scan[1]) // 2] + b"\xff\xd9")
    put("tall.jpg", jpeg_claiming(64, 18000))
    put("huge.jpg", jpeg_claiming(18000, 18000))
    put("huge_progressive.jpg", jpeg_claiming(18000, 18000, progressive=True))
    put("huge.png", png_claiming(18000, 14000))
    progressive = jpeg_bytes(progressive=True)
    start, end = jpeg_scans(progressive)[0]
    put("scans.jpg", progressive[:end] + progressive[start:end] * 300 + progressive[end:])
    # Forty bytes of garbage (no 0xFF) left at the end of the scan: libjpeg only warns of them.
    photo = jpeg_bytes(size=(70, 45))
    scan_end = jpeg_scans(photo)[0][1]
    put("garbled.jpg", photo[:scan_end] + bytes((i * 37 + 11) % 255 for i in range(40)) + photo[scan_end:])
    return paths


# The reason each hostile image gives, as a fragment of its error.
HOSTILE_IMAGE_ERRORS = {
    "pipe.jpg": SPECIAL_FILE_ERRORS["pipe"],
    "zero.png": SPECIAL_FILE_ERRORS["zero"],
    "folder.jpg": SPECIAL_FILE_ERRORS["folder"],
    "cut.jpg": "premature end of data segment",
    "tall.jpg": "premature end of data segment",
    "huge.jpg": "premature end of data segment",
    "huge_progressive.jpg": "premature end of data segment",
    "huge.png": "PNG: ",
    "scans.jpg": "too many scans (more than 256)",
    "garbled.jpg": "extraneous bytes before marker 0xd9",
}


def write_models(root: Path, hostile: bool = True) -> Path:
    """A detector "det", a classifier "cls", the image encoders of write_embed_dirs ("mean"
    among them) and a pipeline "camera"; with `hostile`, also model directories whose
    manifest, labels or model file is a special file."""
    import numpy as np

    from model_dirs import classifier_tables, constant_model, detector_tables, write_model_dir
    from write_models import write_embed_dirs

    rows = np.array([[[8, 8, 32, 32, 0.9, 1], [40, 40, 60, 60, 0.6, 0]]], dtype=np.float32)
    labelled = {**detector_tables("det"), "labels": {"file": "labels.txt", "format": "one_per_line"}}
    write_model_dir(root, "det", labelled, constant_model({"out": rows}), labels=["deer", "fox"])
    write_model_dir(root, "cls", classifier_tables("cls"),
                    constant_model({"out": np.array([[0.2, 0.8]], np.float32)}, (1, 3, 32, 32)), labels=["a", "b"])
    write_embed_dirs(root)
    (root / "camera").mkdir(parents=True, exist_ok=True)
    (root / "camera" / "pipeline.toml").write_text(
        '[pipeline]\nid = "camera"\n\n[[pipeline.steps]]\nmodel = "det"\nrole = "detector"\n\n'
        '[[pipeline.steps]]\nmodel = "cls"\nrole = "classifier"\n')
    if not hostile:
        return root
    for name in ("pipe_manifest", "zero_labels", "zero_model", "pipe_model"):
        write_model_dir(root, name, labelled, constant_model({"out": rows}), labels=["deer", "fox"])
    fp16 = {**labelled, "model": {**labelled["model"], "file_fp16": "model16.onnx"},
            "inference": {"strategy": "single", "precision": "fp16"}}
    write_model_dir(root, "zero_fp16", fp16, constant_model({"out": rows}), labels=["deer", "fox"])
    (root / "pipe_pipeline").mkdir()
    special = {"pipe_manifest": "manifest.toml", "zero_labels": "labels.txt", "zero_model": "model.onnx",
               "pipe_model": "model.onnx", "zero_fp16": "model16.onnx", "pipe_pipeline": "pipeline.toml"}
    for name, file in special.items():
        make_special(root / name / file, name.split("_")[0])
    return root


def wav_claiming(seconds: float, rate: int = 16000) -> bytes:
    """A 16-bit mono WAV header declaring `seconds` of samples, followed by eight bytes of them."""
    data_bytes = int(seconds * rate) * 2
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", data_bytes) + bytes(8)
    return b"RIFF" + struct.pack("<I", 4 + len(body) + data_bytes) + body


def write_hostile_recordings(directory: Path) -> dict[str, str]:
    """name -> path of each hostile recording: the special files and a header claiming 18 hours."""
    paths = write_special_files(directory, ".wav")
    (directory / "huge.wav").write_bytes(wav_claiming(18 * 3600.0))
    paths["huge.wav"] = str(directory / "huge.wav")
    return paths


def write_good_recordings(directory: Path) -> list[str]:
    """Two seconds of noise at 16 kHz, twice."""
    import numpy as np

    from ensemble_dirs import write_wav

    directory.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(3)
    return [str(write_wav(directory / f"{i}.wav", [0.3 * rng.standard_normal(32000)], 16000)) for i in range(2)]


def write_audio_models(root: Path, hostile: bool = True) -> Path:
    """A log-mel classifier "calls", an event detector "events" and an ensemble "birds"; with
    `hostile`, also the ensembles of write_hostile_ensembles."""
    import audio_models
    from ensemble_dirs import write_ensemble_dir
    from event_models import constant_event_maps, event_tables, ranked_peaks
    from model_dirs import write_model_dir

    write_model_dir(root, "calls", audio_models.mel_tables("calls", labels=False, threshold=0.0),
                    audio_models.mel_mean_logit)
    write_model_dir(root, "events", event_tables("events"), constant_event_maps(*ranked_peaks()),
                    labels=["bird", "frog"])
    write_ensemble_dir(root, "birds")
    if hostile:
        write_hostile_ensembles(root)
    return root


# An ensemble directory each, named after the file that is a special file there.
HOSTILE_ENSEMBLE_FILES = {
    "pipe_manifest_ensemble": "ensemble.toml",
    "pipe_labels_ensemble": "labels.txt",
    "zero_window_ensemble": "window.f32",
    "pipe_filterbank_ensemble": "filterbank.f32",
    "zero_member_ensemble": "m1.onnx",
    "folder_member_ensemble": "m2.onnx",
}


def write_hostile_ensembles(root: Path) -> dict[str, str]:
    """Ensemble directories whose manifest, labels, window, filterbank or member model is a
    special file: directory name -> path of that file."""
    from ensemble_dirs import write_ensemble_dir

    paths = {}
    for name, file in HOSTILE_ENSEMBLE_FILES.items():
        directory = write_ensemble_dir(root, name)
        paths[name] = make_special(directory / file, name.split("_")[0])
    return paths


def write_good_images(directory: Path) -> list[str]:
    directory.mkdir(parents=True, exist_ok=True)
    Image.new("RGB", (64, 64), (90, 120, 40)).save(directory / "a.jpg")
    Image.new("RGB", (80, 40), (200, 10, 10)).save(directory / "b.png")
    return [str(directory / "a.jpg"), str(directory / "b.png")]


def comparable(value):
    """A result in plain Python values (public attributes, arrays as lists), without timings."""
    import numpy as np

    if isinstance(value, (str, int, float, bool)) or value is None:
        return value
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return [comparable(v) for v in value]
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return value.tolist()
    return {name: comparable(getattr(value, name)) for name in dir(value)
            if not name.startswith("_") and name != "processing_time_ms" and not callable(getattr(value, name))}


def collect_messages(*loggers: str) -> list[str]:
    """The list that every record of the named loggers is appended to, as its message."""
    import logging

    messages = []

    class Collect(logging.Handler):
        def emit(self, record):
            messages.append(record.getMessage())

    for name in loggers:
        logging.getLogger(name).addHandler(Collect())
    return messages


def error_of(call):
    """The text of the ZembrelEngineError that call() raises; None when it returns."""
    import zembrel_engine as ze

    try:
        call()
    except ze.ZembrelEngineError as error:
        return str(error)
    return None
