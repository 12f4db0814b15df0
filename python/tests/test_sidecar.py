"""The set's sidecar SCAN.json in the package (Image.meta, save(meta=...)), and arrays crossing
to and from nibabel without the caller reordering axes."""

import json
import subprocess
import warnings

import numpy as np
import pytest

import kestio

STUDY = {"TracerName": "FDG", "InjectedRadioactivity": 370, "BodyWeight": 72.5,
         "ReconMethodParameterValues": [21, 3]}


def run(*arguments):
    done = subprocess.run([str(a) for a in arguments], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def test_meta_is_written_with_the_set_and_read_back_merged_with_it(scan, tool, tmp_path):
    name, data = scan
    with kestio.open(name) as img:
        assert img.meta == {"ManufacturersModelName": "scanner 1 (ring B)", "Units": "Bq/mL",
                            "RadionuclideHalfLife": 6586.2,
                            "FrameTimesStart": [0.0, 60.0, 120.0],
                            "FrameDuration": [60.0, 60.0, 120.0]}
        meta = dict(img.meta, **STUDY, DecayCorrectionFactor=np.array([1.0, 1.02, 1.04]))
    # meta gives the set its frame times, half-life, unit and device, as a sidecar does.
    kestio.save(tmp_path / "copy", data, meta=meta)
    on_disk = json.loads((tmp_path / "copy.json").read_text())
    assert on_disk["TracerName"] == "FDG" and on_disk["DecayCorrectionFactor"] == [1.0, 1.02, 1.04]
    with kestio.open(tmp_path / "copy") as copy:
        assert copy.meta == on_disk
        assert copy.frame_start_ms.tolist() == [0, 60000, 120000]
        assert (copy.half_life_s, copy.unit, copy.device) == (6586.2, "Bq/cc", "scanner 1 (ring B)")
    # The tool merges by the same rule: to-nifti's sidecar is Image.meta.
    run(tool, "to-nifti", tmp_path / "copy", tmp_path / "copy.nii")
    assert json.loads((tmp_path / "copy.json").read_text()) == on_disk


def test_the_sets_values_win_and_the_disagreement_is_named(scan, tmp_path):
    _, data = scan
    meta = dict(STUDY, FrameDuration=[1, 1, 1], FrameTimesStart=[0, 1, 2])
    with pytest.warns(kestio.Warning, match="^meta states other FrameTimesStart, FrameDuration "
                                            "than the file set: the set's kept$"):
        kestio.save(tmp_path / "s", data, frame_start_ms=[0, 10, 20],
                    frame_duration_ms=[10, 10, 10], meta=meta)
    with kestio.open(tmp_path / "s") as img:
        assert img.meta["FrameDuration"] == [0.01, 0.01, 0.01]
        assert img.meta["TracerName"] == "FDG"
    (tmp_path / "s.json").write_text(json.dumps({"FrameDuration": [5, 5, 5]}))
    with pytest.warns(kestio.Warning, match="states other FrameDuration than the file set"):
        assert kestio.open(tmp_path / "s").meta["FrameDuration"] == [0.01, 0.01, 0.01]
    (tmp_path / "s.json").write_text("[1")
    with pytest.warns(kestio.Warning, match="s.json: not JSON: not read"):
        assert kestio.open(tmp_path / "s").meta["FrameDuration"] == [0.01, 0.01, 0.01]


def test_save_without_meta_writes_no_sidecar_but_replaces_an_earlier_one(tmp_path):
    data = np.ones((1, 1, 2, 2), np.float32)
    kestio.save(tmp_path / "a", data)
    assert not (tmp_path / "a.json").exists()
    (tmp_path / "a.json").write_text(json.dumps({"TracerName": "an earlier study's"}))
    kestio.save(tmp_path / "a", data, device="new")
    assert json.loads((tmp_path / "a.json").read_text()) == {"ManufacturersModelName": "new"}


@pytest.mark.parametrize("meta, error, match", [
    ({"x": float("nan")}, ValueError, "NaN"),
    ({"x": object()}, TypeError, "JSON cannot hold"),
    ([("x", 1)], TypeError, "dict"),
    ({"FrameDuration": [60, 60]}, ValueError, "meta gives frame times for 2 frames, the data "
                                              r"has 3 \(data is shaped"),
    ({"FrameDuration": [60, -1, 60]}, ValueError, "FrameDuration"),
])
def test_meta_is_refused_before_anything_is_written(meta, error, match, tmp_path):
    with pytest.raises(error, match=match):
        kestio.save(tmp_path / "x", np.ones((3, 1, 2, 2), np.float32), meta=meta)
    assert not list(tmp_path.iterdir())


nibabel = pytest.importorskip("nibabel")


def world_values(image):
    """{world position (mm, rounded): value} of every voxel of a nibabel image."""
    values = np.asanyarray(image.dataobj)
    out = {}
    for index in np.ndindex(values.shape[:3]):
        at = tuple(np.round(image.affine @ [*index, 1], 3)[:3])
        out[at] = values[index].tolist()
    return out


@pytest.fixture
def canonical():
    """A nibabel image in its canonical orientation (x towards the right: RAS), 2 frames."""
    voxels = (np.arange(5 * 4 * 3 * 2, dtype=np.int16) - 30).reshape(5, 4, 3, 2)
    affine = np.diag([2.0, 2.5, 3.0, 1.0])
    affine[:3, 3] = [-4.0, 10.0, -3.0]
    image = nibabel.Nifti1Image(voxels, affine)
    image.header.set_xyzt_units("mm", "sec")
    image.header["pixdim"][4] = 60.0
    return image


def test_from_nibabel_stores_what_from_nifti_stores(canonical, tool, tmp_path):
    with kestio.from_nibabel(canonical, tmp_path / "py", meta=STUDY) as img:
        values = img.read("stored")
        affine = img.affine
        assert img.meta["TracerName"] == "FDG"
        assert img.frame_start_ms.tolist() == [0, 60000]  # pixdim[4], as from-nifti reads it
    nibabel.save(canonical, tmp_path / "in.nii")
    run(tool, "from-nifti", tmp_path / "in.nii", tmp_path / "tool")
    with kestio.open(tmp_path / "tool") as img:
        np.testing.assert_array_equal(img.read("stored"), values)
        assert np.allclose(img.affine, affine, rtol=0, atol=1e-6)
    assert affine[0, 0] == -2.0  # stored x runs to the left: the voxels were reordered


def test_from_nibabel_keeps_scaled_integers_exactly(canonical, tmp_path):
    canonical.header.set_slope_inter(0.25, 10.0)
    nibabel.save(canonical, tmp_path / "scaled.nii")
    loaded = nibabel.load(tmp_path / "scaled.nii")
    with kestio.from_nibabel(loaded, tmp_path / "set") as img:
        values = img.read()
    expected = loaded.get_fdata().transpose(3, 2, 1, 0)[:, :, :, ::-1]  # stored x to the left
    np.testing.assert_array_equal(values, expected.astype(np.float32))


def test_to_nibabel_places_every_voxel_where_the_source_had_it(canonical, tmp_path):
    with kestio.from_nibabel(canonical, tmp_path / "set") as img:
        back = img.to_nibabel()
    assert back.shape == canonical.shape
    assert world_values(back) == world_values(canonical)


def test_save_takes_an_affine_that_reorders_the_voxels(tmp_path):
    data = np.arange(2 * 3 * 4 * 5, dtype=np.int16).reshape(2, 3, 4, 5)  # (frames, planes, y, x)
    swapped = np.array([[0, -2.5, 0, 7], [2, 0, 0, -1], [0, 0, -3, 5], [0, 0, 0, 1.0]])
    kestio.save(tmp_path / "s", data, affine=swapped, factor=np.arange(1, 7).reshape(2, 3))
    with kestio.open(tmp_path / "s") as img:
        stored = img.read("float")
        for f, p, y, x in np.ndindex(data.shape):
            world = swapped @ [x, y, p, 1]
            sx, sy, sp, _ = np.rint(np.linalg.inv(img.affine) @ world).astype(int)
            assert stored[f, sp, sy, sx] == data[f, p, y, x] * (f * 3 + p + 1)


def test_a_nibabel_array_is_not_taken_as_frames_planes_y_x(canonical, tmp_path):
    nibabel.save(canonical, tmp_path / "in.nii")
    loaded = nibabel.load(tmp_path / "in.nii")
    with pytest.raises(ValueError, match=r"Fortran order, as nibabel gives an \(x, y, z, t\)"):
        kestio.save(tmp_path / "x", loaded.get_fdata(), affine=loaded.affine)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.nii"]


def test_one_frame_is_a_volume_as_to_nifti_writes_it(tool, tmp_path):
    kestio.save(tmp_path / "one", np.ones((1, 2, 3, 4), np.float32), frame_start_ms=[5000],
                frame_duration_ms=[60000])
    run(tool, "to-nifti", tmp_path / "one", tmp_path / "one.nii", "--float")
    written = nibabel.load(tmp_path / "one.nii")
    with kestio.open(tmp_path / "one") as img, warnings.catch_warnings():
        made = img.to_nibabel()
    assert made.shape == written.shape == (4, 3, 2)
    for field in ("dim", "pixdim"):  # beyond the 3rd dimension they mean nothing
        assert made.header[field][:4].tolist() == written.header[field][:4].tolist(), field
    assert made.header["toffset"] == written.header["toffset"] == 5.0
