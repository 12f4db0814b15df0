"""kestio.from_nibabel: a nibabel image (x, y, z[, t]) stored as a file set, as kestio
from-nifti stores a NIfTI file; Image.to_nibabel is Image.to_nifti."""

import numpy as np

from . import _sidecar

_TIME = {"sec": 1000.0, "msec": 1.0, "usec": 0.001}
_SPACE = {"meter": 1000.0, "mm": 1.0, "micron": 0.001}


def _fits_int16(data):
    return (np.issubdtype(data.dtype, np.integer) and data.size > 0 and
            data.min() >= -32768 and data.max() <= 32767)


def _values(img):
    """The image's values and their scale (factor, offset): stored integers that 16 bits hold
    as int16 on the header's scale (exact, as from-nifti stores them), else float32 (quantised
    per plane, as the library stores calibrated values) with no scale."""
    proxy = img.dataobj
    slope = float(getattr(proxy, "slope", 1.0))
    inter = float(getattr(proxy, "inter", 0.0))
    if hasattr(proxy, "get_unscaled") and np.isfinite(slope) and slope != 0 and np.isfinite(inter):
        raw = np.asanyarray(proxy.get_unscaled())
        if _fits_int16(raw):
            return raw.astype(np.int16), (slope, inter)
    data = np.asanyarray(proxy)
    if _fits_int16(data):
        return data.astype(np.int16), (1.0, 0.0)
    return data.astype(np.float32), None


def _header_timing(img, frames):
    """Frames of pixdim[4] each from toffset, when the header's time unit says what those
    numbers are (as from-nifti reads them); None otherwise."""
    header = img.header
    _, time_unit = header.get_xyzt_units()
    if len(img.shape) < 4 or time_unit not in _TIME:
        return None
    step = abs(float(header.get_zooms()[3])) * _TIME[time_unit]
    start = float(header["toffset"]) * _TIME[time_unit] if "toffset" in header else 0.0
    if not step > 0:
        return None
    starts = [round(start + step * f) for f in range(frames)]
    return starts, [round(step)] * frames


def from_nibabel(img, name, *, meta=None, unit=None, device=""):
    """Stores the nibabel image `img` as the file set `name` and opens it.

    The voxels go in as from-nifti lays them out: in the set's orientation by img.affine,
    without the caller reordering axes. meta (a dict of BIDS-PET keys, as Image.meta gives them)
    is written as SCAN.json; its frame times, half-life, Units and ManufacturersModelName are
    the set's where given, else the frames come from the header's toffset and pixdim[4].
    """
    from . import open as open_set, save

    if len(img.shape) not in (3, 4):
        raise ValueError(f"a nibabel image of 3 or 4 dimensions, not shaped {img.shape}")
    data, scale = _values(img)
    if data.ndim == 3:
        data = data[..., np.newaxis]
    frames = data.shape[3]
    space = _SPACE.get(img.header.get_xyzt_units()[0], 1.0)
    affine = np.array(img.affine, dtype=np.float64)
    affine[:3] *= space
    timing = {}  # and the scale, save's other keywords
    if "frame_start_ms" not in _sidecar.fields(_sidecar.text(meta)):
        header_frames = _header_timing(img, frames)
        if header_frames is not None:
            timing = {"frame_start_ms": header_frames[0], "frame_duration_ms": header_frames[1]}
    step = float(img.header.get_zooms()[3]) if len(img.shape) == 4 else 0.0
    sizes = [float(np.linalg.norm(affine[:3, c])) for c in range(3)]
    if scale is not None:
        timing.update(factor=scale[0], offset=scale[1])
    save(name, np.ascontiguousarray(data.transpose(3, 2, 1, 0)), affine=affine,
         voxel_size=(*sizes, abs(step)), meta=meta, unit=unit, device=device, **timing)
    return open_set(name)
