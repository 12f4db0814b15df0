"""Writing file sets and reading them back: values, metadata, the three kinds of values."""

import subprocess
import sys

import numpy as np
import pytest

import kestio
from conftest import METADATA, study


def test_float_round_trip_keeps_values_within_a_step_and_every_field(scan):
    name, data = scan
    with kestio.open(name) as img:
        assert img.shape == data.shape
        assert img.voxel_size == METADATA["voxel_size"]
        assert img.device == METADATA["device"]
        assert img.byte_order == ("little-endian" if sys.byteorder == "little" else "big-endian")
        assert (img.half_life_s, img.decay, img.unit) == (6586.2, 0.82, "Bq/cc")
        assert img.frame_start_ms.tolist() == METADATA["frame_start_ms"]
        assert img.frame_duration_ms.tolist() == METADATA["frame_duration_ms"]
        assert img.frame_mid_s.tolist() == [30.0, 90.0, 180.0]
        assert img.factor.shape == img.offset.shape == (3, 4)
        assert img.factor.dtype == np.float32 and np.all(img.offset == 0)
        stored = img.read("stored")
        assert img.stored_min.tolist() == stored.min(axis=(2, 3)).tolist()
        assert img.stored_max.tolist() == stored.max(axis=(2, 3)).tolist()
        # Each plane's largest magnitude fills the 16-bit range.
        assert np.all(np.maximum(-img.stored_min, img.stored_max) >= 32766)
        values = img.read()
    assert values.dtype == np.float32 and values.shape == data.shape
    # One step of the plane's factor (truncation), and the six digits the info file keeps of it.
    step = img.factor[:, :, None, None]
    assert np.all(np.abs(values - data) <= step * 1.001 + np.abs(data) * 6e-6)
    np.testing.assert_array_equal(kestio.load(name), values)


def test_int16_round_trip_keeps_stored_values_factors_and_offsets(tmp_path):
    stored = np.arange(-60, 60, dtype=np.int16).reshape(2, 3, 4, 5)
    # Six significant digits: what the info file keeps of a factor or an offset.
    factor = np.array([[0.5, 0.25, 1.5], [2.0, 1.23457e-3, 10.0]], dtype=np.float32)
    offset = np.array([[0.0, -10.0, 3.5], [1e-3, 0.0, -2.5e4]], dtype=np.float32)
    kestio.save(tmp_path / "s", stored, factor=factor, offset=offset, unit="nCi/ml")
    with kestio.open(tmp_path / "s.kimg") as img:
        np.testing.assert_array_equal(img.read("stored"), stored)
        np.testing.assert_array_equal(img.factor, factor)
        np.testing.assert_array_equal(img.offset, offset)
        assert img.stored_min.tolist() == stored.min(axis=(2, 3)).tolist()
        assert img.unit == "nCi/ml"
        assert img.half_life_s is None and img.decay is None and img.device == ""
        # The library's conversion: offset + factor * stored, in double, rounded once.
        expected = (offset[:, :, None, None].astype(np.float64) +
                    factor[:, :, None, None].astype(np.float64) * stored).astype(np.float32)
        np.testing.assert_array_equal(img.read(), expected)


def test_a_factor_broadcasts_and_stored_values_default_to_their_own_scale(tmp_path):
    stored = np.full((2, 2, 3, 3), 7, dtype=np.int16)
    kestio.save(tmp_path / "a", stored, factor=0.5)
    kestio.save(tmp_path / "b", stored)
    assert kestio.load(tmp_path / "a").tolist() == (stored * 0.5).tolist()
    assert kestio.load(tmp_path / "b").tolist() == stored.tolist()


@pytest.mark.parametrize("unit", ["Bq/cc", "nCi/ml", None])
def test_unit(tmp_path, unit):
    kestio.save(tmp_path / "u", study(1, 1, 2, 2), unit=unit)
    assert kestio.open(tmp_path / "u").unit == unit


def test_a_plane_read_twice_gives_the_same_values(scan):
    name, _ = scan
    with kestio.open(name) as img:
        for kind in ("float", "common", "stored"):
            first = img.plane(2, 1, kind)
            again = img.plane(2, 1, kind)
            np.testing.assert_array_equal(first, again)
        # Whole reads after plane reads, in every order, give the same as a fresh handle.
        np.testing.assert_array_equal(img.read(), kestio.load(name))
        np.testing.assert_array_equal(img.frame(1, "common"), img.read("common")[1])


def test_common_values_are_one_scale_for_the_image(scan):
    name, data = scan
    with kestio.open(name) as img:
        common = img.read("common")
        scale, offset = img.common_scale, img.common_offset
        assert common.dtype == np.int16 and offset == 0.0
        # Truncation on the way in and on the common scale: two steps at most, both rounded.
        step = img.factor[:, :, None, None] + scale
        assert np.all(np.abs(common * np.float64(scale) - data) <= step * 1.001 +
                      np.abs(data) * 6e-6)
        assert np.abs(common.astype(np.int32)).max() >= 32767


def test_planes_frames_and_indices(scan):
    name, _ = scan
    img = kestio.open(name)
    whole = img.read()
    np.testing.assert_array_equal(img.plane(3, 2), whole[2, 3])
    np.testing.assert_array_equal(img.plane(-1, -1), whole[-1, -1])
    np.testing.assert_array_equal(img.frame(0), whole[0])
    out = np.zeros_like(whole)
    assert img.read(out=out) is out
    np.testing.assert_array_equal(out, whole)
    for call, error in [(lambda: img.plane(4, 0), IndexError),
                        (lambda: img.frame(3), IndexError),
                        (lambda: img.plane(0.5, 0), TypeError),
                        (lambda: img.plane(0, 0, "double"), ValueError),
                        (lambda: img.read(out=np.zeros((3, 4, 5, 6), np.float64)), TypeError),
                        (lambda: img.read(out=np.zeros((3, 4, 6, 5), np.float32)), ValueError),
                        (lambda: img.read(out=np.zeros((3, 4, 5, 12), np.float32)[..., ::2]),
                         ValueError)]:
        with pytest.raises(error):
            call()
    img.close()
    assert img.closed and img.shape == whole.shape  # metadata outlives the handle
    with pytest.raises(ValueError, match="closed"):
        img.plane(0, 0)


def test_every_name_of_the_set_opens_it(scan):
    name, data = scan
    for given in (name, str(name) + ".kimg", str(name) + ".khdr", str(name) + ".kinfo"):
        assert kestio.open(given).shape == data.shape
    with pytest.raises(ValueError, match="NUL"):
        kestio.load(str(name) + "\0.kimg")


def test_what_save_writes_passes_kestio_check(scan, tool, tmp_path):
    name, _ = scan
    kestio.save(tmp_path / "i", np.zeros((2, 2, 3, 3), np.int16) + 5, factor=[[1, 2], [3, 4]])
    for base in (name, tmp_path / "i"):
        run = subprocess.run([tool, "check", str(base)], capture_output=True, text=True)
        assert run.returncode == 0, run.stdout + run.stderr


def test_save_replaces_a_set_and_leaves_nothing_else(tmp_path):
    kestio.save(tmp_path / "r", study(2, 2, 3, 3))
    kestio.save(tmp_path / "r", study(1, 1, 2, 2), device="second")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.khdr", "r.kimg", "r.kinfo"]
    with kestio.open(tmp_path / "r") as img:
        assert img.shape == (1, 1, 2, 2) and img.device == "second"


def test_float64_and_integer_arrays_are_written_as_real_values(tmp_path):
    values = np.array([[[[0, 1000], [-2000, 4000]]]])
    for dtype in (np.float64, np.int32, np.uint8):
        array = values.astype(dtype) if dtype != np.uint8 else np.abs(values // 20).astype(dtype)
        kestio.save(tmp_path / "t", array)
        back = kestio.load(tmp_path / "t")
        assert np.allclose(back, array, rtol=1e-3, atol=0.2)
