"""Region time-activity curves of an Image: the code of `kestio stats` (the layer the tool and
the package share), on the stored values, in float64.

A mask or an atlas is placed in world space by its affine and laid on the image's voxels
exactly where the grids coincide up to the order and the sense of the axes; otherwise it is
refused with how far the grids lie apart (ValueError), unless resample="nearest".
"""

import numpy as np

from . import _kestio

CURVE = np.dtype([("frame", "i4"), ("start_s", "f8"), ("duration_s", "f8"), ("mid_s", "f8"),
                  ("mean", "f8"), ("sd", "f8"), ("min", "f4"), ("max", "f4"), ("voxels", "i8"),
                  ("volume_ml", "f8")])


def _volume(image, volume, affine, what):
    """The volume as an array shaped (planes, y, x), as one frame of the image, and its affine."""
    if hasattr(volume, "affine") and hasattr(volume, "dataobj"):  # nibabel's: (x, y, z)
        data = np.asarray(volume.dataobj)
        if data.ndim != 3:
            raise ValueError(f"{what} must be one volume, not shaped {data.shape}")
        return np.ascontiguousarray(data.transpose(2, 1, 0)), np.asarray(volume.affine, float)
    data = np.asarray(volume)
    if data.ndim != 3:
        raise ValueError(f"{what} must be shaped (planes, y, x), not {data.shape}")
    return data, image.affine if affine is None else np.asarray(affine, dtype=np.float64)


def _numbered(data, what):
    """Each voxel's region, from 1 in increasing order of label (0, the background, is none),
    and the labels."""
    if not np.issubdtype(data.dtype, np.integer):
        if not (np.all(np.isfinite(data)) and np.all(data == np.round(data))):
            raise ValueError(f"{what} holds values that are not whole numbers")
    labels, index = np.unique(data.astype(np.int64), return_inverse=True)
    region = np.cumsum(labels != 0) * (labels != 0)
    return region[index.reshape(data.shape)].astype(np.uint32), labels[labels != 0]


def _curve(image, curves, r, voxel_ml):
    out = np.zeros(image.shape[0], dtype=CURVE)
    out["frame"] = np.arange(image.shape[0])
    out["start_s"] = image.frame_start_ms / 1000.0
    out["duration_s"] = image.frame_duration_ms / 1000.0
    out["mid_s"] = out["start_s"] + out["duration_s"] / 2
    for key in ("mean", "sd", "min", "max", "voxels"):
        out[key] = curves[key][:, r]
    out["volume_ml"] = out["voxels"] * voxel_ml
    return out


def tac(image, mask=None, labels=None, affine=None, resample=None):
    """The time-activity curve of a region, frame by frame: a structured array of CURVE's
    fields (frame, start_s, duration_s, mid_s, mean, sd, min, max, voxels, volume_ml).

    mask (the voxels where it is not 0) or labels (an integer atlas: a dict of label to curve,
    in increasing order, 0 the background; labels without a voxel on the image are left out) is
    a nibabel image, placed by its own affine, or an array shaped (planes, y, x) like one frame
    of the image, placed by `affine` (default: the image's). Neither: the whole image."""
    if mask is not None and labels is not None:
        raise TypeError("mask and labels exclude each other")
    if resample not in (None, "nearest"):
        raise ValueError(f"resample must be None or 'nearest', not {resample!r}")
    frames, planes, rows, columns = image.shape
    if labels is not None:
        data, where = _volume(image, labels, affine, "labels")
        regions, names = _numbered(data, "labels")
    else:
        data, where = (np.ones((planes, rows, columns)), image.affine) if mask is None else \
            _volume(image, mask, affine, "mask")
        regions, names = (data != 0).astype(np.uint32), np.array([1])
    laid = _kestio.on_grid(regions, where, image.affine, (planes, rows, columns),
                           resample == "nearest", "labels" if labels is not None else "mask")
    curves = _kestio.region_curves(image.read("stored"), laid, image.factor, image.offset,
                                   len(names))
    voxel_ml = float(np.prod(np.linalg.norm(image.affine[:3, :3], axis=0))) / 1000.0
    if labels is None:
        return _curve(image, curves, 0, voxel_ml)
    return {int(label): _curve(image, curves, r, voxel_ml) for r, label in enumerate(names)
            if curves["voxels"][0, r] > 0}
