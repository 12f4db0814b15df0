"""Image.to_nifti: a file set as nibabel gives the file of `kestio to-nifti --float`."""

import numpy as np


def to_nifti(img):
    try:
        import nibabel
    except ImportError:
        raise ImportError("Image.to_nifti needs nibabel (Debian: python3-nibabel)") from None
    data = img.read().transpose(3, 2, 1, 0)  # (x, y, planes, frames), as NIfTI orders voxels
    header = nibabel.Nifti1Header()
    header.set_data_shape(data.shape)
    header.set_data_dtype(np.float32)
    # The header's voxel sizes as they are (a size that is not a finite number as 0), in mm
    # and s; no orientation is stated (qform_code and sform_code 0): a file set records none.
    header.set_zooms(tuple(v if np.isfinite(v) else 0.0 for v in img.voxel_size))
    header.set_xyzt_units("mm", "sec")
    image = nibabel.Nifti1Image(data, header.get_best_affine(), header)
    image.set_sform(None, code=0)
    image.set_qform(None, code=0)
    return image
