"""to_dask: chunks read where dask computes them, equal to load; a LocalCluster of worker
processes summarising many sets as the README's batch example does."""

import numpy as np
import pytest

import kestio
from conftest import study

dask = pytest.importorskip("dask", reason="python3-dask is not installed")
import dask.array as da  # noqa: E402


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize("planes, chunks", [(None, (1, 4)), (3, (1, 3)), (1, (1, 1)),
                                            (9, (1, 4))])
def test_a_dask_array_has_one_chunk_per_frame_or_plane_block(tmp_path, planes, chunks):
    data = study(3, 4, 5, 6)
    kestio.save(tmp_path / "s", data)
    loaded = kestio.load(tmp_path / "s")
    array = kestio.to_dask(tmp_path / "s", planes=planes)
    assert array.shape == loaded.shape and array.dtype == np.float32
    assert array.chunksize[:2] == chunks and array.chunksize[2:] == (5, 6)
    with dask.config.set(scheduler="threads"):
        assert same_bits(array.compute(), loaded)
        assert same_bits(array[::-1, 1:3, ::2].compute(), loaded[::-1, 1:3, ::2])
    with kestio.open(tmp_path / "s") as img:
        assert same_bits(img.to_dask(planes=planes).compute(scheduler="sync"), loaded)


def test_the_same_set_gives_the_same_graph_and_a_changed_one_another(tmp_path):
    kestio.save(tmp_path / "s", study(2, 2, 3, 3, seed=1))
    first = kestio.to_dask(tmp_path / "s")
    assert kestio.to_dask(tmp_path / "s").name == first.name
    kestio.save(tmp_path / "s", study(2, 2, 3, 3, seed=2))
    second = kestio.to_dask(tmp_path / "s")
    assert second.name != first.name
    assert same_bits(second.compute(scheduler="threads"), kestio.load(tmp_path / "s"))


def frame_means(name):
    """The mean of every frame of a set, as dask computes it from its chunks."""
    return kestio.to_dask(name).mean(axis=(1, 2, 3))


@pytest.mark.filterwarnings("ignore::DeprecationWarning:tornado")  # distributed's, not ours
def test_a_cluster_of_worker_processes_gives_the_serial_results(tmp_path):
    distributed = pytest.importorskip("distributed",
                                      reason="python3-distributed is not installed")
    names = []
    for i in range(12):
        name = tmp_path / f"study{i:02d}"
        kestio.save(name, study(4, 3, 16, 16, seed=i))
        names.append(str(name))
    serial = [kestio.load(name).mean(axis=(1, 2, 3)) for name in names]
    with distributed.LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                  dashboard_address=None, host="127.0.0.1") as cluster, \
            distributed.Client(cluster) as client:
        means = client.compute([frame_means(name) for name in names], sync=True)
        workers = client.run(lambda: __import__("os").getpid())
    assert len(workers) == 4
    for name, got, expected in zip(names, means, serial):
        # The same reductions as one process computes them, bit for bit, and the means of
        # load within float32's rounding of a sum.
        assert same_bits(got, frame_means(name).compute(scheduler="sync"))
        np.testing.assert_allclose(got, expected, rtol=1e-6)
