"""Image.to_nifti: a file set as nibabel reads the file of `kestio to-nifti --float`."""

import numpy as np


def to_nifti(img):
    try:
        import nibabel
    except ImportError:
        raise ImportError("Image.to_nifti needs nibabel (Debian: python3-nibabel)") from None
    data = img.read().transpose(3, 2, 1, 0)  # (x, y, planes, frames), as NIfTI orders voxels
    if data.shape[3] == 1:
        data = data[..., 0]  # one frame is a volume, as kestio to-nifti writes it
    header = nibabel.Nifti1Header()
    header.set_data_shape(data.shape)
    header.set_data_dtype(np.float32)
    # The header's voxel sizes as they are (a size that is not a finite number as 0), in mm
    # and s; placed as the set's orientation places it, in both transforms: code 1 (scanner
    # anatomical) for a recorded orientation, 2 for the Analyze convention.
    zooms = [v if np.isfinite(v) else 0.0 for v in img.voxel_size]
    axis = img._time_axis  # toffset, and pixdim[4] of uniform frames
    if axis is not None and axis[1] is not None:
        zooms[3] = axis[1]
    header.set_zooms(tuple(zooms[:data.ndim]))
    if axis is not None:
        header["toffset"] = axis[0]
    header.set_xyzt_units("mm", "sec")
    image = nibabel.Nifti1Image(data, img.affine, header)
    code = 1 if img.orientation_recorded else 2
    image.set_sform(img.affine, code=code)
    image.set_qform(img.affine, code=code)
    return image
