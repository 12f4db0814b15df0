"""Image.affine and Image.to_nifti against `kestio to-nifti` and `kestio from-nifti`, with
nibabel reading and writing the NIfTI files."""

import subprocess

import numpy as np
import pytest

import kestio

nibabel = pytest.importorskip("nibabel")


def run(*arguments):
    done = subprocess.run([str(a) for a in arguments], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


@pytest.fixture
def oriented(tool, tmp_path):
    """A set that from-nifti stores from an image placed right-anterior-superior, off centre:
    it records the orientation (transverse, x reversed) and the origin."""
    voxels = np.arange(5 * 4 * 3 * 2, dtype=np.int16).reshape(5, 4, 3, 2) - 50
    placed = np.diag([2.0, 2.5, 3.0, 1.0])
    placed[:3, 3] = [10.0, -20.0, 30.0]
    nibabel.save(nibabel.Nifti1Image(voxels, placed), tmp_path / "in.nii")
    run(tool, "from-nifti", tmp_path / "in.nii", tmp_path / "oriented")
    return tmp_path / "oriented", voxels, placed


def test_the_affine_places_every_voxel_where_the_imported_image_had_it(oriented):
    name, voxels, placed = oriented
    with kestio.open(name) as img:
        matrix = img.affine
        values = img.read()
    assert np.allclose(matrix[:3, :3], np.diag([-2.0, 2.5, 3.0]))  # stored x runs to the left
    frames, planes, rows, columns = values.shape
    x, y, p = np.meshgrid(np.arange(columns), np.arange(rows), np.arange(planes), indexing="ij")
    stored = np.stack([x.ravel(), y.ravel(), p.ravel(), np.ones(x.size)])
    source = np.rint(np.linalg.inv(placed) @ matrix @ stored).astype(int)
    for f in range(frames):
        np.testing.assert_array_equal(values[f, p.ravel(), y.ravel(), x.ravel()],
                                      voxels[source[0], source[1], source[2], f])


@pytest.mark.parametrize("which", ["convention", "recorded"])
def test_to_nifti_is_what_nibabel_reads_from_kestio_to_nifti(which, scan, oriented, tool,
                                                             tmp_path):
    name = scan[0] if which == "convention" else oriented[0]
    run(tool, "to-nifti", name, tmp_path / "t.nii", "--float")
    written = nibabel.load(tmp_path / "t.nii")
    with kestio.open(name) as img:
        made = img.to_nifti()
        values = img.read()
        assert np.allclose(img.affine, written.affine, rtol=0, atol=1e-5)
    assert isinstance(made, nibabel.Nifti1Image)
    assert made.shape == written.shape
    assert np.allclose(made.affine, written.affine, rtol=0, atol=1e-5)
    for field in ("qform_code", "sform_code", "xyzt_units", "datatype"):
        assert made.header[field] == written.header[field], field
    for field in ("dim", "pixdim"):  # beyond the 4th dimension they mean nothing
        assert made.header[field][:5].tolist() == written.header[field][:5].tolist(), field
    assert made.header["qform_code"] == (2 if which == "convention" else 1)
    np.testing.assert_array_equal(made.get_fdata(), written.get_fdata())
    # (x, y, planes, frames): voxel (x, y) of plane p in frame f.
    assert made.dataobj[3, 1, 2, 0] == values[0, 2, 1, 3]


def test_save_keeps_the_orientation_it_is_given(oriented, tmp_path):
    name, _, _ = oriented
    with kestio.open(name) as img:
        kestio.save(tmp_path / "copy", img.read(), affine=img.affine)
        with kestio.open(tmp_path / "copy") as copy:
            assert copy.orientation_recorded
            assert np.allclose(copy.affine, img.affine, rtol=0, atol=1e-5)
            assert copy.voxel_size[:3] == img.voxel_size[:3]
        # Voxels that must be reordered to lie in a set's orientation: test_sidecar.py.
        with pytest.raises(ValueError, match="voxel_size"):
            kestio.save(tmp_path / "refused", img.read(), affine=img.affine,
                        voxel_size=(1.0, 1.0, 1.0))
    assert not list(tmp_path.glob("refused*"))
