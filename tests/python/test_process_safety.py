"""One process that never hangs: one thread pool for every model, fork and Ctrl-C.

Every check runs in a child interpreter with a timeout, so that a hang fails the test
instead of stopping the run."""

import json
import os
import re
import resource
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import write_models
from audio_models import mel_peak_sigmoid, mel_tables
from ensemble_dirs import chirp, sparse_wav, write_ensemble_dir, write_wav
from event_models import energy_event_model, event_tables
from model_dirs import write_box_detector_dir, write_model_dir

BOXES = np.array([[[0, 0, 32, 32, 0.9, 0], [20, 16, 64, 60, 0.8, 1]]], np.float32)
# AddressSanitizer's shadow memory alone is far beyond any cap on the address space.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
EIGHT_GIB = resource.RLIM_INFINITY if UNDER_ASAN else 8 << 30


def child(code, *args, env=None, timeout=120, script=None):
    # From a file, run in its directory, when one is given: the "spawn" start method imports the
    # main module again in every worker.
    full_env = {**os.environ, **(env or {})}
    if script is None:
        program, directory = ["-c", textwrap.dedent(code)], None
    else:
        script.write_text(textwrap.dedent(code))
        program, directory = [str(script)], script.parent
    return subprocess.run([sys.executable, *program, *map(str, args)], capture_output=True, text=True, env=full_env,
                          timeout=timeout, cwd=directory)


def check(done):
    assert done.returncode == 0, f"child failed ({done.returncode}):\n{done.stdout}\n{done.stderr}"
    return done.stdout


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    root = tmp_path_factory.mktemp("models")
    for i in range(40):
        write_model_dir(root, f"audio{i:02d}", mel_tables(f"audio{i:02d}"), mel_peak_sigmoid, labels=["call"])
    write_ensemble_dir(root, "five", members=[{"id": f"m{i}", "weights": (1.0, 0.5 / (i + 1), 0.25)} for i in range(4)],
                       auxiliary={"labels": ["call", "song"], "merge": [("call", "frog")]})
    write_models.write_batch_models(root, BOXES)
    # Windows five times as dense: many seconds of log-mel work over a long recording.
    write_model_dir(root, "dense", mel_tables("dense", stride=0.1), mel_peak_sigmoid, labels=["call"])
    # Long recordings allowed, and a transform eight times the usual one: clips of a few ms each.
    events = event_tables("events")
    events["preprocessing"].update(max_input_duration_s=3600.0, n_fft=4096)
    write_model_dir(root, "events", events, energy_event_model, labels=["tone", "noise"])
    return root


@pytest.fixture(scope="module")
def photos(tmp_path_factory):
    directory = tmp_path_factory.mktemp("photos")
    rng = np.random.default_rng(3)
    paths = []
    for i in range(6):
        path = directory / f"photo{i}.jpg"
        Image.fromarray(rng.integers(0, 256, (480, 640, 3), dtype=np.uint8)).save(path, quality=90)
        paths.append(str(path))
    return paths


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return str(write_wav(tmp_path_factory.mktemp("audio") / "chirp.wav", [chirp(6.0, 8000)], 8000))


THREADS = """
    import json, os, resource, sys
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), resource.RLIM_INFINITY))
    import zembrel_engine as ze
    model_dir, photos, recording = sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
    threads = lambda: len(os.listdir("/proc/self/task"))
    engine = ze.PyEngine("cpu", model_dir)
    counts = {"engine": threads()}
    engine.detect_audio([recording], "audio00")
    counts["one"] = threads()
    for i in range(1, 40):
        engine.detect_audio([recording], f"audio{i:02d}")
    counts["forty"] = threads()
    engine.detect_audio([recording], "five")
    engine.pipeline(photos, detector="boxes", classifier="colour")
    counts["ensemble_pipeline"] = threads()
    print(json.dumps(counts))
"""


def test_threads_stay_flat_however_many_models_load(model_dir, photos, recording):
    done = child(THREADS, EIGHT_GIB, model_dir, json.dumps(photos), recording,
                 env={"ZEMBREL_ENGINE_INTRA_THREADS": "8"})
    counts = json.loads(check(done))
    # The pool's seven threads start with the engine; models and batches add none that stay.
    assert counts["one"] == counts["engine"]
    assert counts["forty"] == counts["one"]
    assert counts["ensemble_pipeline"] == counts["one"]


# name -> (minutes, rate): each far longer than the time the check allows for the answer,
# at rates that go through every resampler on the way to the model's.
LONG = {"16k": (20, 16000), "44k": (20, 44100), "192k": (20, 192000), "24k": (20, 24000), "22k": (15, 22050)}


@pytest.fixture(scope="module")
def long_recordings(tmp_path_factory):
    directory = tmp_path_factory.mktemp("long")
    return {name: sparse_wav(directory / f"{name}.wav", minutes * 60, rate, head=chirp(10.0, rate))
            for name, (minutes, rate) in LONG.items()}


INTERRUPTED = """
    import json, sys, time
    import zembrel_engine as ze
    model_dir, method, model, long_paths, repeat, short_paths = sys.argv[1:7]
    long_paths, short_paths = json.loads(long_paths) * int(repeat), json.loads(short_paths)
    engine = ze.PyEngine("cpu", model_dir)
    if method == "visualize_audio":
        # The pictures of results found before: only drawing them is timed.
        pictured = lambda paths: list(zip(paths, engine.detect_audio(paths, model)))
        long_paths, short_paths = pictured(long_paths), pictured(short_paths)
        run = lambda items, _: ze.visualize_audio(engine, items)
    else:
        run = getattr(engine, method)
    before = repr(run(short_paths, model))
    print("running", flush=True)
    try:
        run(long_paths, model)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic())
    print("same" if repr(run(short_paths, model)) == before else "different")
"""


@pytest.mark.parametrize("method,model,long", [
    ("detect", "boxes", None), ("classify", "colour", None), ("embed", "mean", None),
    ("detect_audio", "audio00", "16k"),
    # The FFT resampler's stream; block means, then log-mel frames spread over the CPUs.
    ("detect_audio", "audio00", "44k"), ("detect_audio", "dense", "192k"),
    # The sinc resampler, then the cached spectrogram in blocks; the clips of a PCEN front end.
    ("detect_audio", "five", "24k"), ("detect_audio_events", "events", "22k"),
    ("visualize_audio", "audio00", "44k"),
])
def test_ctrl_c_stops_a_long_call_at_once(model_dir, photos, recording, long_recordings, method, model, long):
    if long is not None:
        long_paths, repeat, short_paths = [long_recordings[long]], 1, [recording]
    else:
        # The same photos over and over: a batch of many seconds.
        long_paths, repeat, short_paths = photos, 1000, photos
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(INTERRUPTED), str(model_dir), method, model,
                             json.dumps(long_paths), str(repeat), json.dumps(short_paths)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "running", proc.stderr.read()
        # Well inside the call: the shortest, one recording through one model, runs about 0.5 s.
        time.sleep(0.15)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    lines = out.split("\n")
    assert lines[0].startswith("interrupted"), out + err
    assert float(lines[0].split()[1]) - sent < 0.5
    assert lines[1] == "same"


CTRL_C_WHILE_LOGGING = """
    import logging, os, signal, sys, threading, time
    import zembrel_engine as ze
    model_dir, model, long_path, short_path = sys.argv[1:5]

    class CtrlC(logging.Handler):
        armed, sent = False, None

        def emit(self, record):
            # Ctrl-C while the call's own thread hands a record to Python: the interpreter
            # raises KeyboardInterrupt inside this handler.
            if CtrlC.armed and CtrlC.sent is None and threading.current_thread() is threading.main_thread():
                CtrlC.sent = time.monotonic()
                os.kill(os.getpid(), signal.SIGINT)

    # Before the first record: the engine keeps each logger's level once it has asked.
    logger = logging.getLogger("zembrel_engine")
    logger.setLevel(logging.INFO)
    logger.addHandler(CtrlC())
    engine = ze.PyEngine("cpu", model_dir)
    before = repr(engine.detect_audio([short_path], model))
    CtrlC.armed = True
    try:
        engine.detect_audio([long_path], model)
        print("finished")
    except KeyboardInterrupt:
        print("interrupted", time.monotonic() - CtrlC.sent)
    CtrlC.armed = False
    print("same" if repr(engine.detect_audio([short_path], model)) == before else "different")
"""


def test_ctrl_c_while_a_log_record_is_handled_is_not_lost(model_dir, recording, long_recordings):
    done = child(CTRL_C_WHILE_LOGGING, model_dir, "dense", long_recordings["192k"], recording, timeout=60)
    interrupted, same = check(done).splitlines()[-2:]
    assert interrupted.startswith("interrupted"), done.stdout + done.stderr
    assert float(interrupted.split()[1]) < 0.5
    assert same == "same"


FORK = """
    import json, multiprocessing, os, sys, threading, time
    import zembrel_engine as ze
    model_dir, photos, mode = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
    engine = ze.PyEngine("cpu", model_dir)
    expected = repr(engine.detect(photos, "boxes"))

    def in_child():
        try:
            return "same" if repr(engine.detect(photos, "boxes")) == expected else "different"
        except ze.ZembrelEngineError as error:
            return "refused: " + str(error)

    if mode != "idle":
        # Another thread is inside detect for the whole time the child is made.
        started = threading.Event()
        busy = threading.Thread(target=lambda: engine.detect(photos * 300, "boxes",
                                                             progress_callback=lambda *_: started.set()))
        busy.start()
        started.wait()
    if mode == "pool":
        with multiprocessing.get_context("fork").Pool(1) as pool:
            print(pool.apply_async(in_child).get(timeout=10))
    else:
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            os.write(write, in_child().encode())
            sys.exit(0)  # a normal exit: the engine object is released in the child too
        os.close(write)
        with os.fdopen(read) as answer:
            print(answer.read())
        deadline = time.monotonic() + 10
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            assert time.monotonic() < deadline, "the child did not exit"
            time.sleep(0.05)
    if mode != "idle":
        busy.join()
    print("parent", "same" if repr(engine.detect(photos, "boxes")) == expected else "different")
"""


@pytest.mark.parametrize("mode", ["idle", "busy", "pool"])
def test_fork_never_hangs_the_child(model_dir, photos, mode):
    if mode != "idle" and UNDER_ASAN:
        # The sanitizer's own allocator may be locked by a thread the child does not have.
        pytest.skip("AddressSanitizer's allocator is not fork-safe while other threads allocate")
    done = child(FORK, model_dir, json.dumps(photos), mode, env={"ZEMBREL_ENGINE_INTRA_THREADS": "4"}, timeout=60)
    answer, parent = check(done).splitlines()[-2:]
    if mode == "idle":
        assert answer == "same"
    else:
        assert answer.startswith("refused: This process was forked while an engine call was running")
        assert '"spawn" or "forkserver"' in answer
    assert parent == "parent same"


WORKER_ERRORS = """
    import concurrent.futures, json, multiprocessing, sys
    import zembrel_engine as ze

    engine = None

    def start(model_dir):
        global engine
        engine = ze.PyEngine("cpu", model_dir)

    def call(method, paths, model):
        return getattr(engine, method)(paths, model)

    if __name__ == "__main__":
        model_dir, kind, calls = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
        spawn = multiprocessing.get_context("spawn")
        if kind == "pool":
            pool = spawn.Pool(1, initializer=start, initargs=(model_dir,))
            run = lambda *args: pool.apply_async(call, args).get(timeout=60)
        else:
            pool = concurrent.futures.ProcessPoolExecutor(1, mp_context=spawn, initializer=start, initargs=(model_dir,))
            run = lambda *args: pool.submit(call, *args).result(timeout=60)
        with pool:
            for args in calls:
                try:
                    print(json.dumps(["returned", len(run(*args))]))
                except ze.ZembrelEngineError as error:
                    print(json.dumps([type(error).__name__, error.args, getattr(error, "__notes__", None)]))
"""


@pytest.mark.parametrize("kind", ["pool", "executor"])
def test_engine_errors_of_a_spawned_worker_reach_the_parent_whole(model_dir, photos, tmp_path, kind):
    missing = [str(tmp_path / "gone1.jpg"), str(tmp_path / "gone2.jpg")]
    first_failure = [f"first failure: {missing[0]}: Image file not found: {missing[0]}"]
    calls = [("detect", missing, "boxes"), ("embed", [photos[0], missing[0], photos[1]], "mean"),
             ("embed_aligned", missing, "mean"), ("detect", photos[:2], "boxes")]
    done = child(WORKER_ERRORS, model_dir, kind, json.dumps(calls), script=tmp_path / "workers.py")
    answers = [json.loads(line) for line in check(done).splitlines()]
    assert answers == [
        ["ZembrelEngineError", ["All files failed processing."], first_failure],
        ["EmbedPartialFailureError", ["1 of 3 files failed; use PyEngine.embed_aligned() to preserve input positions"],
         None],
        ["EmbedAllFailedError", ["All files failed processing."], first_failure],
        ["returned", 2],
    ]


README = Path(__file__).resolve().parents[2] / "README.md"
# Appended to a README pool example: the parent's own detect over the same paths.
SAME_AS_ONE_PROCESS = """

if __name__ == "__main__":
    import json
    if engine is None:
        engine = ze.PyEngine("cpu", "models")
    describe = lambda found: [(r.image_size, [repr(d) for d in r.detections]) for r in found]
    print(json.dumps({"batches": len(batches), "results": describe(results), "expected": describe(detect(paths))}))
"""


def readme_pool_examples():
    section = README.read_text().split("\n## Processes\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```python\n(.*?)^```$", section, re.S | re.M)
    return {re.search(r'get_context\("(\w+)"\)', block)[1]: block for block in blocks}


@pytest.mark.parametrize("start_method", ["spawn", "fork"])
def test_the_readme_pool_examples_run_as_written(tmp_path, start_method):
    example = readme_pool_examples()[start_method]
    model = re.search(r'engine\.detect\(paths, "(\w+)"\)', example)[1]
    write_box_detector_dir(tmp_path / "models", model, [[0.5, 0.5, 0.5, 0.5, 0.8, 0], [0.2, 0.3, 0.1, 0.2, 0.6, 1]])
    (tmp_path / "photos").mkdir()
    sizes = [(40 + i, 30 + 2 * i) for i in range(120)]
    for i, size in enumerate(sizes):
        Image.new("RGB", size, (i, 2 * i, 90)).save(tmp_path / "photos" / f"{i:03d}.jpg")
    done = child(example + SAME_AS_ONE_PROCESS, env={"ZEMBREL_ENGINE_INTRA_THREADS": "2"}, script=tmp_path / "example.py")
    answer = json.loads(check(done).splitlines()[-1])
    assert answer["batches"] > 1
    assert [tuple(size) for size, _ in answer["results"]] == sizes
    assert answer["results"] == answer["expected"]


SHORT_OF_THREADS = """
    import json, resource, sys
    import zembrel_engine as ze
    model_dir, photos = sys.argv[1], json.loads(sys.argv[2])

    def cap_address_space(spare):
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + spare, resource.RLIM_INFINITY))

    if sys.argv[3] == "pool":
        # Every thread reserves a 1 GiB stack: two fit, the pool's seven do not.
        cap_address_space(2560 << 20)
        try:
            ze.PyEngine("cpu", model_dir)
        except ze.ZembrelEngineError as error:
            print(error)
    else:
        engine = ze.PyEngine("cpu", model_dir)
        expected = repr(engine.detect(photos, "boxes"))
        cap_address_space(1536 << 20)
        print("same" if repr(engine.detect(photos * 3, "boxes")) == repr(engine.detect(photos, "boxes") * 3)
              and repr(engine.detect(photos, "boxes")) == expected else "different")
"""


@pytest.mark.skipif(UNDER_ASAN, reason="needs a cap on the address space")
@pytest.mark.parametrize("what,intra", [("pool", "8"), ("workers", "1")])
def test_threads_that_cannot_start_fail_cleanly(model_dir, photos, what, intra):
    def big_stacks():
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.RLIM_INFINITY))

    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SHORT_OF_THREADS), str(model_dir),
                           json.dumps(photos), what], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "ZEMBREL_ENGINE_INTRA_THREADS": intra}, preexec_fn=big_stacks)
    out = check(done).strip()
    if what == "pool":
        # Refused at construction, never a hang or an abort.
        assert out.startswith("ONNX Runtime error: cannot start the 7 threads of the intra-op thread pool")
    else:
        # Batch workers that cannot start leave their images to the calling thread.
        assert out == "same"
