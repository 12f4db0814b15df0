"""Image.tac against `kestio stats` on the same set and against numpy on the same voxels, for
masks and atlases stored in other axis orders, and masks off the grid refused."""
import json
import subprocess

import numpy as np
import pytest

import kestio

from conftest import METADATA, study

nibabel = pytest.importorskip("nibabel")

# The set's placement: x towards the patient's left (LAS), as a file set stores it.
SET = np.array([[-2.0, 0, 0, 5], [0, 2.5, 0, 7], [0, 0, 3.375, -2], [0, 0, 0, 1]])


@pytest.fixture
def placed(tmp_path):
    """A set placed by SET, and its values."""
    name = tmp_path / "scan"
    kestio.save(name, study(), affine=SET, **METADATA)
    return name, kestio.load(name)


def on_set(values, affine=SET):
    """nibabel's image of an array shaped (planes, y, x) like one frame of the set."""
    return nibabel.Nifti1Image(np.ascontiguousarray(values.transpose(2, 1, 0)), affine)


def flipped(image, axis):
    """The same voxels stored the other way along one axis."""
    data = np.flip(np.asarray(image.dataobj), axis).copy()
    affine = image.affine.copy()
    affine[:, 3] += affine[:, axis] * (data.shape[axis] - 1)
    affine[:, axis] = -affine[:, axis]
    return nibabel.Nifti1Image(data, affine)


def permuted(image, order):
    """The same voxels with their axes in another order."""
    data = np.ascontiguousarray(np.transpose(np.asarray(image.dataobj), order))
    affine = image.affine.copy()
    affine[:, :3] = image.affine[:, list(order)]
    return nibabel.Nifti1Image(data, affine)


def test_mask_in_any_axis_order_gives_numpys_curve(placed):
    name, data = placed
    mask = np.zeros(data.shape[1:], np.uint8)
    mask[1:3, 1:4, 3:] = 1  # off the middle: mirrored, it would miss
    las = on_set(mask)
    ras = nibabel.as_closest_canonical(las)
    orders = {"LAS": las, "RAS": ras, "RPS": flipped(ras, 1), "permuted": permuted(ras, (2, 0, 1))}
    with kestio.open(name) as img:
        for order, image in orders.items():
            curve = img.tac(mask=image)
            for f in range(data.shape[0]):
                v = data[f][mask != 0].astype(np.float64)
                assert curve["voxels"][f] == v.size, order
                assert curve["mean"][f] == pytest.approx(v.mean(), rel=1e-6, abs=1e-3), order
                assert curve["sd"][f] == pytest.approx(v.std(), rel=1e-5), order
                assert curve["min"][f] == v.min() and curve["max"][f] == v.max(), order
        # An array in the image's own order, placed by the image's affine.
        assert np.array_equal(img.tac(mask=mask), img.tac(mask=las))


def test_labels_match_kestio_stats(placed, tool, tmp_path):
    name, data = placed
    atlas = np.zeros(data.shape[1:], np.int16)
    atlas[:, :2, :] = 4
    atlas[1:3, 3:, 2:] = 9
    nibabel.save(nibabel.as_closest_canonical(on_set(atlas)), tmp_path / "atlas.nii")
    run = subprocess.run([tool, "stats", str(name), "--labels", str(tmp_path / "atlas.nii"),
                          "--json"], capture_output=True, text=True, check=True)
    rows = json.loads(run.stdout)["frames"]
    with kestio.open(name) as img:
        curves = img.tac(labels=nibabel.load(tmp_path / "atlas.nii"))
    assert sorted(curves) == [4, 9]
    for row in rows:
        curve = curves[row["label"]][row["frame"]]
        assert curve["voxels"] == row["voxels"]
        assert curve["volume_ml"] == pytest.approx(row["volume_ml"], rel=1e-6)
        for key in ("mean", "sd", "min", "max"):
            assert np.float32(curve[key]) == np.float32(row[key]), key


def test_masks_off_the_grid_are_refused(placed):
    name, data = placed
    with kestio.open(name) as img:
        mask = np.ones(data.shape[1:], np.uint8)
        shifted = SET.copy()
        shifted[0, 3] += 3.0  # 1.5 voxels
        with pytest.raises(ValueError, match=r"centres 3 mm apart \(1.5 voxels\)"):
            img.tac(mask=on_set(mask, shifted))
        with pytest.raises(ValueError, match="voxels of 2 x 2.5 x 1.688 mm"):
            img.tac(mask=on_set(mask, SET @ np.diag([1, 1, 0.5, 1])))
        near = img.tac(mask=on_set(mask, shifted), resample="nearest")
        assert 0 < near["voxels"][0] < mask.size
        whole = img.tac()
        assert whole["voxels"][0] == mask.size
        assert whole["mean"][1] == pytest.approx(data[1].astype(np.float64).mean(), rel=1e-6)
