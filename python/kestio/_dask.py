"""Image.to_dask and kestio.to_dask: a file set as a dask array of frames (or plane blocks)."""

import numpy as np


def _planes_per_chunk(planes, count):
    if planes is None:
        return count
    if isinstance(planes, bool) or not isinstance(planes, (int, np.integer)):
        raise TypeError(f"planes must be a positive int or None, not {planes!r}")
    if planes < 1:
        raise ValueError(f"planes must be at least 1, not {planes}")
    return min(int(planes), count)


def to_dask(name, planes=None):
    """The set by name (the image file's) as a dask array."""
    try:
        import dask.array as da
    except ImportError:
        raise ImportError("to_dask needs dask (Debian: python3-dask)") from None
    from ._dataobj import _proxy_of

    # The proxy of an image this process keeps open for such proxies (one a user closes would
    # leave the graph unreadable here); it goes into the graph once and pickles as the name, so
    # that a worker opens the set itself (once per process) and reads only its chunks' planes.
    # Reads need no lock: each one maps the file or takes its own turn on the image's handle.
    proxy = _proxy_of(name)
    img = proxy._image
    frames, count, rows, columns = img.shape
    block = _planes_per_chunk(planes, count)
    return da.from_array(proxy, chunks=(1, block, rows, columns), lock=False, asarray=False,
                         fancy=False, meta=np.empty((0, 0, 0, 0), np.float32),
                         name=f"kestio-{_token(img, block)}")


def _token(img, block):
    """A name for the graph's keys: the same set, unchanged, and chunking give the same one."""
    import os

    from dask.base import tokenize

    status = os.fstat(img._reader.fileno())
    return tokenize(os.path.abspath(img.name), status.st_ino, status.st_size,
                    status.st_mtime_ns, block)
