"""Several Python threads at once: each gets its own results and its own failures, file sets
are opened one at a time, and transfers let other threads run."""

import os
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import kestio
from kestio import _kestio
from conftest import many_planes, study


def run_together(*jobs, rounds=20):
    """Runs each job `rounds` times in a thread of its own, all started at once."""
    start = threading.Barrier(len(jobs))
    failures = []

    def loop(job):
        start.wait()
        try:
            for _ in range(rounds):
                job()
        except BaseException as failure:  # noqa: B902 (reported by the test)
            failures.append(failure)

    threads = [threading.Thread(target=loop, args=(job,)) for job in jobs]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return failures


def test_two_threads_load_different_sets_at_once(tmp_path):
    a, b = study(4, 6, 32, 32, seed=1), study(2, 3, 16, 8, seed=2)
    kestio.save(tmp_path / "a", a)
    kestio.save(tmp_path / "b", b)
    expected = {"a": kestio.load(tmp_path / "a"), "b": kestio.load(tmp_path / "b")}

    def load(which):
        def job():
            np.testing.assert_array_equal(kestio.load(tmp_path / which), expected[which])
        return job

    assert run_together(load("a"), load("b")) == []


def test_a_failure_belongs_to_the_thread_that_hit_it(tmp_path, capfd):
    kestio.save(tmp_path / "good", study(2, 2, 8, 8))
    kestio.save(tmp_path / "bad", study(2, 2, 8, 8))
    with open(tmp_path / "bad.kinfo", "r+b") as f:
        f.write(b"# ")  # not "##KestInfo": the library refuses the info file, with a message

    def bad():
        with pytest.raises(kestio.Error, match="not an info file"):
            kestio.load(tmp_path / "bad")

    def good():
        kestio.load(tmp_path / "good")

    assert run_together(bad, good, good, rounds=50) == []
    assert capfd.readouterr().err == ""


def test_sets_of_different_shapes_written_at_once_each_get_their_own(tmp_path):
    shapes = [(1, 2, 3, 4), (2, 1, 5, 3), (3, 2, 2, 2), (1, 3, 4, 1)]

    def writer(i):
        def job():
            name = tmp_path / f"s{i}"
            kestio.save(name, study(*shapes[i], seed=i), voxel_size=(i + 1.0, 1.0, 2.0, i))
            with kestio.open(name) as img:
                assert img.shape == shapes[i]
                assert img.voxel_size == (i + 1.0, 1.0, 2.0, float(i))
        return job

    assert run_together(*(writer(i) for i in range(len(shapes)))) == []


def ran_meanwhile(call):
    """Whether this thread ran Python code while another thread was inside call().

    With a switch interval far beyond the test, the interpreter changes threads only where one
    lets go of it: the main thread can run while the other is inside call() only if call()
    released the interpreter (and lasted long enough for this thread to wake up and take it).
    """
    started = threading.Event()
    span = []

    def other():
        started.set()
        span.append(time.perf_counter())
        call()
        span.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        thread = threading.Thread(target=other)
        thread.start()
        started.wait()
        stamps = []
        deadline = time.perf_counter() + 0.3
        while time.perf_counter() < deadline:
            stamps.append(time.perf_counter())
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return any(span[0] < stamp < span[1] for stamp in stamps)


def test_transfers_release_the_interpreter(tmp_path):
    # The library positions its stream before every plane, which a pipe cannot do: a transfer
    # cannot be made to block on one, and this test times the calls instead. Planes of 4 M
    # values: each call lasts milliseconds, ample time for a thread to wake.
    data = np.linspace(-1.0, 3.0, 2 * 2048 * 2048, dtype=np.float32).reshape(1, 2, 2048, 2048)
    kestio.save(tmp_path / "g", data)
    reader = _kestio.Reader(str(tmp_path / "g.kimg"))
    out = np.empty(data.shape, np.float32)
    calls = {
        "plane": lambda: reader.plane(1, 0, 0),
        "frames": lambda: reader.frames(0, 1, 1),
        "frames_into": lambda: reader.frames_into(out, 0, 1, 0),
        "common": lambda: reader.frames(0, 1, 2),
    }
    # A busy machine may leave this thread unscheduled for a whole call: a held interpreter
    # fails every try, a released one only while the machine keeps this thread waiting.
    held = [what for what, call in calls.items()
            if not any(ran_meanwhile(call) for _ in range(5))]
    assert held == []


# A save commits under a lock on its directory: while the main thread holds that lock, the save
# waits in its commit, and the main thread can let go (once the staged files are there) only if
# saving let go of the interpreter.
LOCKED = r"""
import fcntl, glob, os, sys, threading, time
import numpy as np
import kestio
directory = sys.argv[1]
held = os.open(directory, os.O_RDONLY)
fcntl.flock(held, fcntl.LOCK_EX)
writer = threading.Thread(
    target=lambda: kestio.save(os.path.join(directory, "w"), np.ones((1, 1, 2, 3), np.float32)))
writer.start()
while len(glob.glob(os.path.join(directory, ".kestio-*", "w.*"))) < 3:
    time.sleep(0.01)  # until the save waits for the lock
fcntl.flock(held, fcntl.LOCK_UN)
writer.join()
print(sorted(os.listdir(directory)))
"""


def test_saving_releases_the_interpreter(tmp_path):
    try:
        run = subprocess.run([sys.executable, "-c", LOCKED, str(tmp_path)], capture_output=True,
                             text=True, timeout=60, env=os.environ)
    except subprocess.TimeoutExpired:
        pytest.fail("a thread saving a file set held the interpreter")
    assert (run.stdout, run.stderr) == ("['w.khdr', 'w.kimg', 'w.kinfo']\n", "")


def test_opening_for_the_common_scale_releases_the_interpreter(tmp_path):
    kestio.save(tmp_path / "many", many_planes(8))  # a 12 MB info file

    def common_scale():
        with kestio.open(tmp_path / "many") as img:
            img.common_scale  # noqa: B018 (opens the set again, with the GIL let go)

    assert any(ran_meanwhile(common_scale) for _ in range(5))


def test_the_common_scale_of_a_set_whose_image_became_a_pipe_is_refused(tmp_path):
    kestio.save(tmp_path / "c", np.arange(6, dtype=np.int16).reshape(1, 1, 2, 3))
    with kestio.open(tmp_path / "c") as img:
        os.rename(tmp_path / "c.kimg", tmp_path / "c.was")
        os.mkfifo(tmp_path / "c.kimg")
        with pytest.raises(kestio.Error, match="not a regular file") as caught:
            img.common_scale  # noqa: B018
        assert caught.value.filename == str(tmp_path / "c.kimg")
        os.remove(tmp_path / "c.kimg")
        kestio.save(tmp_path / "c", np.ones((1, 1, 2, 3), np.int16))  # another set, same name
        with pytest.raises(kestio.Error, match="replaced since it was opened"):
            img.common_scale  # noqa: B018
        assert img.read("float").tolist() == [[[[0, 1, 2], [3, 4, 5]]]]  # its own files still


def test_opening_releases_the_interpreter(tmp_path):
    # 8 x 32767 planes: an info file of 12 MB, which takes the library milliseconds to read.
    kestio.save(tmp_path / "many", many_planes(8))
    assert any(ran_meanwhile(lambda: kestio.open(tmp_path / "many").close()) for _ in range(5))


def calibrated_set(tmp_path, frames=7, planes=3, low=-1000, high=1000):
    """A set of int16 values with a factor and an offset of their own in every plane."""
    rng = np.random.default_rng(5)
    stored = rng.integers(low, high, (frames, planes, 9, 11), dtype=np.int16)
    factor = rng.uniform(0.5, 2.0, (frames, planes)).astype(np.float32)
    offset = rng.uniform(-50.0, 50.0, (frames, planes)).astype(np.float32)
    kestio.save(tmp_path / "par", stored, factor=factor, offset=offset)
    return tmp_path / "par"


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.filterwarnings("ignore::kestio.Warning")  # a common value at the scale's edge
@pytest.mark.parametrize("kind", ["float", "stored", "common"])
def test_frames_read_on_several_threads_are_those_of_one(tmp_path, kind):
    name = calibrated_set(tmp_path)
    with kestio.open(name) as img:
        one = img.read(kind, threads=1)
        for threads in (2, 3, 7, 64, None):
            assert same_bits(img.read(kind, threads=threads), one), threads
            out = np.full_like(one, 99)
            assert img.read(kind, out=out, threads=threads) is out
            assert same_bits(out, one), threads
        # The handle read on stays right for what follows: planes read again, one thread.
        assert same_bits(img.plane(2, 5, kind), one[5, 2])
        assert same_bits(img.read(kind, threads=1), one)
    if kind == "float":
        assert same_bits(kestio.load(name), one)


def test_warnings_of_reading_threads_reach_the_caller_as_from_one(tmp_path, capfd):
    name = calibrated_set(tmp_path)
    # Stored values past the planes' recorded maxima, in frames that different threads read:
    # each one lies outside the common scale's range, and the library says so per value.
    with kestio.open(name) as img:
        order = "<" if img.byte_order == "little-endian" else ">"
        frames, planes, rows, columns = img.shape
    plane_bytes = rows * columns * 2
    with open(str(name) + ".kimg", "r+b") as f:
        for frame, plane, count in ((1, 0, 3), (4, 2, 5), (6, 1, 2)):
            f.seek((frame * planes + plane) * plane_bytes)
            f.write(np.full(count, 32767, dtype=order + "i2").tobytes())

    def read(threads):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with kestio.open(name) as img:
                values = img.read("common", threads=threads)
        return values, [(str(w.message), w.category, w.filename) for w in caught]

    values, said = read(1)
    assert len(said) == 1 and int(said[0][0].rsplit("(", 1)[1].split()[0]) >= 10
    for threads in (2, 3, 7):
        assert read(threads)[1] == said
        assert same_bits(read(threads)[0], values)
    assert capfd.readouterr().err == ""


def test_a_failing_read_raises_as_from_one_thread_and_leaves_the_image_usable(tmp_path, capfd):
    name = calibrated_set(tmp_path)
    expected = kestio.load(name, threads=1)
    with open(str(name) + ".kimg", "r+b") as f:
        f.truncate(3 * 3 * 9 * 11 * 2 + 5)  # frames 3 on lack planes, plane 0 of 3 a part

    def failure(threads):
        with pytest.raises(kestio.Error) as caught:
            kestio.load(name, threads=threads)
        return str(caught.value), caught.value.filename

    one = failure(1)
    assert "planes missing from plane 0 of frame 3 on" in one[0]
    assert one[1] == str(name) + ".kimg"
    assert [failure(t) for t in (2, 4, 7)] == [one] * 3
    assert capfd.readouterr().err == ""

    # A set that cannot be opened again (its info file gone) is read by the one handle.
    os.mkdir(tmp_path / "again")
    name = calibrated_set(tmp_path / "again")
    with kestio.open(name) as img:
        os.remove(str(name) + ".kinfo")
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert same_bits(img.read(threads=4), expected)
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("threads, error", [(0, ValueError), (-2, ValueError),
                                            (1.5, TypeError), (True, TypeError)])
def test_a_thread_count_is_a_positive_int(scan, threads, error):
    name, _ = scan
    with pytest.raises(error, match="threads"):
        kestio.load(name, threads=threads)
