"""Failures as kestio.Error with the library's text and the file, warnings as kestio.Warning,
nothing on the error stream, and writing refused before any file appears."""

import errno
import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import kestio
from conftest import study


@pytest.mark.parametrize("missing", [".kimg", ".kinfo", ".khdr"])
def test_a_missing_file_is_named(scan, missing, capfd):
    name, _ = scan
    os.remove(str(name) + missing)
    with pytest.raises(FileNotFoundError) as caught:
        kestio.load(name)
    assert isinstance(caught.value, kestio.Error)
    assert caught.value.errno == errno.ENOENT
    assert caught.value.filename == str(name) + missing
    assert capfd.readouterr().err == ""


def rewrite(path, edit):
    with open(path, "rb") as f:
        content = f.read()
    with open(path, "wb") as f:
        f.write(edit(content))


# (file, edit, the file named, words of the message)
DAMAGED = [
    (".kinfo", lambda b: b.replace(b"##KestInfo", b"#KestInfo", 1), ".kinfo",
     "not an info file"),
    (".kinfo", lambda b: b.replace(b"3 4\n", b"2 4\n", 1), ".kinfo",
     "gives 2 frames of 4 planes"),
    (".khdr", lambda b: b[:100], ".khdr", "not a header the library can decode"),
    (".kimg", lambda b: b[:-1], ".kimg", "planes missing from plane 3 of frame 2 on"),
]


@pytest.mark.parametrize("suffix, edit, named, words", DAMAGED,
                         ids=["info-first-line", "info-counts", "header-cut", "image-cut"])
def test_a_damaged_or_refused_set_raises_the_reason(scan, suffix, edit, named, words, capfd):
    name, _ = scan
    rewrite(str(name) + suffix, edit)
    with pytest.raises(kestio.Error) as caught:
        kestio.load(name)
    assert caught.value.filename == str(name) + named
    assert words in caught.value.strerror
    assert str(caught.value) == f"{name}{named}: {caught.value.strerror}"
    assert capfd.readouterr().err == ""


def test_planes_before_a_cut_stay_readable(scan):
    name, data = scan
    rewrite(str(name) + ".kimg", lambda b: b[: len(b) // 2])
    with kestio.open(name) as img:
        assert img.plane(0, 0).shape == data.shape[2:]
        with pytest.raises(kestio.Error, match="planes missing"):
            img.plane(3, 2)


def test_values_out_of_range_warn_in_plain_words(tmp_path, capfd):
    symmetric = np.array([-1.0, 0.0, 1.0, 1.0], dtype=np.float32).reshape(1, 1, 2, 2)
    with pytest.warns(kestio.Warning) as caught:
        kestio.save(tmp_path / "w", symmetric)
    # One warning for the call, naming how often the library said it; issued at the caller.
    assert len(caught) == 1
    assert str(caught[0].message) == ("values beyond the 16-bit range of their plane's scale were "
                                      "clamped to it (2 times)")
    assert caught[0].filename == __file__
    assert capfd.readouterr().err == ""
    assert kestio.load(tmp_path / "w").ravel().tolist() == pytest.approx([-1, 0, 1, 1], abs=1e-4)


def test_warnings_can_be_errors(tmp_path):
    symmetric = np.array([-2.0, 2.0], dtype=np.float32).reshape(1, 1, 1, 2)
    with warnings.catch_warnings():
        warnings.simplefilter("error", kestio.Warning)
        with pytest.raises(kestio.Warning):
            kestio.save(tmp_path / "e", symmetric)


OK = dict(data=study(3, 2, 4, 4))
# (keywords that make save refuse, the exception, words of its message)
REFUSED = [
    (dict(frame_start_ms=[0, 1], frame_duration_ms=[1, 1]), ValueError,
     "frame_start_ms holds 2 values for 3 frames"),
    (dict(frame_start_ms=[0, 1, 2], frame_duration_ms=[1, 1, 1, 1]), ValueError,
     "frame_duration_ms holds 4 values for 3 frames"),
    (dict(frame_start_ms=[[0, 1, 2]], frame_duration_ms=[1, 1, 1]), ValueError,
     "one value per frame"),
    (dict(frame_start_ms=[0, 1, 2]), ValueError, "go together"),
    (dict(frame_start_ms=[0, 5, 2], frame_duration_ms=[1, 1, 1]), ValueError, "not decrease"),
    (dict(frame_start_ms=[0, 1, 2], frame_duration_ms=[1, 0, 1]), ValueError, "positive"),
    (dict(frame_start_ms=[0, 1.5, 2], frame_duration_ms=[1, 1, 1]), ValueError, "whole"),
    (dict(frame_start_ms=[0, 1, 2**31], frame_duration_ms=[1, 1, 1]), ValueError, "32-bit"),
    (dict(data=study(3, 2, 4, 4)[0]), ValueError, "shaped (frames, planes, y, x)"),
    (dict(data=np.where(study(3, 2, 4, 4) > 50, np.nan, 1.0)), ValueError, "finite"),
    (dict(data=study(3, 2, 4, 4).astype(np.float64) * 1e38), ValueError, "finite"),
    (dict(data=np.zeros((1, 1, 1, 32768), np.float32)), ValueError, "1 .. 32767"),
    (dict(data=np.zeros((1, 0, 2, 2), np.float32)), ValueError, "1 .. 32767"),
    (dict(data=np.zeros((1, 1, 2, 2), complex)), TypeError, "real numbers"),
    (dict(factor=2.0), TypeError, "int16"),
    (dict(data=np.zeros((3, 2, 4, 4), np.int16), factor=np.ones((2, 3))), ValueError,
     "(frames, planes)"),
    (dict(data=np.zeros((3, 2, 4, 4), np.int16), offset=[np.inf, 0]), ValueError, "finite"),
    (dict(voxel_size=(1.0, 2.0)), ValueError, "3 or 4"),
    (dict(voxel_size=(1.0, np.nan, 2.0)), ValueError, "finite"),
    (dict(voxel_size=(1.0, 1e39, 2.0)), ValueError, "finite float32"),
    (dict(half_life_s=-1.0), ValueError, "positive"),
    (dict(decay=float("inf")), ValueError, "finite"),
    (dict(unit="Bq/litre"), ValueError, "unit"),
    (dict(device="two\nlines"), ValueError, "control"),
    (dict(device="x" * 128), ValueError, "127 bytes"),
    (dict(device="\u00e9" * 64), ValueError, "127 bytes, not 128"),  # 64 characters, 128 bytes
]


@pytest.mark.parametrize("keywords, error, words", REFUSED)
def test_inconsistent_keywords_are_refused_before_any_file_is_written(tmp_path, keywords, error,
                                                                      words):
    arguments = {**OK, **keywords}
    with pytest.raises(error) as caught:
        kestio.save(tmp_path / "x", arguments.pop("data"), **arguments)
    assert words in str(caught.value)
    assert list(tmp_path.iterdir()) == []


FULL_DISK = r"""
import resource, signal, sys
import numpy as np
import kestio
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG
resource.setrlimit(resource.RLIMIT_FSIZE, (3000, 3000))
try:
    kestio.save(sys.argv[1], np.ones((4, 4, 16, 16), np.float32))
except kestio.Error as e:
    print(type(e).__name__, e.filename, e.strerror, sep="|")
"""


def test_a_failed_write_keeps_the_earlier_set_and_leaves_no_file(scan, tmp_path):
    name, _ = scan
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    run = subprocess.run([sys.executable, "-c", FULL_DISK, str(name)], capture_output=True,
                         text=True, env=os.environ)
    assert run.stderr == ""
    kind, filename, text = run.stdout.strip().split("|")
    assert (kind, filename) == ("Error", str(name) + ".kimg")
    assert text.startswith("cannot write plane ") and "the image file could not be written" in text
    assert "Kest" not in text
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_a_directory_that_does_not_exist(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        kestio.save(tmp_path / "none" / "x", study(1, 1, 2, 2))
    assert isinstance(caught.value, kestio.Error)
    assert caught.value.filename == str(tmp_path / "none" / "x.kimg")
