"""Hostile and damaged inputs: bounded memory, no hanging on a FIFO, Ctrl-C honoured, nothing
substituted on save, arguments refused in words that name them."""

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kestio
from conftest import many_planes, study


def header_claiming(path, x, y):
    """Rewrites the set's header to claim planes of x by y pixels (the dimensions are 4-byte
    big-endian words in the XDR header: dim[0] = 4, then x, y, planes, frames)."""
    header = bytearray(path.read_bytes())
    with kestio.open(path) as img:
        frames, planes, rows, columns = img.shape
    old = np.array([4, columns, rows, planes, frames], ">i4").tobytes()
    at = header.find(old)
    assert at > 0 and header.find(old, at + 1) < 0
    header[at:at + 20] = np.array([4, x, y, planes, frames], ">i4").tobytes()
    path.write_bytes(bytes(header))


# Under AddressSanitizer the address space cannot be limited (its shadow memory reserves
# terabytes of it): there the peak resident size alone tells.
LIMITED = r"""
import os, resource, sys
import kestio
if "libasan" not in os.environ.get("LD_PRELOAD", ""):
    resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))   # 1 GiB of address space
try:
    kestio.load(sys.argv[1])
except kestio.Error as failure:
    print(failure.filename, failure.strerror, sep="\n")
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def test_a_tiny_set_claiming_huge_planes_is_refused_before_any_allocation(tmp_path):
    kestio.save(tmp_path / "huge", np.zeros((2, 4, 1, 1), np.int16))
    header_claiming(tmp_path / "huge.khdr", 32767, 32767)  # 32767 x 32767 x 4 x 2: 34 GB
    size = sum(os.path.getsize(n) for n in kestio._kestio.names(str(tmp_path / "huge")))
    assert size < 1200
    run = subprocess.run([sys.executable, "-c", LIMITED, str(tmp_path / "huge")],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    name, why, peak_kib = run.stdout.splitlines()
    assert name == str(tmp_path / "huge.kimg")
    assert "planes missing from plane 0 of frame 0" in why
    assert int(peak_kib) < 200_000
    with kestio.open(tmp_path / "huge") as img:
        for call in (lambda: img.plane(0), lambda: img.frame(1), lambda: img.dataobj[0, 0, 0],
                     lambda: img.dataobj.get_unscaled(), lambda: img.read("stored")):
            with pytest.raises(kestio.Error, match="planes missing"):
                call()


# Each of the three files in turn is a FIFO nobody writes to: without O_NONBLOCK opening it
# would wait for a writer for ever (and SIGINT would not end the wait).
FIFO = r"""
import sys
import kestio
for call in (kestio.open, kestio.load):
    try:
        call(sys.argv[1])
    except kestio.Error as failure:
        print(failure.filename, failure.strerror, sep=": ")
"""


@pytest.mark.parametrize("suffix", [".kimg", ".khdr", ".kinfo"])
def test_a_fifo_in_a_set_is_refused_at_once(tmp_path, suffix):
    kestio.save(tmp_path / "p", np.zeros((1, 1, 2, 3), np.int16))
    os.remove(tmp_path / ("p" + suffix))
    os.mkfifo(tmp_path / ("p" + suffix))
    run = subprocess.run([sys.executable, "-c", FIFO, str(tmp_path / "p")],
                         capture_output=True, text=True, timeout=30)
    said = f"{tmp_path / ('p' + suffix)}: not a regular file (a FIFO)\n"
    assert (run.stdout, run.stderr, run.returncode) == (said * 2, "", 0)


def test_a_directory_in_place_of_a_file_is_refused_naming_it(tmp_path):
    kestio.save(tmp_path / "d", np.zeros((1, 1, 2, 3), np.int16))
    os.remove(tmp_path / "d.kinfo")
    os.mkdir(tmp_path / "d.kinfo")
    with pytest.raises(kestio.Error, match=r"not a regular file \(a directory\)") as caught:
        kestio.open(tmp_path / "d")
    assert caught.value.filename == str(tmp_path / "d.kinfo")


def io_read_bytes():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])


def test_threads_read_the_info_file_once(tmp_path):
    # 4 x 32767 planes of 2 pixels: the info file is 6 MB, the image file 0.5 MB.
    stored = many_planes(4)
    stored.flat = np.arange(stored.size)
    kestio.save(tmp_path / "many", stored, factor=0.5)
    info = os.path.getsize(tmp_path / "many.kinfo")
    with kestio.open(tmp_path / "many") as img:
        one = img.read(threads=1)
        before = io_read_bytes()
        several = img.read(threads=8)
        read = io_read_bytes() - before
    assert one.tobytes() == several.tobytes()
    assert read < 2 * stored.nbytes < info / 4


def interrupted_read(img, threads, out):
    """img.read into out with SIGINT sent 10 ms after its start: the time it took to raise
    KeyboardInterrupt."""
    main = threading.main_thread().ident
    timer = threading.Timer(0.01, lambda: signal.pthread_kill(main, signal.SIGINT))
    start = time.perf_counter()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        img.read(out=out, threads=threads)
        time.sleep(5)  # the read ended before the signal came: the handler raises here
    took = time.perf_counter() - start
    timer.join()
    return took


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(),
                    reason="signal handlers run on the main thread")
@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_ends_a_load_within_a_fraction_of_a_second(tmp_path, threads):
    # 16 frames of 64 planes of 256 x 256: 128 MiB of stored values.
    stored = np.ones((16, 64, 256, 256), np.int16)
    kestio.save(tmp_path / "big", stored)
    out = np.full(stored.shape, np.nan, np.float32)
    with kestio.open(tmp_path / "big") as img:
        start = time.perf_counter()
        img.read(out=out, threads=threads)
        whole = time.perf_counter() - start
        out[:] = np.nan
        took = interrupted_read(img, threads, out)
        assert took < 0.3
        if whole > 0.5:  # a machine (or a build) slow enough to see where it stopped
            assert np.isnan(out[-1, -1]).all()
        assert img.read(threads=threads).min() == 1.0  # and the image reads as before


@pytest.mark.parametrize("values", [[3.4028235e38, -3.4028235e38], [1e-44, 0.0],
                                    [-1e-44, 1e-45]])
def test_save_refuses_float_values_a_set_would_not_give_back(tmp_path, values):
    data = np.array(values, np.float32).reshape(1, 1, 1, 2)
    kestio.save(tmp_path / "old", np.ones((1, 1, 1, 2), np.float32))
    before = {n: open(n, "rb").read() for n in kestio._kestio.names(str(tmp_path / "old"))}
    with pytest.warns(kestio.Warning) if values[0] > 1 else _nothing():
        with pytest.raises(ValueError, match="plane 0 of frame 0: the value .* would read back"):
            kestio.save(tmp_path / "old", data)
    assert {n: open(n, "rb").read() for n in before} == before
    assert sorted(os.listdir(tmp_path)) == ["old.khdr", "old.kimg", "old.kinfo"]


class _nothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


@pytest.mark.filterwarnings("ignore::kestio.Warning")  # a value at the scale's very edge
@pytest.mark.parametrize("values", [[3.4028e38, -3.4028e38], [1e-36, 0.0], [-3.0e38, 1.0]])
def test_values_at_the_edges_that_a_set_holds_are_saved_within_a_step(tmp_path, values):
    data = np.array(values, np.float32).reshape(1, 1, 1, 2)
    kestio.save(tmp_path / "edge", data)
    back = kestio.load(tmp_path / "edge").ravel()
    largest = np.abs(data).max()
    assert np.all(np.isfinite(back))
    assert np.all(np.abs(back - data.ravel()) <= largest / 32767.0 + largest * 1e-5)


@pytest.mark.parametrize("factor, offset, words", [
    (1e-46, 0.0, "factor 1e-46 is below the smallest normal float32, 1.17549e-38: a set "
                 "would keep it as 0"),
    (1e-40, 0.0, "factor 1e-40 is below .* fewer digits"),
    (0.5, 1e-45, "offset 1e-45 is below"),
    (3e38, 0.0, r"plane 0 of frame 0: the stored value -32768 would read back as -inf"),
    (1e34, -3.4e38, r"the stored value -32768 would read back as -inf")])
def test_save_refuses_a_calibration_a_set_cannot_keep(tmp_path, factor, offset, words):
    stored = np.array([-32768, 0, 32767], np.int16).reshape(1, 1, 1, 3)
    with pytest.raises(ValueError, match=words):
        kestio.save(tmp_path / "cal", stored, factor=factor, offset=offset)
    assert os.listdir(tmp_path) == []


PYBIND = ("incompatible function arguments", "Invoked with", "Unable to cast", "pybind11")


@pytest.mark.parametrize("call, error, words", [
    (lambda d: kestio.load(3), TypeError, "name must be a str"),
    (lambda d: kestio.open(None), TypeError, "name must be a str"),
    (lambda d: kestio.load(d, threads="2"), TypeError, "threads must be"),
    (lambda d: kestio.open(d).plane("a"), TypeError, "plane index must be an integer"),
    (lambda d: kestio.open(d).frame(1.5), TypeError, "frame index must be an integer"),
    (lambda d: kestio.open(d).read(out=[0.0]), TypeError, "out must be a numpy array"),
    (lambda d: kestio.open(d).read(out=np.zeros((3, 4, 5, 6), np.float64)), TypeError,
     "out must be a float32 array"),
    (lambda d: kestio.open(d).read(out=np.zeros((3, 4), np.float32)), ValueError,
     r"out must be shaped \(3, 4, 5, 6\)"),
    (lambda d: kestio.open(d).read("stored", out=np.zeros((3, 4, 5, 6), np.int16)[..., ::2]),
     ValueError, "out must be shaped"),
    (lambda d: kestio.open(d).to_dask(planes=0), ValueError, "planes must be at least 1"),
    (lambda d: kestio.open(d).dataobj.read(0, threads="2"), TypeError, "threads must be"),
    (lambda d: kestio.save(d, "text"), TypeError, "data must hold real numbers"),
    (lambda d: kestio.save(d, [[[[1.0]], [[1.0, 2.0]]]]), TypeError, "data must hold numbers"),
    (lambda d: kestio.save(d, study(), voxel_size=2.0), TypeError, "voxel_size must be"),
    (lambda d: kestio.save(d, study(), voxel_size=("a", 1, 1)), TypeError, "voxel_size must"),
    (lambda d: kestio.save(d, study(), voxel_size=[[1, 2, 3]]), TypeError, "voxel_size must"),
    (lambda d: kestio.save(d, study(), half_life_s="long"), TypeError, "half_life_s must"),
    (lambda d: kestio.save(d, study(), decay=[1]), TypeError, "decay must be"),
    (lambda d: kestio.save(d, study(), unit=["Bq/cc"]), ValueError, "unit must be one of"),
    (lambda d: kestio.save(d, study().astype(np.int16), factor="x"), TypeError,
     "factor must hold numbers"),
    (lambda d: kestio.save(d, study(), affine="x"), TypeError, "affine must hold numbers"),
    (lambda d: kestio.save(d, study(), frame_start_ms=["a"] * 3, frame_duration_ms=[1] * 3),
     TypeError, "frame_start_ms must hold numbers"),
])
def test_a_wrong_argument_is_refused_naming_it(scan, call, error, words):
    name, _ = scan
    with pytest.raises(error, match=words) as caught:
        call(name)
    assert not any(w in str(caught.value) for w in PYBIND)
