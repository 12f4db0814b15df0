"""kestio: file sets of the kestIO library (.kimg, .khdr, .kinfo) as numpy arrays.

    import kestio
    data = kestio.load("scan")          # float32, shaped (frames, planes, y, x)
    with kestio.open("scan") as img:    # lazy access and the metadata
        tac = [img.frame(f).mean() for f in range(img.shape[0])]
        early = img.dataobj[:3, 10:20]   # reads those planes only, as load()[:3, 10:20]
    kestio.save("copy", data, voxel_size=img.voxel_size, unit="Bq/cc")

Failures raise kestio.Error (an OSError naming the file, with the library's text); what the
library reports without failing is issued as a kestio.Warning.
"""

import math
import operator
import os

import numpy as np

from . import _kestio, _placement, _sidecar
from ._dataobj import ArrayProxy
from ._errors import Error, FileNotFound, Warning  # noqa: A004
from ._errors import warn as _warn

__all__ = ["load", "open", "save", "to_dask", "from_nibabel", "Image", "ArrayProxy", "Error",
           "FileNotFound", "Derived", "average", "frames", "decay_correct", "suv"]

_KINDS = {"float": 0, "stored": 1, "common": 2}
_BYTE_ORDERS = {1.0: "big-endian", 2.0: "little-endian"}
# The limits and the units are the shared layer's, as the kestio tool checks them.
_DEVICE_BYTES = _kestio.DEVICE_BYTES
_LARGEST = _kestio.LARGEST_DIMENSION


def _name(name, what="name"):
    """The image file name of a set given by its base name or any of its three files."""
    try:
        name = os.fspath(name)
    except TypeError:
        raise TypeError(f"{what} must be a str, bytes or os.PathLike, not "
                        f"{type(name).__name__}") from None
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


def load(name, threads=None, *, frames=None, planes=None):
    """The calibrated image of a file set: float32, shaped (frames, planes, y, x).

    Frames are read on several threads at once, each with a stream of its own on the set (the
    info file is read once): threads gives their number (None: the usable cores, at most 8; 1
    reads on the calling thread alone). The values, warnings and errors do not depend on it.

    frames and planes read a part: each an index (negative from the end), a slice or a
    sequence of indices; the result stays 4-dimensional, (frames, planes, y, x), and holds the
    values that the same part of the whole image holds.
    """
    count = _threads(threads)
    with Image(name) as img:
        if frames is None and planes is None:
            return img.read(threads=threads)
        key = (_part(frames, "frames"), _part(planes, "planes"))
        if all(isinstance(part, np.ndarray) for part in key):
            key = (key[0][:, np.newaxis], key[1])  # every plane of every frame chosen
        return img.dataobj.read(key, threads=count)


def _part(selection, what):
    """A frames= or planes= argument as an index that keeps its axis."""
    if selection is None:
        return slice(None)
    if isinstance(selection, slice):
        return selection
    if isinstance(selection, (bool, np.bool_)):
        raise TypeError(f"{what} must be an index, a slice or a sequence of indices, not a bool")
    if isinstance(selection, (int, np.integer)):
        return np.array([int(selection)], np.intp)
    try:
        indices = np.asarray(selection)
    except (TypeError, ValueError):
        indices = None
    if indices is None or indices.ndim != 1 or (indices.size and not np.issubdtype(
            indices.dtype, np.integer)):
        raise TypeError(f"{what} must be an index, a slice or a sequence of indices, not "
                        f"{selection!r}")
    return indices.astype(np.intp)


def to_dask(name, planes=None):
    """A file set as a dask array (see Image.to_dask), its metadata read here and its planes
    read where the chunks are computed."""
    from ._dask import to_dask as dask_array

    return dask_array(_name(name), planes)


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
        self._dataobj = None
        meta = self._reader.metadata()
        self._reader_swapped = meta["swapped"]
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
        # SCAN.json beside the set, merged with what the set holds (its values win).
        self.meta = _sidecar.read(self.name, meta["set_keys"])
        self._time_axis = meta["time_axis"]
        for key in ("frame_start_ms", "frame_duration_ms", "factor", "offset", "stored_min",
                    "stored_max"):
            setattr(self, key, _frozen(meta[key]))

    def __enter__(self):
        return self

    def __reduce__(self):
        # A pickle (dask sends images to its workers so) holds the name: the set is opened
        # anew where it is unpickled.
        return (Image, (self.name,))

    @property
    def dataobj(self):
        """The calibrated values as a lazy array proxy, shaped (frames, planes, y, x): indexing
        it reads only the planes indexed (kestio.ArrayProxy)."""
        if self._dataobj is None:
            self._dataobj = ArrayProxy(self)
        return self._dataobj

    def to_dask(self, planes=None):
        """The calibrated values as a dask array shaped (frames, planes, y, x), one chunk per
        frame, or per `planes` planes of a frame. Each chunk is read where dask computes it,
        through this package (the set opened there by name), so a dask.distributed cluster's
        workers each read their own chunks of sets larger than one machine's memory."""
        from ._dask import to_dask

        return to_dask(self.name, planes)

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
        if isinstance(value, (bool, np.bool_)):
            raise TypeError(f"{what} index must be an integer, not {value!r}")
        try:
            index = operator.index(value)
        except TypeError:
            raise TypeError(f"{what} index must be an integer, not {value!r}") from None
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
        if not isinstance(out, np.ndarray):
            raise TypeError(f"out must be a numpy array, not {type(out).__name__}")
        self._reader.frames_into(out, 0, self.shape[0], kind, threads)
        return out

    def to_nifti(self):
        """The image as a nibabel.Nifti1Image (x, y, planes, frames) of calibrated float32."""
        from ._nifti import to_nifti

        return to_nifti(self)

    def to_nibabel(self):
        """The image as nibabel takes it, (x, y, planes[, frames]), as kestio to-nifti --float
        writes it: the same as to_nifti()."""
        return self.to_nifti()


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


def _numbers(values, what, dtype=None):
    """values as a numpy array, or a TypeError naming the argument."""
    try:
        return np.asarray(values, dtype=dtype)
    except (TypeError, ValueError) as failure:
        raise TypeError(f"{what} must hold numbers in a regular shape ({failure})") from None


def _finite(value, what):
    if isinstance(value, (str, bytes)) or np.ndim(value) != 0:
        raise TypeError(f"{what} must be a number, not {value!r}")
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TypeError(f"{what} must be a number, not {value!r}") from None
    if not math.isfinite(number) or not math.isfinite(np.float32(number)):
        raise ValueError(f"{what} must be a finite float32, not {value!r}")
    return number


def _per_plane(values, default, what, frames, planes):
    if values is None:
        values = default
    array = _numbers(values, what, np.float64)
    try:
        array = np.broadcast_to(array, (frames, planes))
    except ValueError:
        raise ValueError(f"{what} must be shaped (frames, planes) = ({frames}, {planes}) or "
                         f"broadcast to it, not {array.shape}") from None
    with np.errstate(over="ignore", under="ignore"):
        single = array.astype(np.float32)
    if not np.all(np.isfinite(single)):
        raise ValueError(f"{what} must hold finite float32 values")
    # The info file keeps six significant digits of a normal float32; below that range the
    # value would be kept as another one, or as 0.
    lost = (array != 0) & (np.abs(single) < np.finfo(np.float32).tiny)
    if np.any(lost):
        kept = "as 0" if single[lost][0] == 0 else "with fewer digits than a float32 has"
        raise ValueError(f"{what} {array[lost][0]!r} is below the smallest normal float32, "
                         f"1.17549e-38: a set would keep it {kept}")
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
         affine=None, meta=None):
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
    array = _numbers(data, "data")
    _placement.check_order(array)
    if array.dtype == np.bool_ or not (np.issubdtype(array.dtype, np.integer) or
                                       np.issubdtype(array.dtype, np.floating)):
        raise TypeError(f"data must hold real numbers, not {array.dtype}")
    if array.ndim != 4:
        raise ValueError(f"data must be shaped (frames, planes, y, x), not {array.shape}")
    frames, planes, rows, columns = array.shape
    for size, what in ((frames, "frames"), (planes, "planes"), (rows, "y"), (columns, "x")):
        if not 1 <= size <= _LARGEST:
            raise ValueError(f"{what}: {size}, a file set holds 1 .. {_LARGEST}")
    meta_text = _sidecar.text(meta)
    kept = _sidecar.defaults(meta_text, frames, {
        "frame_start_ms": frame_start_ms, "frame_duration_ms": frame_duration_ms,
        "half_life_s": half_life_s, "unit": unit, "device": device})
    frame_start_ms, frame_duration_ms = kept["frame_start_ms"], kept["frame_duration_ms"]
    half_life_s, unit, device = kept["half_life_s"], kept["unit"], kept["device"]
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
    if affine is not None:  # the voxels laid out in the set's orientation, as from-nifti does
        array, factors, offsets, orientation, sizes, stored_sizes = _placement.placed(
            _numbers(affine, "affine", np.float64), array, factors, offsets)
        if voxel_size is None:
            voxel_size = sizes
    if voxel_size is None:
        voxel_size = (1.0, 1.0, 1.0)
    if isinstance(voxel_size, (str, bytes)) or np.ndim(voxel_size) != 1:
        raise TypeError(f"voxel_size must be 3 or 4 numbers, not {voxel_size!r}")
    voxel = [_finite(v, "voxel_size") for v in voxel_size]
    if len(voxel) not in (3, 4):
        raise ValueError(f"voxel_size needs 3 or 4 values, not {len(voxel)}")
    voxel += [0.0] * (4 - len(voxel))
    if orientation is not None and not np.allclose(np.abs(voxel[:3]), sizes, rtol=1e-6, atol=0):
        raise ValueError(f"the affine's voxel sizes {tuple(sizes)} are not voxel_size's")
    if orientation is not None:
        voxel[:3] = stored_sizes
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
    disagreement = _kestio.write(image, image, array, voxel, code, starts, durations, half,
                                 decay_value, device, factors, offsets, orientation, meta_text)
    if disagreement:
        _warn(disagreement)


from . import _pet  # noqa: E402 (it builds on the classes above)
from ._nibabel import from_nibabel  # noqa: E402 (it builds on save and open)

Image.tac = _pet.tac
from ._derived import Derived, average, decay_correct, frames, suv  # noqa: E402, I001
