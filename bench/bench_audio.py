"""Audio benchmark: the engine's front end and PyEngine.detect_audio against librosa.

One command, from the repository root (after scripts/setup.sh and `pip install .[bench]`):
    .venv/bin/python bench/bench_audio.py [--repeats 5] [--workdir DIR] [--build-dir build/bench]

1. Front end on 1 and then 4 CPUs, each side in its own process pinned with taskset to the same
   quiet CPUs (the librosa side with as many BLAS threads), on the same 10-minute 48 kHz 16-bit
   WAV: decode, resample to 16 kHz and one log-mel spectrogram of the whole recording (n_fft 512,
   hop 160, 64 bands, Slaney, symmetric Hann, no centring, top_db 80). The engine side is bench_audio_frontend (configured and
   built here in Release mode, which also reports the time of each of its logged stages);
   the other side soundfile + librosa (soxr resampling).
2. End to end on the same file: PyEngine.detect_audio with a small generated mel sigmoid model
   (1 s windows every 0.5 s, batches of 16) against the script a user would write with
   soundfile, librosa and onnxruntime, with the same windows, batches and session settings.
3. Peak memory of PyEngine.detect_audio on a 1-hour 48 kHz recording, in a fresh process,
   against the recording's decoded float32 samples.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

# One BLAS thread for the end-to-end script (the front-end child is given its CPUs): NumPy's BLAS
# would otherwise spread the mel product.
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "models"))
from audio_models import mel_peak_sigmoid, mel_tables  # noqa: E402
from model_dirs import write_model_dir  # noqa: E402

import bench_inputs  # noqa: E402
from baseline_script import engine_like_threads  # noqa: E402
from bench_detect import median_ms  # noqa: E402

FILE_RATE = 48000
MEL = {"sample_rate": 16000, "n_fft": 512, "hop_length": 160, "n_mels": 64, "fmin": 0.0, "fmax": 8000.0,
       "top_db": 80.0}
WINDOW_S, STRIDE_S, BATCH = 1.0, 0.5, 16
FRONT_END_GOALS = {1: 4.0, 4: 10.0}
END_TO_END_GOAL, MEMORY_GOAL = 3.0, 2.5
MODEL_ID = "bench_calls"


def write_recording(path: Path, seconds: float) -> None:
    """Noise with 3 kHz tone bursts of 0.4 s every 5 s, written as 16-bit PCM in slices."""
    import soundfile

    rng = np.random.default_rng(3)
    with soundfile.SoundFile(str(path), "w", FILE_RATE, 1, subtype="PCM_16") as out:
        slice_s = 60
        for start in range(0, int(seconds), slice_s):
            t = start + np.arange(int(min(slice_s, seconds - start) * FILE_RATE)) / FILE_RATE
            burst = (t % 5.0) < 0.4
            out.write(0.01 * rng.standard_normal(t.size) + burst * 0.4 * np.sin(2 * np.pi * 3000.0 * t))


def median_s(fn, repeats):
    return median_ms(fn, repeats, warmup=1) / 1000.0


def build_frontend(build_dir: Path) -> Path:
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DZEMBREL_BUILD_BENCH=ON", f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", str(build_dir), "-j4", "bench_audio_frontend"], check=True,
                   stdout=subprocess.DEVNULL)
    return build_dir / "bench" / "bench_audio_frontend"


def librosa_mel(samples):
    import librosa
    import scipy.signal

    power = librosa.feature.melspectrogram(
        y=samples, sr=MEL["sample_rate"], n_fft=MEL["n_fft"], hop_length=MEL["hop_length"], center=False,
        window=scipy.signal.get_window("hann", MEL["n_fft"], fftbins=False), n_mels=MEL["n_mels"],
        fmin=MEL["fmin"], fmax=MEL["fmax"], htk=False, norm="slaney", power=2.0)
    return librosa.power_to_db(power, ref=1.0, amin=1e-10, top_db=MEL["top_db"])


def librosa_front_end(path):
    import librosa
    import soundfile

    samples, rate = soundfile.read(str(path), dtype="float32")
    return librosa_mel(librosa.resample(samples, orig_sr=rate, target_sr=MEL["sample_rate"]))


def pinned_run(command: list[str], cpus: str, env: dict | None = None) -> tuple[str, str, float, float]:
    """A child pinned to `cpus`: its output, minor page faults and peak resident MiB (its own, from wait4)."""
    import tempfile

    with tempfile.TemporaryFile("w+") as err:
        child = subprocess.Popen(["taskset", "-c", cpus, *command], stdout=subprocess.PIPE, stderr=err, text=True,
                                 env=env)
        out = child.stdout.read()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        errors = err.read()
    if child.returncode != 0:
        raise SystemExit(f"{command[0]} failed:\n{errors}")
    return out, errors, usage.ru_minflt, usage.ru_maxrss / 1024.0


def librosa_child(path: Path, repeats: int) -> None:
    """The librosa side in its own process: one run outside the figures, then the median."""
    librosa_front_end(path)
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        frames = librosa_front_end(path).shape[1]
        times.append((time.perf_counter() - start) * 1000)
    print(statistics.median(times), frames)


def front_end(path: Path, binary: Path, repeats: int, cpus: int) -> None:
    """Each side in its own process pinned to the same quiet CPUs; page faults are per run."""
    from bench_throughput import cpu_list

    pinned = cpu_list(cpus)
    args = [str(binary), str(path), *(str(MEL[k]) for k in ("sample_rate", "n_fft", "hop_length", "n_mels", "fmin",
                                                             "fmax", "top_db")), str(repeats), str(cpus)]
    out, err, engine_faults, engine_peak = pinned_run(args, pinned)
    ours, frames = out.split()
    stages = [line.split() for line in err.splitlines()]
    env = dict(os.environ, **{name: str(cpus) for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS",
                                                           "MKL_NUM_THREADS")})
    out, _, librosa_faults, librosa_peak = pinned_run(
        [sys.executable, str(Path(__file__).resolve()), "--librosa-child", str(path), "--repeats", str(repeats)],
        pinned, env)
    theirs, ref_frames = out.split()
    ours, theirs = float(ours), float(theirs)
    goal = FRONT_END_GOALS[cpus] if cpus in FRONT_END_GOALS else None
    verdict = "" if goal is None else f" (goal x{goal:g}: {'met' if theirs / ours >= goal else 'MISSED'})"
    print(f"front end, {cpus} CPU(s) ({pinned}): engine {ours:7.1f} ms   librosa {theirs:7.1f} ms   "
          f"x{theirs / ours:5.1f}{verdict}   frames {frames} / {ref_frames}")
    print(f"  page faults a run: engine {engine_faults / repeats:8.0f}   librosa {librosa_faults / (repeats + 1):8.0f};"
          f"   peak resident: engine {engine_peak:6.1f} MiB   librosa {librosa_peak:6.1f} MiB")
    print("  engine stages (ms): " + "  ".join(f"{name} {float(ms):.1f}" for name, ms in stages))


def user_script(path, session, input_name):
    """What a user writes today: decode, resample, log-mel per window, batches of 16, sigmoid."""
    import librosa
    import soundfile

    samples, rate = soundfile.read(str(path), dtype="float32")
    samples = librosa.resample(samples, orig_sr=rate, target_sr=MEL["sample_rate"])
    window, stride = int(WINDOW_S * MEL["sample_rate"]), int(STRIDE_S * MEL["sample_rate"])
    offsets = [0]
    while len(samples) - offsets[-1] > window and offsets[-1] + stride < len(samples):
        offsets.append(offsets[-1] + stride)
    found = []
    for begin in range(0, len(offsets), BATCH):
        batch = []
        for offset in offsets[begin:begin + BATCH]:
            chunk = samples[offset:offset + window]
            chunk = np.pad(chunk, (0, window - len(chunk)))
            batch.append(librosa_mel(chunk)[None])
        logits = session.run(None, {input_name: np.stack(batch).astype(np.float32)})[0].reshape(-1)
        found += [o for o, p in zip(offsets[begin:begin + BATCH], 1 / (1 + np.exp(-logits))) if p >= 0.5]
    return found


def end_to_end(path: Path, models: Path, repeats: int) -> None:
    import onnxruntime as ort

    import zembrel_engine as ze

    engine = ze.PyEngine("cpu", str(models))
    ours = median_s(lambda: engine.detect_audio([str(path)], MODEL_ID), repeats)
    options = ort.SessionOptions()
    options.intra_op_num_threads, options.inter_op_num_threads = engine_like_threads(), 1
    options.enable_cpu_mem_arena = False
    session = ort.InferenceSession(str(models / MODEL_ID / "model.onnx"), options, providers=["CPUExecutionProvider"])
    input_name = session.get_inputs()[0].name
    theirs = median_s(lambda: user_script(path, session, input_name), repeats)
    [result] = engine.detect_audio([str(path)], MODEL_ID)
    script_found = user_script(path, session, input_name)
    print(f"end to end  engine {ours * 1000:8.1f} ms   script  {theirs * 1000:8.1f} ms   "
          f"x{theirs / ours:5.1f} (goal x{END_TO_END_GOAL:.0f})   segments {len(result)} / {len(script_found)}")
    del engine


def peak_memory(workdir: Path, models: Path) -> None:
    hour = workdir / "hour_48k.wav"
    if not hour.exists():
        write_recording(hour, 3600.0)
    small = workdir / "small_48k.wav"
    write_recording(small, 2.0)
    # Resident memory sampled every 2 ms while the call runs (the lock is released meanwhile).
    code = textwrap.dedent(f"""
        import os, threading, time, zembrel_engine as ze
        page = os.sysconf("SC_PAGE_SIZE")
        def resident():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[1]) * page
        engine = ze.PyEngine("cpu", {str(models)!r})
        engine.detect_audio([{str(small)!r}], {MODEL_ID!r})
        before, peak, done = resident(), [0], threading.Event()
        def watch():
            while not done.is_set():
                peak[0] = max(peak[0], resident())
                time.sleep(0.002)
        watcher = threading.Thread(target=watch)
        watcher.start()
        [result] = engine.detect_audio([{str(hour)!r}], {MODEL_ID!r})
        done.set()
        watcher.join()
        print(before, peak[0], len(result))
    """)
    before, after, segments = map(int, subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                                                      text=True).stdout.split())
    decoded = 3600 * FILE_RATE * 4
    print(f"peak memory 1 h at 48 kHz: +{(after - before) / 2**20:7.1f} MiB over the loaded engine, "
          f"{(after - before) / decoded:4.2f}x its {decoded / 2**20:.0f} MiB of decoded float32 samples "
          f"(goal under {MEMORY_GOAL}x); {segments} segments")


def run(workdir: Path, build_dir: Path, repeats: int, front_end_only: bool = False) -> None:
    models = workdir / "models"
    write_model_dir(models, MODEL_ID, mel_tables(MODEL_ID, duration=WINDOW_S, stride=STRIDE_S, **MEL),
                    lambda p: mel_peak_sigmoid(p, n_mels=MEL["n_mels"]), ["call"])
    recording = workdir / "ten_minutes_48k.wav"
    if not recording.exists():
        write_recording(recording, 600.0)
    binary = build_frontend(build_dir)
    print(f"10-minute 48 kHz recording, model at {MEL['sample_rate']} Hz; medians of {repeats} runs")
    for cpus in (1, 4):
        front_end(recording, binary, repeats, cpus)
    if front_end_only:
        return
    end_to_end(recording, models, repeats)
    peak_memory(workdir, models)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--workdir", type=Path, help="keep the recordings and the model here")
    parser.add_argument("--build-dir", type=Path, default=ROOT / "build" / "bench")
    parser.add_argument("--front-end-only", action="store_true", help="only the front-end races")
    parser.add_argument("--librosa-child", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.librosa_child:
        return librosa_child(args.librosa_child, args.repeats)
    bench_inputs.run_in_workdir(args.workdir, "zembrel_bench_audio_",
                                lambda workdir: run(workdir, args.build_dir, args.repeats, args.front_end_only))


if __name__ == "__main__":
    main()
