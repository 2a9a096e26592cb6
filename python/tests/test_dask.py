"""kova.dask.encode on a local cluster of worker processes."""
import sys

import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import kova
import kova.dask


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def test_encoding_on_two_worker_processes_gives_the_codes_of_the_whole(client, samples):
    D = kova.train(samples, 12, seed=3)[0]
    X = da.from_array(samples.astype(np.float32), chunks=(37, 5))  # uneven rows, split columns
    codes = kova.dask.encode(X, D, lam=0.1, seed=99)
    assert codes.chunks[0] == X.chunks[0] and codes.shape == (len(samples), 12)
    future = client.compute(codes)
    whole = kova.encode(samples.astype(np.float32), D, lam=0.1, seed=99)
    assert np.array_equal(future.result(), whole)
    imported = client.run(lambda: "kova._kova" in sys.modules)
    assert len(imported) == 2 and any(imported.values())  # coded by the workers


@pytest.mark.parametrize("X, dictionary, message", [
    (np.ones((4, 3)), np.eye(3), "Dask array"),
    (da.ones((4, 3), dtype=complex), np.eye(3), "complex128"),
    (da.ones((4, 3), dtype=np.longdouble), np.eye(3), "float128"),
    (da.ones((4, 3)), np.eye(4), "length 4"),
    (da.ones((4, 3)), np.full((2, 3), np.nan), "not finite"),
])
def test_bad_input_raises_before_anything_runs(X, dictionary, message):
    with pytest.raises(ValueError, match=message):
        kova.dask.encode(X, dictionary)
