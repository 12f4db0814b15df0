"""Image.to_nifti against the file of `kestio to-nifti --float`, as nibabel reads it."""

import subprocess

import numpy as np
import pytest

import kestio

nibabel = pytest.importorskip("nibabel")


def test_to_nifti_is_what_nibabel_reads_from_kestio_to_nifti(scan, tool, tmp_path):
    name, _ = scan
    run = subprocess.run([tool, "to-nifti", str(name), str(tmp_path / "t.nii"), "--float"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    written = nibabel.load(tmp_path / "t.nii")
    with kestio.open(name) as img:
        made = img.to_nifti()
        values = img.read()
    assert isinstance(made, nibabel.Nifti1Image)
    assert made.shape == written.shape == (6, 5, 4, 3)
    np.testing.assert_array_equal(made.affine, written.affine)
    for field in ("qform_code", "sform_code", "xyzt_units", "datatype"):
        assert made.header[field] == written.header[field], field
    for field in ("dim", "pixdim"):  # beyond the 4th dimension they mean nothing
        assert made.header[field][:5].tolist() == written.header[field][:5].tolist(), field
    assert made.header.get_zooms() == written.header.get_zooms() == (2.0, 2.5, 3.375, 0.5)
    np.testing.assert_array_equal(made.get_fdata(), written.get_fdata())
    # (x, y, planes, frames): voxel (x, y) of plane p in frame f.
    assert made.dataobj[5, 1, 2, 0] == values[0, 2, 1, 5]
