"""kestio: file sets of the kestIO library (.kimg, .khdr, .kinfo) as numpy arrays.

    import kestio
    data = kestio.load("scan")          # float32, shaped (frames, planes, y, x)
    with kestio.open("scan") as img:    # lazy access and the metadata
        tac = [img.frame(f).mean() for f in range(img.shape[0])]
    kestio.save("copy", data, voxel_size=img.voxel_size, unit="Bq/cc")

Failures raise kestio.Error (an OSError naming the file, with the library's text); what the
library reports without failing is issued as a kestio.Warning.
"""

import math
import os

import numpy as np

from . import _kestio
from ._errors import Error, FileNotFound, Warning  # noqa: A004

__all__ = ["load", "open", "save", "Image", "Error", "FileNotFound", "Derived", "average",
           "frames", "decay_correct", "suv"]

_KINDS = {"float": 0, "stored": 1, "common": 2}
_BYTE_ORDERS = {1.0: "big-endian", 2.0: "little-endian"}
# The limits and the units are the shared layer's, as the kestio tool checks them.
_DEVICE_BYTES = _kestio.DEVICE_BYTES
_LARGEST = _kestio.LARGEST_DIMENSION


def _name(name):
    """The image file name of a set given by its base name or any of its three files."""
    name = os.fspath(name)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    if "\0" in name:
        raise ValueError("a file name cannot hold a NUL character")
    return _kestio.names(name)[0]


def _tidy(value):
    """A float32 as the shortest decimal that reads back as the same float32."""
    return float(str(np.float32(value)))


def _frozen(array):
    array.flags.writeable = False
    return array


def _threads(threads):
    """The thread count for the library: 0 for None (as many as suit the machine)."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be a positive int or None, not {threads!r}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return min(threads, 2**31 - 1)


def load(name, threads=None):
    """The calibrated image of a file set: float32, shaped (frames, planes, y, x).

    Frames are read on several threads at once, each with its own handle on the set: threads
    gives their number (None: the usable cores, at most 8; 1 reads on the calling thread
    alone). The values, warnings and errors do not depend on it.
    """
    with Image(name) as img:
        return img.read(threads=threads)


def open(name):  # noqa: A001 (kestio.open, as the builtin's counterpart for file sets)
    """The file set opened for reading, as an Image (a context manager)."""
    return Image(name)


class Image:
    """A file set open for reading: its metadata, and its planes read on demand.

    Values come in one of three kinds: "float" (the calibrated values, float32), "stored" (the
    stored 16-bit values) and "common" (16-bit values on one scale for the whole image:
    real = value * common_scale + common_offset).
    """

    def __init__(self, name):
        self._reader = _kestio.Reader(_name(name))
        meta = self._reader.metadata()
        self.name = meta["image"]
        self.header_name = meta["header"]
        self.info_name = meta["info"]
        self.shape = meta["shape"]
        self.voxel_size = tuple(_tidy(v) for v in meta["pixdim"])
        # World position (mm) of voxel (x, y, plane): affine @ (x, y, plane, 1), as the header's
        # orientation places it (the Analyze convention when it records none).
        self.affine = np.vstack([np.array(meta["affine"], dtype=np.float64), [0.0, 0.0, 0.0, 1.0]])
        self.orientation_recorded = meta["orientation_recorded"]
        self.device = meta["device"].decode("utf-8", "surrogateescape")
        self.byte_order = _BYTE_ORDERS.get(meta["verified"], "unknown")
        self.half_life_s = None if meta["half_life"] is None else _tidy(meta["half_life"])
        self.decay = None if meta["decay"] is None else _tidy(meta["decay"])
        self.unit = _kestio.unit_name(meta["calib_unit"])
        self.calibration_code = meta["calib_unit"]
        for key in ("frame_start_ms", "frame_duration_ms", "factor", "offset", "stored_min",
                    "stored_max"):
            setattr(self, key, _frozen(meta[key]))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        state = "closed" if self.closed else "open"
        frames, planes, y, x = self.shape
        return (f"<kestio.Image {self.name!r}, {x} x {y} pixels, {planes} planes, "
                f"{frames} frames, {state}>")

    def close(self):
        """Closes the image file; metadata stays readable."""
        self._reader.close()

    @property
    def closed(self):
        return self._reader.closed

    @property
    def frame_mid_s(self):
        """The middle of each frame, in seconds."""
        return (self.frame_start_ms + self.frame_duration_ms / 2.0) / 1000.0

    @property
    def common_scale(self):
        """The scale of the values of kind "common"."""
        return _tidy(self._reader.common_scale()[0])

    @property
    def common_offset(self):
        """The offset of the values of kind "common"."""
        return _tidy(self._reader.common_scale()[1])

    def _index(self, value, count, what):
        index = int(value)
        if index != value:
            raise TypeError(f"{what} index must be an integer, not {value!r}")
        if index < 0:
            index += count
        if not 0 <= index < count:
            raise IndexError(f"{what} {value} is not in 0 .. {count - 1}")
        return index

    def _kind(self, kind):
        try:
            return _KINDS[kind]
        except (KeyError, TypeError):
            raise ValueError(f"kind must be one of {', '.join(_KINDS)}, not {kind!r}") from None

    def plane(self, p, f=0, kind="float"):
        """Plane p of frame f, shaped (y, x)."""
        frames, planes = self.shape[:2]
        return self._reader.plane(self._index(p, planes, "plane"),
                                  self._index(f, frames, "frame"), self._kind(kind))

    def frame(self, f, kind="float"):
        """Frame f, shaped (planes, y, x)."""
        f = self._index(f, self.shape[0], "frame")
        return self._reader.frames(f, 1, self._kind(kind))[0]

    def read(self, kind="float", out=None, threads=None):
        """The whole image, shaped (frames, planes, y, x).

        With out (a C-ordered array of that shape, float32 for "float", int16 otherwise), the
        values go into it and it is returned: reading again needs no new memory. threads is
        the number of threads reading frames at once, as for kestio.load.
        """
        kind, threads = self._kind(kind), _threads(threads)
        if out is None:
            return self._reader.frames(0, self.shape[0], kind, threads)
        self._reader.frames_into(out, 0, self.shape[0], kind, threads)
        return out

    def to_nifti(self):
        """The image as a nibabel.Nifti1Image (x, y, planes, frames) of calibrated float32."""
        from ._nifti import to_nifti

        return to_nifti(self)


def _timing(values, what, frames):
    array = np.asarray(values)
    if array.ndim != 1:
        raise ValueError(f"{what} must be one value per frame, not shaped {array.shape}")
    if array.shape[0] != frames:
        raise ValueError(f"{what} holds {array.shape[0]} values for {frames} frames")
    if array.size and not (np.issubdtype(array.dtype, np.integer) or
                           np.issubdtype(array.dtype, np.floating)):
        raise TypeError(f"{what} must hold numbers")
    if not np.all(np.isfinite(array)) or not np.array_equal(array, np.round(array)):
        raise ValueError(f"{what} must hold whole milliseconds")
    if array.size and (array.min() < -2**31 or array.max() > 2**31 - 1):
        raise ValueError(f"{what} must fit 32-bit integers")
    return [int(v) for v in array]


def _finite(value, what):
    number = float(value)
    if not math.isfinite(number) or not math.isfinite(np.float32(number)):
        raise ValueError(f"{what} must be a finite float32, not {value!r}")
    return number


def _per_plane(values, default, what, frames, planes):
    if values is None:
        values = default
    array = np.asarray(values, dtype=np.float64)
    try:
        array = np.broadcast_to(array, (frames, planes))
    except ValueError:
        raise ValueError(f"{what} must be shaped (frames, planes) = ({frames}, {planes}) or "
                         f"broadcast to it, not {array.shape}") from None
    single = array.astype(np.float32)
    if not np.all(np.isfinite(single)):
        raise ValueError(f"{what} must hold finite float32 values")
    return np.ascontiguousarray(single)


def _device(device):
    if not isinstance(device, str):
        raise TypeError(f"device must be a str, not {type(device).__name__}")
    raw = device.encode("utf-8", "surrogateescape")
    if len(raw) > _DEVICE_BYTES:
        raise ValueError(f"device must fit {_DEVICE_BYTES} bytes, not {len(raw)}")
    if any(c < 0x20 or c == 0x7F for c in raw):
        raise ValueError("device cannot hold control characters: it is one line of the info file")
    return device


def save(name, data, *, voxel_size=None, frame_start_ms=None, frame_duration_ms=None,
         half_life_s=None, decay=None, device="", unit=None, factor=None, offset=None,
         affine=None):
    """Writes a file set from an array shaped (frames, planes, y, x).

    A float array (or any integer array but int16) is written as calibrated values, each plane
    scaled to the 16-bit range by the library; an int16 array is taken as the stored values, with
    the real value = stored * factor + offset (factor and offset shaped (frames, planes), or
    anything that broadcasts to it; 1 and 0 by default). unit is the unit of the values given
    (Bq/mL, Bq/cc, BQML, kBq/mL, MBq/mL, nCi/mL, nCi/cc, uCi/mL, any case) or None (unit not
    stated); the set holds them in Bq/cc or nCi/ml, converted where the unit is another one.
    affine (as Image.affine gives it) records where the voxels lie; it must be one of a file
    set's orientations for the voxels as they are, and gives voxel_size when that is left out
    (else 1 mm). Every argument is checked before any file is written, and the
    three files replace earlier ones only once all are complete.
    """
    image = _name(name)
    array = np.asarray(data)
    if array.ndim != 4:
        raise ValueError(f"data must be shaped (frames, planes, y, x), not {array.shape}")
    if array.dtype == np.bool_ or not (np.issubdtype(array.dtype, np.integer) or
                                       np.issubdtype(array.dtype, np.floating)):
        raise TypeError(f"data must hold real numbers, not {array.dtype}")
    frames, planes, rows, columns = array.shape
    for size, what in ((frames, "frames"), (planes, "planes"), (rows, "y"), (columns, "x")):
        if not 1 <= size <= _LARGEST:
            raise ValueError(f"{what}: {size}, a file set holds 1 .. {_LARGEST}")
    stored = array.dtype == np.int16
    if not stored and (factor is not None or offset is not None):
        raise TypeError("factor and offset go with int16 stored values, not with "
                        f"{array.dtype} data")
    if stored:
        array = np.ascontiguousarray(array)
        factors = _per_plane(factor, 1.0, "factor", frames, planes)
        offsets = _per_plane(offset, 0.0, "offset", frames, planes)
    else:
        with np.errstate(over="ignore", invalid="ignore"):
            array = np.ascontiguousarray(array, dtype=np.float32)
        if not np.all(np.isfinite(array)):
            raise ValueError("data must hold finite float32 values (NaN, infinity or a value "
                             "beyond float32 found)")
        factors = offsets = None

    orientation = None
    if affine is not None:
        matrix = np.asarray(affine, dtype=np.float64)
        if (matrix.shape != (4, 4) or not np.all(np.isfinite(matrix)) or
                matrix[3].tolist() != [0.0, 0.0, 0.0, 1.0]):
            raise ValueError("affine must be a finite 4 x 4 matrix ending in the row 0, 0, 0, 1")
        code, origin, sizes = _kestio.orientation_for(matrix[:3].tolist(), (columns, rows, planes))
        orientation = (code, origin)
        if voxel_size is None:
            voxel_size = sizes
    voxel = [_finite(v, "voxel_size") for v in (voxel_size or (1.0, 1.0, 1.0))]
    if len(voxel) not in (3, 4):
        raise ValueError(f"voxel_size needs 3 or 4 values, not {len(voxel)}")
    voxel += [0.0] * (4 - len(voxel))
    if orientation is not None and not np.allclose(np.abs(voxel[:3]), sizes, rtol=1e-6, atol=0):
        raise ValueError(f"the affine's voxel sizes {tuple(sizes)} are not voxel_size's")
    if (frame_start_ms is None) != (frame_duration_ms is None):
        raise ValueError("frame_start_ms and frame_duration_ms go together")
    starts = durations = None
    if frame_start_ms is not None:
        starts = _timing(frame_start_ms, "frame_start_ms", frames)
        durations = _timing(frame_duration_ms, "frame_duration_ms", frames)
        if any(d <= 0 for d in durations):
            raise ValueError("frame_duration_ms must be positive")
        if any(b < a for a, b in zip(starts, starts[1:])):
            raise ValueError("frame_start_ms must not decrease")
    half = None if half_life_s is None else _finite(half_life_s, "half_life_s")
    if half is not None and half <= 0:
        raise ValueError(f"half_life_s must be positive, not {half_life_s!r}")
    decay_value = None if decay is None else _finite(decay, "decay")
    code, to_set = (1, 1.0) if unit is None else _kestio.unit(str(unit))
    if to_set != 1.0:
        if stored:
            factors, offsets = factors * np.float32(to_set), offsets * np.float32(to_set)
        else:
            with np.errstate(over="ignore"):
                array = (array.astype(np.float64) * to_set).astype(np.float32)
        if not (np.all(np.isfinite(array)) and (not stored or np.all(np.isfinite(factors)))):
            raise ValueError(f"the values in {unit} go beyond float32 once in the set's unit")
    device = _device(device)

    # Written beside the set and put in place whole: on a failure the earlier set stays.
    _kestio.write(image, image, array, voxel, code, starts, durations, half, decay_value, device,
                  factors, offsets, orientation)


from . import _pet  # noqa: E402 (it builds on the classes above)

Image.tac = _pet.tac
from ._derived import Derived, average, decay_correct, frames, suv  # noqa: E402, I001
