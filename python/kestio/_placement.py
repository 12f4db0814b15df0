"""How save lays out an array by the affine that places it: as from-nifti lays out a NIfTI
image, exactly (voxels reordered and reversed, never resampled), by the shared layer's rule."""

import numpy as np

from . import _kestio
from ._errors import warn

# The numpy axis of an array (frames, planes, y, x) for each of x, y and planes.
_AXIS = {0: 3, 1: 2, 2: 1}


def check_order(array):
    """Refuses a 4-D array in Fortran order: nibabel gives (x, y, z, t) arrays so, and such an
    array would be taken as (frames, planes, y, x)."""
    if array.ndim == 4 and array.flags.f_contiguous and not array.flags.c_contiguous:
        raise ValueError(
            f"data shaped {array.shape} is in Fortran order, as nibabel gives an (x, y, z, t) "
            "array: save takes (frames, planes, y, x) (kestio.from_nibabel takes a nibabel "
            "image; np.ascontiguousarray(data) for an array that is in that order)")


def placed(affine, array, factors, offsets):
    """The array (and per-plane factors and offsets) laid out in the set's orientation, the
    orientation record (code, origin), the voxel sizes along the array's x, y and planes, and
    those along the set's."""
    matrix = np.asarray(affine, dtype=np.float64)
    if (matrix.shape != (4, 4) or not np.all(np.isfinite(matrix)) or
            matrix[3].tolist() != [0.0, 0.0, 0.0, 1.0]):
        raise ValueError("affine must be a finite 4 x 4 matrix ending in the row 0, 0, 0, 1")
    frames, planes, rows, columns = array.shape
    p = _kestio.placement_for(matrix[:3].tolist(), (columns, rows, planes))
    if p["dropped_degrees"] > 0:
        warn(f"the affine is oblique: stored as the nearest axis-aligned orientation, dropping "
             f"a rotation of {p['dropped_degrees']:.3g} degrees")
    source, reversed_ = p["source"], p["reversed"]
    order = (0, _AXIS[source[2]], _AXIS[source[1]], _AXIS[source[0]])
    array = array.transpose(order)
    for stored, axis in ((0, 3), (1, 2), (2, 1)):
        if reversed_[stored]:
            array = np.flip(array, axis)
    if reversed_[2] and factors is not None:  # the planes run the other way, with their scales
        factors, offsets = factors[:, ::-1], offsets[:, ::-1]
    given = tuple(float(np.linalg.norm(matrix[:3, c])) for c in range(3))
    return (np.ascontiguousarray(array), factors if factors is None else
            np.ascontiguousarray(factors), offsets if offsets is None else
            np.ascontiguousarray(offsets), (p["code"], tuple(p["origin"])), given,
            tuple(p["voxel"]))
