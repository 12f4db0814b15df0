"""Image.dataobj: a lazy array proxy over a file set, as nibabel users index theirs.

The proxy is shaped (frames, planes, y, x), the file's own order. Indexing reads only the planes
the index touches: from a read-only memory map of the image file where the stored values are in
this machine's byte order (and only the rows and columns indexed), else plane by plane through
the library. The values are calibrated as the library's float read delivers them (kestio.load),
bit for bit.
"""

import collections
import mmap
import operator
import os
import threading

import numpy as np

from . import _kestio

_CLOSED = "I/O operation on a closed image"


class ArrayProxy:
    """The calibrated float32 values of an Image, read when indexed.

    ``proxy[index]`` takes what numpy takes (integers, slices with steps, negative indices,
    ``...``, ``None``, integer and boolean arrays) and gives what the same index of
    ``kestio.load`` would give; ``np.asarray(proxy)`` is the whole image. ``get_unscaled()``
    gives the stored int16 values. Pickled, a proxy carries the file set's name only: it
    opens the set again where it is unpickled (a dask worker, say).
    """

    is_proxy = True
    dtype = np.dtype(np.float32)

    def __init__(self, image):
        self._image = image
        self.shape = tuple(image.shape)
        self._lock = threading.Lock()
        self._mapped = None  # the stored values, memory-mapped, once first needed

    ndim = property(lambda self: 4)
    size = property(lambda self: int(np.prod(self.shape)))

    def __len__(self):
        return self.shape[0]

    def __repr__(self):
        return f"<kestio.ArrayProxy of {self._image.name!r}, shape {self.shape}, float32>"

    def __reduce__(self):
        return (_proxy_of, (self._image.name,))

    def __array__(self, dtype=None, copy=None):  # noqa: ARG002 (every read is a new array)
        values = self[...]
        return values if dtype is None else values.astype(dtype)

    def __getitem__(self, key):
        return self.read(key)

    def read(self, key=Ellipsis, threads=None):
        """proxy[key], calibrated on `threads` threads (None: as many as suit the machine)."""
        if threads is not None and (isinstance(threads, bool) or not isinstance(threads, int)
                                    or threads < 0):
            raise TypeError(f"threads must be a positive int or None, not {threads!r}")
        entries, axes = _parse(key, self.shape)
        frames, planes = (_read_set(entries[axes[axis]]) for axis in (0, 1))
        basic = not any(isinstance(e, np.ndarray) or e is None for e in entries)
        rows = tuple(_read_set(entries[p]) if basic else slice(None) for p in axes[2:])
        stored = self._stored(frames, planes, rows)
        factors = self._image.factor[frames][:, planes]
        offsets = self._image.offset[frames][:, planes]
        block = _kestio.calibrate(stored, factors, offsets, 0 if threads is None else threads)
        return block[_on_block(entries, axes, (frames, planes), basic)]

    def get_unscaled(self):
        """The stored int16 values, (frames, planes, y, x): a read-only memory map of the image
        file where its byte order and size allow, else read through the library."""
        mapped = self._map()
        if mapped is not None:
            return mapped
        return self._stored(slice(None), slice(None), (slice(None),) * 2)

    def _map(self):
        image = self._image
        if image.closed:
            raise ValueError(_CLOSED)
        with self._lock:
            if self._mapped is None:
                mapped = _mapping(image)
                self._mapped = (mapped,)  # None inside: read through the library
        return self._mapped[0]

    def _stored(self, frames, planes, rows):
        """The stored values of the planes frames x planes (each a slice or a sorted array of
        indices), of the rows and columns that rows (two slices) gives, shaped (frames, planes,
        y, x). Every read of the proxy goes through here."""
        mapped = self._map()
        if mapped is not None:
            if isinstance(frames, slice) and isinstance(planes, slice):
                return mapped[(frames, planes) + rows]  # a view: nothing read yet
            indices = (np.arange(n)[entry] for n, entry in zip(self.shape, (frames, planes)))
            return mapped[np.ix_(*indices)][(slice(None), slice(None)) + rows]
        image = self._image
        fs = np.arange(self.shape[0])[frames]
        ps = np.arange(self.shape[1])[planes]
        sizes = tuple(len(range(*r.indices(n))) for r, n in zip(rows, self.shape[2:]))
        block = np.empty((len(fs), len(ps)) + sizes, np.int16)
        for i, f in enumerate(fs):
            for j, p in enumerate(ps):
                block[i, j] = image.plane(int(p), int(f), "stored")[rows]
        return block


def _mapping(image):
    """The image file's stored values mapped read-only, or None where they cannot be."""
    if image._reader_swapped:
        return None
    count = int(np.prod(image.shape))
    fd = image._reader.fileno()
    if os.fstat(fd).st_size < 2 * count:  # planes missing: read (and refused) by the library
        return None
    try:
        region = mmap.mmap(fd, 2 * count, prot=mmap.PROT_READ)
    except (OSError, ValueError):
        return None
    values = np.frombuffer(region, dtype=np.int16, count=count).reshape(image.shape)
    values.flags.writeable = False
    return values


_OPENED = 64  # images a process keeps open for unpickled proxies, the least used closed
_cache = collections.OrderedDict()
_cache_lock = threading.Lock()


def _version(name):
    """What tells whether a set's files are still those of an image opened earlier."""
    try:
        return tuple((s.st_dev, s.st_ino, s.st_size, s.st_mtime_ns)
                     for s in map(os.stat, _kestio.names(name)))
    except OSError:
        return None


def _proxy_of(name):
    """The proxy of a set by name, for unpickling (and for dask): the set is opened once per
    process while its files stay the same, and the image kept for further proxies."""
    from . import Image

    version = _version(name)
    with _cache_lock:
        kept = _cache.get(name)
        if kept is not None and kept[0] == version and not kept[1].closed:
            _cache.move_to_end(name)
            return kept[1].dataobj
    image = Image(name)
    with _cache_lock:
        _cache[name] = (version, image)
        _cache.move_to_end(name)
        while len(_cache) > _OPENED:
            _cache.popitem(last=False)  # closed once no proxy holds it
    return image.dataobj


# ---------------------------------------------------------------------------------------------
# Indices


def _parse(key, shape):
    """The index's entries, each normalised (an int in range, a slice, an int array in range, or
    None), and the positions among them of the four axes' entries (None takes no axis)."""
    entries = _entries(key)
    axes = [position for position, entry in enumerate(entries) if entry is not None]
    if len(axes) > 4:
        raise IndexError(f"too many indices for the image: {len(axes)} for 4 dimensions")
    while len(axes) < 4:
        axes.append(len(entries))
        entries.append(slice(None))
    for axis, position in enumerate(axes):
        entries[position] = _normal(entries[position], shape[axis], axis)
    return entries, axes


_AXES = ("frame", "plane", "y", "x")


def _entries(key):
    """The index as a list of entries, arrays as numpy arrays (a boolean one of several
    dimensions as the integer arrays of its true elements) and ... expanded."""
    expanded = []
    for entry in key if isinstance(key, tuple) else (key,):
        if isinstance(entry, (list, np.ndarray)):
            array = np.asarray(entry)
            if array.dtype == np.bool_ and array.ndim > 1:
                expanded.extend(np.nonzero(array))
                continue
            expanded.append(array)
        else:
            expanded.append(entry)
    ellipses = [i for i, e in enumerate(expanded) if e is Ellipsis]
    if len(ellipses) > 1:
        raise IndexError("an index can only have a single ellipsis ('...')")
    if ellipses:
        used = sum(e is not None for e in expanded) - 1
        expanded[ellipses[0]:ellipses[0] + 1] = [slice(None)] * max(0, 4 - used)
    return expanded


def _normal(entry, count, axis):
    """An entry for an axis of `count`: an int in range, a slice, or an int array in range."""
    what = _AXES[axis]
    if isinstance(entry, slice):
        entry.indices(count)  # a TypeError for steps or bounds that are not integers
        return entry
    if isinstance(entry, np.ndarray):
        if entry.dtype == np.bool_:
            if entry.shape != (count,):
                raise IndexError(f"a boolean {what} index of shape {entry.shape} for {count} "
                                 f"{what}s")
            return np.nonzero(entry)[0]
        if entry.size and not np.issubdtype(entry.dtype, np.integer):
            raise IndexError(f"{what} indices must be integers, not {entry.dtype}")
        entry = entry.astype(np.intp)
        outside = entry[(entry < -count) | (entry >= count)]
        if outside.size:
            raise IndexError(f"{what} {outside[0]} is not in 0 .. {count - 1} (or -{count} .. "
                             "-1)")
        return np.where(entry < 0, entry + count, entry)
    if isinstance(entry, (bool, np.bool_)):
        raise IndexError(f"a {what} index must be an integer, a slice or an array, not a bool")
    try:
        index = operator.index(entry)
    except TypeError:
        raise IndexError(f"a {what} index must be an integer, a slice, ..., None or an array, "
                         f"not {type(entry).__name__}") from None
    if not -count <= index < count:
        raise IndexError(f"{what} {index} is not in 0 .. {count - 1} (or -{count} .. -1)")
    return index + count if index < 0 else index


def _read_set(entry):
    """What of an axis is read: a slice as it is (its order), an int as a slice of one, an
    array as its sorted distinct values."""
    if isinstance(entry, slice):
        return entry
    if isinstance(entry, np.ndarray):
        return np.unique(entry)
    return slice(entry, entry + 1)


def _on_block(entries, axes, read, basic):
    """The index that takes the result from the block of what was read."""
    key = list(entries)
    for axis, position in enumerate(axes):
        entry = entries[position]
        if isinstance(entry, np.ndarray) and axis < 2:
            key[position] = np.searchsorted(read[axis], entry)
        elif isinstance(entry, slice) and (axis < 2 or basic):
            key[position] = slice(None)
        elif not isinstance(entry, np.ndarray) and (axis < 2 or basic):
            key[position] = 0
    return tuple(key)
