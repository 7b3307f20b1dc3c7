"""An audio frame ensemble computed the plain way, with NumPy and onnxruntime: the reference the
tests compare the engine with, and the script the benchmark races. Every member computes its own
spectrogram of the recording (nothing is shared) and runs through its own InferenceSession."""

from __future__ import annotations

import tomllib
import wave
from pathlib import Path

import numpy as np
import onnxruntime as ort


def read_wav(path) -> tuple[np.ndarray, int]:
    """16-bit PCM as float32 channels (channels x samples) and the rate."""
    with wave.open(str(path), "rb") as wav:
        rate, count, frames = wav.getframerate(), wav.getnchannels(), wav.readframes(wav.getnframes())
    data = np.frombuffer(frames, dtype="<i2").astype(np.float32) / np.float32(32768.0)
    return data.reshape(-1, count).T, rate


def _f32_file(path: Path) -> np.ndarray:
    return np.frombuffer(path.read_bytes(), dtype="<f4")


class Frontend:
    def __init__(self, directory: Path, table: dict):
        self.t = table
        n_fft, win = table["n_fft"], table["win_length"]
        self.window = np.zeros(n_fft, dtype=np.float32)
        start = (n_fft - win) // 2
        self.window[start:start + win] = _f32_file(directory / table["window_file"])
        self.bank = _f32_file(directory / table["filterbank_file"]).reshape(table["filter_rows"], -1)

    def chunk(self, x: np.ndarray) -> np.ndarray:
        n_fft, hop = self.t["n_fft"], self.t["hop_length"]
        padded = np.pad(x, n_fft // 2, mode="reflect")
        frames = x.size // hop + 1
        index = np.arange(n_fft)[None, :] + hop * np.arange(frames)[:, None]
        magnitude = np.abs(np.fft.rfft(padded[index] * self.window, axis=1)).astype(np.float32)
        return (self.bank @ magnitude.T).astype(np.float32)

    def spectrogram(self, x: np.ndarray) -> np.ndarray:
        size, keep = self.t["chunk_samples"], self.t["chunk_columns"]
        if x.size <= size:
            return self.chunk(x)
        parts = [self.chunk(x[k:k + size])[:, :keep] for k in range(0, x.size, size)
                 if x[k:k + size].size >= self.t["n_fft"]]
        return np.concatenate(parts, axis=1)

    def windows(self, spec: np.ndarray, starts: list[float]) -> tuple[np.ndarray, list[float]]:
        width, duration = self.t["window_columns"], self.t["window_duration_s"]
        cps = width / duration
        out, kept = [], []
        for s in starts:
            c0, c1 = int(cps * s), int(cps * (duration + s))
            first, stop = max(c0, 0), min(max(c1, 0), spec.shape[1])
            covered = max(stop - first, 0)
            if covered < self.t["min_coverage_columns"]:
                if self.t["short_window"] == "stop" and c0 >= 0:
                    break
                continue
            window = np.zeros((spec.shape[0], width), dtype=np.float32)
            d = max(-c0, 0)
            n = min(width - d, covered) if d < width else 0
            window[:, d:d + n] = spec[:, first:first + n]
            window -= window.min()
            top = window.max()
            window = np.clip(window / top, 0, 1) if top > 0 else np.zeros_like(window)
            if self.t["audio_power"] != 1.0:
                window = window ** np.float32(self.t["audio_power"])
            out.append(window)
            kept.append(s)
        return np.stack(out) if out else np.zeros((0, spec.shape[0], width), np.float32), kept


def start_times(lead: bool, duration: float, offset: float, window: float) -> list[float]:
    if duration - offset <= window:
        starts = [offset]
    else:
        starts, t = [], np.float32(offset)
        while t <= np.float32(duration) - np.float32(1.0):
            starts.append(float(t))
            t = np.float32(t + np.float32(window))
    if lead and offset < window:
        starts.insert(0, offset - window)
    return starts


def session(path: Path, threads: int | None = None) -> ort.InferenceSession:
    options = ort.SessionOptions()
    if threads:
        options.intra_op_num_threads = threads
    return ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])


def model_frame_map(frontend: Frontend, samples: np.ndarray, spec_model: dict, run: ort.InferenceSession,
                    frames: int, classes: int, rate_hz: float, batch: int, spec: np.ndarray | None = None):
    """One model's frame map over the recording; the spectrogram is computed here unless given."""
    duration = np.float32(samples.size) / np.float32(frontend.t["sample_rate"])
    if spec is None:
        spec = frontend.spectrogram(samples)
    starts = start_times(spec_model["lead_window"], float(duration), spec_model["offset_s"],
                         frontend.t["window_duration_s"])
    windows, kept = frontend.windows(spec, starts)
    n_frames = int(np.round(samples.size * rate_hz / frontend.t["sample_rate"]))
    sums, weights = np.zeros((n_frames, classes)), np.zeros(n_frames)
    if not kept:
        return None, n_frames
    feed = spec_model["input_name"]
    outputs = np.concatenate([run.run([spec_model["output_name"]], {feed: windows[i:i + batch, None]})[0]
                              for i in range(0, len(kept), batch)])
    for window_map, start in zip(outputs, kept):
        first = int(np.round(rate_hz * start))
        for k in range(frames):
            if 0 <= first + k < n_frames:
                sums[first + k] += window_map[k]
                weights[first + k] += 1
    return (sums / np.maximum(weights, 1e-12)[:, None]).astype(np.float32), n_frames


class Ensemble:
    """The ensemble directory's models in plain onnxruntime sessions."""

    def __init__(self, directory: str | Path, threads: int | None = None):
        self.dir = Path(directory)
        self.m = tomllib.loads((self.dir / "ensemble.toml").read_text())
        self.frontend = Frontend(self.dir, self.m["frontend"])
        self.sessions = [session(self.dir / member["file"], threads) for member in self.m["member"]]
        aux = self.m.get("auxiliary")
        self.aux_frontend = Frontend(self.dir, aux["frontend"]) if aux else None
        self.aux_session = session(self.dir / aux["file"], threads) if aux else None

    def frame_map(self, samples: np.ndarray) -> np.ndarray:
        """The combined map of a mono recording at the front end's rate, members one by one."""
        e = self.m["ensemble"]
        maps, n_frames = [], 0
        for member, run in zip(self.m["member"], self.sessions):
            frame_map, n_frames = model_frame_map(self.frontend, samples, member, run, e["frames_per_window"],
                                                  e["class_count"], e["frame_rate_hz"], e["inference_batch_size"])
            if frame_map is not None:
                maps.append(frame_map)
        mean = np.sum(maps, axis=0, dtype=np.float32) / np.float32(len(maps))
        aux = self.m.get("auxiliary")
        if aux:
            aux_map, _ = model_frame_map(self.aux_frontend, samples, aux, self.aux_session, aux["frames_per_window"],
                                         aux["class_count"], aux["frame_rate_hz"], e["inference_batch_size"])
            if aux_map is not None:
                labels = (self.dir / e["labels_file"]).read_text().split()
                aux_labels = (self.dir / aux["labels_file"]).read_text().split()
                for pair in aux["merge"]:
                    f, t = aux_labels.index(pair["from"]), labels.index(pair["to"])
                    rows = min(len(mean), len(aux_map))
                    mean[:rows, t] = np.fmax(mean[:rows, t], aux_map[:rows, f])
        return mean
