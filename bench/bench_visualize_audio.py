"""Audio visualisation benchmark: visualize_audio against the script a user would write
(librosa's log-mel, matplotlib's inferno colour map, Pillow for the PNGs), and the
peak memory of visualize_audio on a 1-hour recording.

It writes, at run time, a mel-spectrogram detector (48 kHz, n_fft 1024, hop 512,
128 bands) and recordings of bird-like chirps over noise at the model's rate, then:
  speed   one run of each side on a 10-minute recording, the same four layers
          written as PNG files; prints both times and the ratio (goal: 5x)
  memory  visualize_audio on a 1-hour 48 kHz recording in a fresh interpreter; prints
          the peak resident memory of the call against its decoded float32 samples
          (goal: the call's peak increase under 1.5x those samples)

Run: .venv/bin/python bench/bench_visualize_audio.py   (about a minute; --workdir DIR keeps the inputs)
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import visualize_audio_inputs as audio_inputs

SPEEDUP_GOAL = 5.0
MEMORY_GOAL = 1.5
SPEED_MINUTES = 10
MEMORY_MINUTES = 60


def time_engine(models: Path, wav: Path, out: Path) -> tuple[float, list]:
    import zembrel_engine as ze

    engine = ze.PyEngine("cpu", str(models))
    (result,) = engine.detect_audio([str(wav)], audio_inputs.MODEL_ID)
    start = time.perf_counter()
    layers = ze.visualize_audio(engine, [(str(wav), result)], output_dir=str(out))
    elapsed = time.perf_counter() - start
    segments = [(s.start_time_s, s.end_time_s, s.confidence) for s in result.segments]
    del engine
    return elapsed, (segments, result.duration_s, result.stride_s, len(layers[0]))


def time_script(wav: Path, segments, duration_s: float, stride_s: float, out: Path) -> float:
    import baseline_visualize_audio

    start = time.perf_counter()
    baseline_visualize_audio.visualize(wav, segments, duration_s, stride_s, out)
    return time.perf_counter() - start


MEMORY_PROBE = """
import json, sys
import zembrel_engine as ze

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

models, wav, model_id, out = sys.argv[1:5]
engine = ze.PyEngine("cpu", models)
(result,) = engine.detect_audio([wav], model_id)
# Reset the peak so that it covers the call alone.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
ze.visualize_audio(engine, [(wav, result)], output_dir=out)
print(json.dumps({"before": before, "peak": status("VmHWM"), "samples": round(result.duration_s * result.sample_rate)}))
"""


def measure_memory(models: Path, wav: Path, out: Path) -> dict:
    done = subprocess.run(
        [sys.executable, "-c", MEMORY_PROBE, str(models), str(wav), audio_inputs.MODEL_ID, str(out)],
        capture_output=True, text=True, check=True,
    )
    return json.loads(done.stdout.strip().splitlines()[-1])


def run(workdir: Path) -> None:
    models = workdir / "models"
    audio_inputs.write_model_dir(models)
    wav10 = audio_inputs.write_recording(workdir / "rec" / "ten_minutes.wav", SPEED_MINUTES * 60)

    engine_s, (segments, duration_s, stride_s, n_layers) = time_engine(models, wav10, workdir / "out_engine")
    script_s = time_script(wav10, segments, duration_s, stride_s, workdir / "out_script")
    ratio = script_s / engine_s
    print(f"{SPEED_MINUTES}-minute recording at {audio_inputs.SAMPLE_RATE} Hz, {len(segments)} segments, "
          f"{n_layers} layers written")
    print(f"  visualize_audio        {engine_s * 1000:9.1f} ms")
    print(f"  librosa + matplotlib   {script_s * 1000:9.1f} ms")
    print(f"  ratio                  {ratio:9.2f}x   (goal >= {SPEEDUP_GOAL}x: {'met' if ratio >= SPEEDUP_GOAL else 'MISSED'})")

    wav60 = audio_inputs.write_recording(workdir / "rec" / "one_hour.wav", MEMORY_MINUTES * 60)
    memory = measure_memory(models, wav60, workdir / "out_memory")
    decoded = memory["samples"] * 4
    increase = memory["peak"] - memory["before"]
    mib = 1024 * 1024
    print(f"{MEMORY_MINUTES}-minute recording at {audio_inputs.SAMPLE_RATE} Hz: decoded float32 samples "
          f"{decoded / mib:.0f} MiB")
    print(f"  resident before the call {memory['before'] / mib:7.0f} MiB")
    print(f"  peak during the call     {memory['peak'] / mib:7.0f} MiB ({memory['peak'] / decoded:.2f}x the samples)")
    print(f"  peak increase            {increase / mib:7.0f} MiB ({increase / decoded:.2f}x the samples; goal < "
          f"{MEMORY_GOAL}x: {'met' if increase < MEMORY_GOAL * decoded else 'MISSED'})")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workdir", type=Path, help="write the inputs and pictures here (default: a temporary directory)")
    args = parser.parse_args()
    if args.workdir:
        args.workdir.mkdir(parents=True, exist_ok=True)
        run(args.workdir)
    else:
        with tempfile.TemporaryDirectory(prefix="zembrel_bench_audio_") as scratch:
            run(Path(scratch))


if __name__ == "__main__":
    np.seterr(all="ignore")
    main()
