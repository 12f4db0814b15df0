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


def to_dask(img, planes=None):
    try:
        import dask.array as da
    except ImportError:
        raise ImportError("to_dask needs dask (Debian: python3-dask)") from None
    frames, count, rows, columns = img.shape
    block = _planes_per_chunk(planes, count)
    # The proxy goes into the graph once and pickles as the set's name: a worker opens the set
    # itself (once per process) and reads only its chunk's planes. Reads need no lock: each
    # one maps the file or takes its own turn on the image's handle.
    from ._dataobj import _proxy_of

    return da.from_array(_proxy_of(img.name), chunks=(1, block, rows, columns), lock=False,
                         asarray=False, fancy=False, meta=np.empty((0, 0, 0, 0), np.float32),
                         name=f"kestio-{_token(img, block)}")


def _token(img, block):
    """A name for the graph's keys: the same set, unchanged, and chunking give the same one."""
    import os

    from dask.base import tokenize

    status = os.fstat(img._reader.fileno())
    return tokenize(os.path.abspath(img.name), status.st_ino, status.st_size,
                    status.st_mtime_ns, block)
