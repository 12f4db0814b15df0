"""One frame of a 1.5 GiB set through img.dataobj, against reading that frame's bytes and
against nibabel's dataobj[..., f] on the same values in an uncompressed .nii.

    dataobj_bench.py DIR [ROUNDS]

Writes DIR/big.{kimg,khdr,kinfo} (256 x 256 pixels, 64 planes, 192 frames of int16 values with
one factor and offset, so that an int16 NIfTI file with a slope holds the same values) and
DIR/big.nii, unless they are there. Every round reads one frame each way, one way after the
other, a different frame each round; all files are in the page cache (a first pass reads them),
so the yardstick is the copy of a frame's bytes from the cache with one pread.
"""

import os
import sys
import time

import numpy as np

import kestio
from medians import table

FRAMES, PLANES, ROWS, COLUMNS = 192, 64, 256, 256
FACTOR, OFFSET = 0.0625, -100.0


def make(directory):
    name = os.path.join(directory, "big")
    nii = os.path.join(directory, "big.nii")
    if os.path.exists(name + ".kimg") and os.path.exists(nii):
        return name, nii
    import nibabel

    rng = np.random.default_rng(0)
    stored = rng.integers(-2000, 30000, (FRAMES, PLANES, ROWS, COLUMNS), dtype=np.int16)
    kestio.save(name, stored, factor=FACTOR, offset=OFFSET)
    image = nibabel.Nifti1Image(stored.transpose(3, 2, 1, 0), np.eye(4))
    image.header.set_data_dtype(np.int16)
    image.header.set_slope_inter(FACTOR, OFFSET)
    # Written as they are (nibabel would otherwise rescale the int16 values it is given).
    image.set_data_dtype(np.int16)
    nibabel.save(image, nii)
    return name, nii


def warm(path):
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def main(directory, rounds=11):
    import nibabel

    name, nii = make(directory)
    for path in (name + ".kimg", nii):
        warm(path)
    frame_bytes = PLANES * ROWS * COLUMNS * 2
    img = kestio.open(name)
    proxy = nibabel.load(nii).dataobj
    buffer = bytearray(frame_bytes)
    fd = os.open(name + ".kimg", os.O_RDONLY)
    ways = {
        "pread of the frame's bytes (page cache)":
            lambda f: os.preadv(fd, [buffer], f * frame_bytes),
        "kestio: img.dataobj[f]": lambda f: img.dataobj[f],
        "kestio: img.dataobj[f], calibration on one thread":
            lambda f: img.dataobj.read(f, threads=1),
        "kestio: img.frame(f) (the library's KestRead per plane)": lambda f: img.frame(f),
        "nibabel: dataobj[..., f] of the .nii": lambda f: proxy[..., f],
    }
    # The values agree: the same frame, the same float32 bits (nibabel's order transposed).
    f = FRAMES // 2
    mine = img.dataobj[f]
    assert mine.tobytes() == img.frame(f).tobytes()
    theirs = np.asarray(proxy[..., f], dtype=np.float32).transpose(2, 1, 0)
    assert np.array_equal(mine, theirs), "nibabel reads other values"
    times = {way: [] for way in ways}
    for r in range(int(rounds)):
        f = (r * 37) % FRAMES
        for way, call in ways.items():
            start = time.perf_counter()
            call(f)
            times[way].append((time.perf_counter() - start) * 1e3)
    os.close(fd)
    print(f"{name}: {COLUMNS} x {ROWS} x {PLANES} x {FRAMES} int16 "
          f"({FRAMES * frame_bytes / 2**30:.2f} GiB), one frame {frame_bytes / 2**20:.0f} MiB; "
          f"{rounds} rounds")
    table(times, "pread")


if __name__ == "__main__":
    main(*sys.argv[1:])
