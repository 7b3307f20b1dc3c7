"""Writes a demo detector and a few camera-trap-like JPEGs, then lists the models,
detects animals and tells day from night on each image, summarises the batch and
writes annotated copies of the images and a COCO export; then writes a demo audio
classifier and a few recordings, prints the calls it finds in them and writes the
pictures of each recording's detections, runs a demo audio frame ensemble over the same
recordings, and writes a demo event detector and a recording with three chirps and
prints the events it finds."""

import argparse
import tempfile
from pathlib import Path

import zembrel_engine as ze
from demo_audio import (AUDIO_MODEL_ID, CHIRPS, EVENT_MODEL_ID, write_chirp_recording, write_demo_audio_model_dir,
                        write_demo_event_model_dir, write_sample_recordings)
from demo_ensemble import ENSEMBLE_ID, write_demo_ensemble_dir
from demo_images import write_sample_images
from demo_model import write_demo_model_dir, MODEL_ID


def write_outputs(out: Path, results) -> None:
    """Annotated copies with captions, a COCO export and the batch summary."""
    items = [(result.path, result) for result in results]
    annotated = out / "annotated"
    ze.visualize(items, str(annotated), show_labels=True)
    coco = out / "detections_coco.json"
    ze.export_results(items, "coco", str(coco))
    summary = ze.summarize(results)
    print(f"summary: {summary['total_detections']} detection(s) in {summary['images_with_detections']} of "
          f"{summary['total_images']} image(s), mean confidence {summary['confidence_mean']:.2f}")
    print(f"annotated copies in {annotated}")
    print(f"COCO export in {coco}")


def run(out: Path, device: str) -> None:
    models = out / "models"
    write_demo_model_dir(models)
    write_demo_audio_model_dir(models)
    write_demo_ensemble_dir(models)
    write_demo_event_model_dir(models)
    recording = write_chirp_recording(out / "audio" / "chirps.wav")
    images = write_sample_images(out / "images")
    recordings = write_sample_recordings(out / "recordings")

    engine = ze.PyEngine(device, str(models))
    print(engine)
    print("active device:", engine.active_device())
    print("models:")
    for info in engine.list_models():
        print(" ", info, "-", info.description)

    print(f"detections with {MODEL_ID}, images in {out / 'images'}:")
    # A file that fails is left out, so each result is matched to its image by its own path.
    results = engine.detect(images, MODEL_ID)
    for result in results:
        path = Path(result.path)
        light = ze.day_night(result.path)
        width, height = result.image_size
        print(f"  {path.name}: {width}x{height}, {light['classification']} "
              f"(mean brightness {light['mean_brightness']:.1f}), {len(result)} detection(s), "
              f"{result.processing_time_ms:.1f} ms")
        for detection in result.detections:
            print(f"    {detection.label} {detection.confidence:.2f} at pixels {detection.bbox.to_pixels(width, height)}")
    write_outputs(out, results)

    print(f"calls found by {AUDIO_MODEL_ID}, recordings in {out / 'recordings'}:")
    audio_results = engine.detect_audio(recordings, AUDIO_MODEL_ID)
    for result in audio_results:
        path = Path(result.path)
        calls = [s for s in result.segments if s.classes[0].label != "background"]
        print(f"  {path.name}: {result.duration_s:.1f} s analysed at {result.sample_rate} Hz in windows of "
              f"{result.window_s:.1f} s every {result.stride_s:.1f} s, {len(calls)} window(s) with a call, "
              f"{result.processing_time_ms:.1f} ms")
        for segment in calls:
            best = segment.classes[0]
            print(f"    {segment.start_time_s:.1f}-{segment.end_time_s:.1f} s: {best.label} {best.probability:.2f}")

    pictures = out / "audio_pictures"
    ze.visualize_audio(engine, [(result.path, result) for result in audio_results], output_dir=str(pictures),
                       show_windows=True)
    print(f"spectrogram, segment, window, heat map and range layers of each recording in {pictures}:")
    for picture in sorted(pictures.rglob("*.png")):
        print(f"  {picture.relative_to(pictures)}")

    print(f"frames found by the audio frame ensemble {ENSEMBLE_ID}:")
    for result in engine.detect_audio(recordings, ENSEMBLE_ID):
        path = Path(result.path)
        print(f"  {path.name}: {result.duration_s:.1f} s at {result.sample_rate} Hz in frames of "
              f"{result.window_s:.2f} s, {len(result)} frame(s) above the threshold, "
              f"{result.processing_time_ms:.1f} ms")
        for start, end, label, best in frame_spans(result.segments):
            print(f"    {start:.1f}-{end:.1f} s: {label} up to {best:.2f}")

    chirp_spans = ", ".join(f"{start:.1f}-{start + length:.1f} s" for start, length, *_ in CHIRPS)
    print(f"time-frequency events with {EVENT_MODEL_ID} in {recording.name}, {len(CHIRPS)} chirps at {chirp_spans}; "
          "an event covers a fixed patch of time and frequency, so a long sweep can give several:")
    [result] = engine.detect_audio_events([str(recording)], EVENT_MODEL_ID)
    print(f"  {result}, {result.processing_time_ms:.1f} ms")
    for event in result.events:
        classes = ", ".join(f"{c.label} {c.probability:.2f}" for c in event.classes)
        print(f"    {event.start_time_s:.2f}-{event.end_time_s:.2f} s, {event.low_freq_hz:.0f}-{event.high_freq_hz:.0f} Hz, "
              f"peak {event.peak_freq_hz:.0f} Hz, confidence {event.confidence:.2f} ({classes}), "
              f"chirp {chirp_of(event)}")


def chirp_of(event):
    """The 1-based number of the chirp the event overlaps most."""
    overlaps = [min(event.end_time_s, start + length) - max(event.start_time_s, start) for start, length, *_ in CHIRPS]
    return 1 + overlaps.index(max(overlaps))


def frame_spans(segments):
    """Neighbouring one-frame segments with the same best class, joined for printing."""
    spans = []
    for segment in segments:
        label = segment.classes[0].label
        if spans and spans[-1][2] == label and abs(spans[-1][1] - segment.start_time_s) < 1e-4:
            spans[-1] = (spans[-1][0], segment.end_time_s, label, max(spans[-1][3], segment.confidence))
        else:
            spans.append((segment.start_time_s, segment.end_time_s, label, segment.confidence))
    return spans


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--device", default="cpu", help="auto, cpu, cuda or cuda:N")
    parser.add_argument("--out", type=Path, help="keep the demo model and images here (default: a temporary directory)")
    args = parser.parse_args()

    if args.out:
        run(args.out, args.device)
    else:
        with tempfile.TemporaryDirectory(prefix="zembrel_demo_") as scratch:
            run(Path(scratch), args.device)
            print("(the temporary directory is removed now; pass --out DIR to keep the files)")


if __name__ == "__main__":
    main()
