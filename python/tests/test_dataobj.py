"""img.dataobj: numpy's indexing on the file set, the values of load bit for bit, only the
planes indexed read; load(frames=, planes=); pickles that carry the name."""

import mmap
import pickle
import sys

import numpy as np
import pytest

import kestio
from kestio import _dataobj

FRAMES, PLANES, ROWS, COLUMNS = 5, 6, 7, 9

# Every kind of index numpy takes, against the same index of the loaded image.
INDICES = [
    0, -1, 4, slice(None), slice(1, 4), slice(None, None, 2), slice(None, None, -1),
    slice(-2, None), slice(4, 0, -3), slice(3, 3), Ellipsis,
    (2, 3), (-1, -6), (1, 2, 3, 4), (-5, 5, -7, -9), (0, slice(None), 3), (Ellipsis, 4),
    (Ellipsis, -1, slice(2, None)), (slice(None, None, -2), Ellipsis, slice(None, None, 3)),
    (1, slice(5, 0, -2), slice(1, 6, 2), slice(None, None, -4)), (3, Ellipsis, 2, 1),
    (None, 1), (1, None, 2), (Ellipsis, None),
    [0, 3], ([4, 0, 0],), (slice(None), [5, -1, 2]), (1, [0, 2], slice(None), [8, 0]),
    ([0, 1], [2, 3]), ([[0], [3]], [1, 2]), (Ellipsis, [1, 1], slice(None, None, -1)),
    (np.array([True, False, True, False, True]),), (slice(None), np.arange(PLANES) % 2 == 0),
    (np.array(2), 1), (np.int64(3), np.int16(-2)), ([],),
]


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def calibrated(tmp_path, name="cal"):
    """Stored values with a factor and an offset of their own in every plane (as a scanner's
    set has them), and the image as load gives it."""
    rng = np.random.default_rng(3)
    stored = rng.integers(-32768, 32767, (FRAMES, PLANES, ROWS, COLUMNS), dtype=np.int16,
                          endpoint=True)
    factor = rng.uniform(1e-3, 3.0, (FRAMES, PLANES)).astype(np.float32)
    offset = rng.uniform(-500.0, 500.0, (FRAMES, PLANES)).astype(np.float32)
    kestio.save(tmp_path / name, stored, factor=factor, offset=offset)
    return tmp_path / name, kestio.load(tmp_path / name, threads=1)


def swapped(tmp_path):
    """The set of calibrated() as a writer of the other byte order would have left it."""
    name, loaded = calibrated(tmp_path, "swap")
    header = bytearray((tmp_path / "swap.khdr").read_bytes())
    mine, other = (2.0, 1.0) if sys.byteorder == "little" else (1.0, 2.0)
    at = header.find(np.array(mine, ">f4").tobytes(), 40)
    while at % 4:
        at = header.find(np.array(mine, ">f4").tobytes(), at + 1)
    header[at:at + 4] = np.array(other, ">f4").tobytes()  # `verified`: the writer's order
    (tmp_path / "swap.khdr").write_bytes(bytes(header))
    image = tmp_path / "swap.kimg"
    image.write_bytes(np.fromfile(image, np.int16).byteswap().tobytes())
    with kestio.open(name) as img:
        assert img.byte_order == ("big-endian" if sys.byteorder == "little" else "little-endian")
    return name, loaded


@pytest.fixture(params=["mapped", "swapped", "float"])
def aset(request, tmp_path):
    if request.param == "swapped":
        return swapped(tmp_path)
    if request.param == "float":
        data = np.random.default_rng(4).normal(0, 50, (FRAMES, PLANES, ROWS, COLUMNS))
        kestio.save(tmp_path / "f", data.astype(np.float32))
        return tmp_path / "f", kestio.load(tmp_path / "f")
    return calibrated(tmp_path)


def planes_behind(key):
    """The planes (frame, plane) whose values the index takes."""
    ids = np.arange(FRAMES * PLANES).reshape(FRAMES, PLANES, 1, 1)
    taken = np.broadcast_to(ids, (FRAMES, PLANES, ROWS, COLUMNS))[key]
    return {divmod(int(i), PLANES) for i in np.unique(taken)}


@pytest.fixture
def reads(monkeypatch):
    """The planes each indexing of a proxy reads: the stored values it asks for."""
    seen = []
    stored = _dataobj.ArrayProxy._stored

    def spy(self, frames, planes, rows):
        block = stored(self, frames, planes, rows)
        fs = np.arange(FRAMES)[frames]
        ps = np.arange(PLANES)[planes]
        assert block.shape[:2] == (len(fs), len(ps))
        seen.extend((int(f), int(p)) for f in fs for p in ps)
        return block

    monkeypatch.setattr(_dataobj.ArrayProxy, "_stored", spy)
    return seen


def test_every_index_gives_the_values_of_load_and_reads_only_its_planes(aset, reads):
    name, loaded = aset
    with kestio.open(name) as img:
        proxy = img.dataobj
        assert (proxy.shape, proxy.dtype, proxy.ndim) == (loaded.shape, np.float32, 4)
        for key in INDICES:
            reads.clear()
            assert same_bits(proxy[key], loaded[key]), key
            wanted = planes_behind(key)
            paired = isinstance(key, tuple) and sum(
                isinstance(k, list) or (isinstance(k, np.ndarray) and k.ndim) for k in key) > 1
            # Paired integer arrays read the planes of each pair's frame and plane at most.
            assert set(reads) == wanted or (paired and set(reads) >= wanted), key
            assert len(reads) == len(set(reads)), key  # no plane twice
        reads.clear()
        assert same_bits(np.asarray(proxy), loaded)
        assert same_bits(np.asarray(proxy, dtype=np.float64), loaded.astype(np.float64))


def test_the_library_reads_only_the_planes_indexed_where_the_file_is_not_mapped(aset,
                                                                               monkeypatch):
    name, loaded = aset
    monkeypatch.setattr(_dataobj, "_mapping", lambda image: None)
    planes = []
    with kestio.open(name) as img:
        read = type(img).plane
        monkeypatch.setattr(type(img), "plane",
                            lambda self, p, f, kind: planes.append((f, p)) or read(self, p, f, kind))
        for key in (2, (slice(None, None, -2), 1), (Ellipsis, 3, 4), (0, [5, 1])):
            planes.clear()
            assert same_bits(img.dataobj[key], loaded[key]), key
            assert sorted(planes) == sorted(planes_behind(key)), key


def test_a_bad_index_is_refused_as_numpy_refuses_it(scan):
    name, _ = scan
    with kestio.open(name) as img:
        proxy = img.dataobj
        for key, error, words in [
                (3, IndexError, "frame 3 is not in 0 .. 2"), ((0, -5), IndexError, "plane -5"),
                ((0, 0, 0, 0, 0), IndexError, "too many indices"),
                ((Ellipsis, Ellipsis), IndexError, "single ellipsis"),
                ([0, 3], IndexError, "frame 3 is not in 0 .. 2"), (1.5, IndexError, "not float"),
                ("a", IndexError, "not str"), (True, IndexError, "not a bool"),
                (np.array([True, False]), IndexError, "boolean frame index"),
                (slice(0, 2, 0), ValueError, "slice step cannot be zero"),
                (slice("a", 2), TypeError, "slice indices")]:
            with pytest.raises(error, match=words):
                proxy[key]


def test_the_stored_values_are_a_read_only_map_of_the_image_file(tmp_path):
    name, _ = calibrated(tmp_path)
    with kestio.open(name) as img:
        unscaled = img.dataobj.get_unscaled()
        assert same_bits(unscaled, img.read("stored"))
        assert not unscaled.flags.writeable
        base = unscaled
        while not isinstance(base, mmap.mmap):
            base = base.obj if isinstance(base, memoryview) else base.base
        with pytest.raises(TypeError):
            base[0] = 1
    # The map outlives the image; the proxy of a closed image reads nothing more.
    assert same_bits(unscaled[1, 2], kestio.open(name).plane(2, 1, "stored"))
    with pytest.raises(ValueError, match="closed image"):
        img.dataobj[0]


def test_unscaled_values_of_the_other_byte_order_are_read_through_the_library(tmp_path):
    name, _ = swapped(tmp_path)
    with kestio.open(name) as img:
        unscaled = img.dataobj.get_unscaled()
        assert same_bits(unscaled, img.read("stored"))
        assert unscaled.dtype == np.dtype("=i2")


def test_a_short_image_file_is_refused_naming_it(tmp_path):
    name, loaded = calibrated(tmp_path)
    with open(str(name) + ".kimg", "r+b") as f:
        f.truncate(2 * ROWS * COLUMNS * PLANES * 2)  # frames 0 and 1 only
    with kestio.open(name) as img:
        assert same_bits(img.dataobj[1], loaded[1])
        with pytest.raises(kestio.Error, match="planes missing from plane 0 of frame 2") as e:
            img.dataobj[:, 0]
        assert e.value.filename == str(name) + ".kimg"
        with pytest.raises(kestio.Error, match="planes missing"):
            img.dataobj.get_unscaled()


@pytest.mark.parametrize("frames, planes", [
    (1, None), (-1, [5, 0, 0]), (slice(None, None, -2), 3), ([4, 1], [2, -1]), (None, -6),
    (np.int32(2), slice(1, 5, 3)), ([], None)])
def test_load_reads_a_part_of_frames_and_planes(tmp_path, frames, planes):
    name, loaded = calibrated(tmp_path)
    f = [frames] if isinstance(frames, (int, np.integer)) else frames
    p = [planes] if isinstance(planes, (int, np.integer)) else planes
    f = slice(None) if f is None else f
    p = slice(None) if p is None else p
    expected = loaded[f][:, p]
    for threads in (1, None):
        assert same_bits(kestio.load(name, threads, frames=frames, planes=planes), expected)


@pytest.mark.parametrize("frames, error, words", [
    ("0", TypeError, "frames must be an index"), (1.0, TypeError, "frames must be an index"),
    (True, TypeError, "frames must be an index"), ([[0]], TypeError, "frames must be an index"),
    (5, IndexError, "frame 5 is not in")])
def test_load_refuses_a_part_that_is_none(tmp_path, frames, error, words):
    name, _ = calibrated(tmp_path)
    with pytest.raises(error, match=words):
        kestio.load(name, frames=frames)


def test_an_image_and_its_proxy_pickle_as_the_name(tmp_path):
    name, loaded = calibrated(tmp_path)
    with kestio.open(name) as img:
        for thing in (img, img.dataobj):
            data = pickle.dumps(thing)
            assert len(data) < 400 and str(name).encode() in data
        again = pickle.loads(pickle.dumps(img))
        proxy = pickle.loads(pickle.dumps(img.dataobj))
    assert again.name == img.name and not again.closed and again.shape == img.shape
    assert same_bits(proxy[2:4], loaded[2:4])
    again.close()
