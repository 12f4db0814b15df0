"""The package and the kestio tool answer alike: they share one layer for names, staging,
units and absent sections, and both agree with the library."""

import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import kestio
from kestio import _kestio

from conftest import study

# The ".kimg" rule looks at the last path component only, as the library's open does.
NAMES = ["scan", "scan.kimg", "scan.kimg.old", "study.kimg.d/scan", "a.kimg/b.kimg",
         "study.kimg.d/scan.kinfo"]


def files_under(directory):
    return {os.path.join(root, f) for root, _, files in os.walk(directory) for f in files}


@pytest.mark.parametrize("name", NAMES)
def test_names_are_the_librarys_through_the_package_and_the_tool(tmp_path, tool, name):
    full = tmp_path / "sets" / name
    full.parent.mkdir(parents=True, exist_ok=True)
    kestio.save(full, study(frames=1, planes=1))
    image, header, info = _kestio.names(str(full))
    assert files_under(tmp_path / "sets") == {image, header, info}
    with kestio.open(full) as img:
        assert img.name == image
    run = subprocess.run([tool, "info", "--json", str(full)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert json.loads(run.stdout)["image"] == image


@pytest.mark.parametrize("blocked", [".kimg", ".khdr", ".kinfo"])
def test_a_save_that_cannot_replace_every_file_leaves_the_earlier_set_as_it_was(tmp_path,
                                                                               blocked):
    name = tmp_path / "scan"
    kestio.save(name, study())
    others = [ext for ext in (".kimg", ".khdr", ".kinfo") if ext != blocked]
    earlier = {ext: (tmp_path / f"scan{ext}").read_bytes() for ext in others}
    there = tmp_path / f"scan{blocked}"
    there.unlink()
    there.mkdir()  # a file of the set that cannot be replaced
    (there / "inside").write_text("kept")
    with pytest.raises(kestio.Error) as caught:
        kestio.save(name, study(seed=8))
    assert f"scan{blocked}" in str(caught.value)
    for ext, content in earlier.items():
        assert (tmp_path / f"scan{ext}").read_bytes() == content
    assert (there / "inside").read_text() == "kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.khdr", "scan.kimg", "scan.kinfo"]


SMALL_LIMIT = r"""
import resource, signal, sys
import numpy as np
import kestio
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit then fails with EFBIG
resource.setrlimit(resource.RLIMIT_FSIZE, (2048, 2048))
try:
    kestio.save(sys.argv[1], np.ones((1, 200, 2, 2), np.float32))
except kestio.Error as e:
    print(e.filename, e.strerror, sep="|")
"""


def test_a_save_whose_info_file_cannot_be_written_whole_raises_and_writes_nothing(tmp_path):
    # The image (1600 bytes) fits under 2 KiB; the info file of 200 planes does not.
    run = subprocess.run([sys.executable, "-c", SMALL_LIMIT, str(tmp_path / "s")],
                         capture_output=True, text=True, env=os.environ)
    assert run.stderr == ""
    filename, text = run.stdout.strip().split("|")
    assert filename == str(tmp_path / "s.khdr")
    assert "the info file could not be written whole" in text
    assert list(tmp_path.iterdir()) == []


def test_a_garbage_header_raises_without_an_errno(tmp_path):
    kestio.save(tmp_path / "g", study())
    (tmp_path / "g.khdr").write_bytes(b"\xff" * 348)
    with pytest.raises(kestio.Error) as caught:
        kestio.open(tmp_path / "g")
    assert caught.value.errno is None
    assert caught.value.filename is not None


def test_threads_read_the_set_that_was_opened_even_once_it_is_replaced(tmp_path):
    name = tmp_path / "r"
    kestio.save(name, study(frames=4, seed=1))
    with kestio.open(name) as img:
        one = img.read(threads=1)
        kestio.save(name, study(frames=4, seed=2))  # the same shape, other values
        assert np.array_equal(img.read(threads=2), one)
        assert np.array_equal(img.read(threads=1), one)


def test_concurrent_saves_to_one_name_leave_one_whole_set(tmp_path):
    # Each save's values and device name agree; a set of some files of one save and some of
    # another would show as a device that is not its values'.
    name = tmp_path / "scan"
    failures = []

    def save(i):
        try:
            kestio.save(name, np.full((2, 3, 8, 8), float(i + 1), np.float32), device=str(i + 1))
        except Exception as failure:  # noqa: BLE001 (reported by the test)
            failures.append(failure)

    for round_ in range(20):
        threads = [threading.Thread(target=save, args=(round_ * 10 + k,)) for k in range(10)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        with kestio.open(name) as img:
            assert np.allclose(img.read(), float(img.device), rtol=1e-5, atol=0), round_
    assert sorted(p.name for p in tmp_path.iterdir()) == ["scan.khdr", "scan.kimg", "scan.kinfo"]


def test_a_set_without_decay_states_none_in_the_package_and_the_tool(tmp_path, tool):
    name = tmp_path / "scan"
    kestio.save(name, study())
    with kestio.open(name) as img:
        assert img.half_life_s is None and img.decay is None
    run = subprocess.run([tool, "info", "--json", str(name)], capture_output=True, text=True)
    answer = json.loads(run.stdout)
    assert answer["half_life_s"] is None and answer["decay"] is None


@pytest.mark.parametrize("unit, stored_as, factor", [
    ("Bq/mL", "Bq/cc", 1.0), ("BQML", "Bq/cc", 1.0), ("bq/cc", "Bq/cc", 1.0),
    ("kBq/mL", "Bq/cc", 1000.0), ("nCi/ml", "nCi/ml", 1.0), ("uCi/mL", "nCi/ml", 1000.0)])
def test_units_are_the_tools(tmp_path, unit, stored_as, factor):
    data = study()
    kestio.save(tmp_path / "f", data, unit=unit)
    kestio.save(tmp_path / "i", np.full((1, 1, 2, 2), 7, np.int16), unit=unit, factor=0.5)
    with kestio.open(tmp_path / "f") as img:
        assert img.unit == stored_as
        np.testing.assert_allclose(img.read(), data.astype(np.float64) * factor, rtol=1e-4,
                                   atol=np.abs(data).max() * factor / 32767)
    with kestio.open(tmp_path / "i") as img:
        assert img.unit == stored_as and np.all(img.read() == np.float32(3.5 * factor))
