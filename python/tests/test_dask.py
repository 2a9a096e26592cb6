"""kova.dask.encode on a local cluster of worker processes."""
import sys
import time

import dask.array as da
import numpy as np
import pytest
import scipy.sparse
from distributed import Client, LocalCluster

import kova
import kova.dask


@pytest.fixture(scope="module")
def client():
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as c:
        yield c


def test_encoding_on_two_worker_processes_gives_the_codes_of_the_whole(client, samples):
    D = kova.train(samples, 12, seed=3)[0]
    X = da.from_array(samples.astype(np.float32), chunks=(37, 5))  # uneven rows, split columns
    codes = kova.dask.encode(X, D, alpha=0.1, seed=99)
    assert codes.chunks[0] == X.chunks[0] and codes.shape == (len(samples), 12)
    future = client.compute(codes)
    whole = kova.encode(samples.astype(np.float32), D, alpha=0.1, seed=99)
    assert np.array_equal(future.result(), whole)
    imported = client.run(lambda: "kova._kova" in sys.modules)
    assert len(imported) == 2 and any(imported.values())  # coded by the workers


def test_sparse_blocks_are_csr_matrices_that_join_into_the_codes(client, samples):
    D = kova.train(samples, 12, seed=3)[0]
    X = da.from_array(samples, chunks=(50, -1))
    codes = kova.dask.encode(X, D, seed=7, sparse=True)
    blocks = client.compute(list(codes.to_delayed().ravel()), sync=True)
    assert all(isinstance(b, scipy.sparse.csr_matrix) for b in blocks)
    assert [b.shape[0] for b in blocks] == list(X.chunks[0])
    whole = kova.encode(samples, D, seed=7)
    joined = codes.compute()
    assert isinstance(joined, scipy.sparse.csr_matrix) and np.array_equal(joined.toarray(), whole)
    twice = da.concatenate([codes, codes]).compute()
    assert np.array_equal(twice.toarray(), np.vstack([whole, whole]))


@pytest.mark.parametrize("n_jobs", [None, 1, 3, -1])
def test_every_thread_count_on_the_workers_gives_the_same_codes(client, samples, n_jobs):
    D = kova.train(samples, 12, seed=3)[0]
    X = da.from_array(samples, chunks=(100, -1))
    codes = client.compute(kova.dask.encode(X, D, seed=5, n_jobs=n_jobs), sync=True)
    assert np.array_equal(codes, kova.encode(samples, D, seed=5))
    # A block coded alone has all its worker's threads.
    assert set(client.run(kova.dask._worker_share, 1).values()) == {2}


def test_old_names_still_work_with_a_deprecation_warning(samples):
    D = kova.train(samples, 12, seed=3)[0]
    X = da.from_array(samples, chunks=(100, -1))
    with pytest.warns(DeprecationWarning, match="lam is now called alpha; n_threads is now"):
        old = kova.dask.encode(X, D, lam=0.1, n_threads=2, seed=5)
    assert np.array_equal(old.compute(),
                          kova.encode(samples, D, alpha=0.1, seed=5))


@pytest.mark.parametrize("X, dictionary, message, settings", [
    (np.ones((4, 3)), np.eye(3), "Dask array", {}),
    (da.ones((4, 3), dtype=complex), np.eye(3), "complex128", {}),
    (da.ones((4, 3), dtype=np.longdouble), np.eye(3), "float128", {}),
    (da.ones((4, 3)), np.eye(4), "length 4", {}),
    (da.ones((4, 3)), np.full((2, 3), np.nan), "not finite", {}),
    (da.ones((4, 3)), np.eye(3), "alpha", dict(alpha=-1.0)),
    (da.ones((4, 3)), np.eye(3), "n_jobs", dict(n_jobs=0)),
    (da.ones((4, 3)), np.eye(3), "seed", dict(seed=2**32)),
])
def test_bad_input_raises_before_anything_runs(X, dictionary, message, settings):
    with pytest.raises(ValueError, match=message):
        kova.dask.encode(X, dictionary, **settings)


@pytest.mark.parametrize("chunks", [(37, 5), (240, -1)])
def test_training_on_worker_processes_gives_the_bits_of_one_machine(client, samples, chunks):
    X = da.from_array(samples, chunks=chunks)
    D, codes = kova.dask.train(X, 12, batch_size=50, seed=8, epochs=3, alpha=0.1)
    D1, codes1 = kova.train(samples, 12, batch_size=50, seed=8, epochs=3, alpha=0.1)
    assert np.array_equal(D, D1)
    assert codes.chunks[0] == (50, 50, 50, 50, 40)  # one block a batch
    assert np.array_equal(client.compute(codes, sync=True), codes1)
    given, sparse = kova.dask.train(X, 12, batch_size=64, seed=8, epochs=2, init=D1, sparse=True)
    given1, codes1 = kova.train(samples, 12, batch_size=64, seed=8, epochs=2, init=D1)
    assert np.array_equal(given, given1)
    assert np.array_equal(client.compute(sparse, sync=True).toarray(), codes1)


@pytest.mark.parametrize("init", ["nonzero", "random"])
def test_training_from_every_initial_dictionary_gives_the_bits_of_one_machine(client, samples,
                                                                                init):
    flat = samples.copy()
    flat[::7] = 1.5  # constant samples: zero once centred, so 'nonzero' passes them over
    X = da.from_array(flat, chunks=(70, -1))
    D, codes = kova.dask.train(X, 12, batch_size=40, seed=8, epochs=2, init=init)
    D1, codes1 = kova.train(flat, 12, batch_size=40, seed=8, epochs=2, init=init)
    assert np.array_equal(D, D1)
    assert np.array_equal(client.compute(codes, sync=True), codes1)


def test_training_with_fewer_samples_than_pieces_gives_the_bits_of_one_machine(client, samples):
    # Batches of 3 samples cut into waves for 2 workers leave most pieces
    # empty, and 5 samples leave the last batch short.
    X = da.from_array(samples[:5], chunks=(2, -1))
    D, codes = kova.dask.train(X, 4, batch_size=3, seed=2, epochs=3)
    D1, codes1 = kova.train(samples[:5], 4, batch_size=3, seed=2, epochs=3)
    assert np.array_equal(D, D1)
    assert np.array_equal(codes.compute(), codes1)


def _actors(client):
    return set().union(*client.run(lambda dask_worker: set(dask_worker.state.actors)).values())


def _new_actors(client, before):
    """The actors the workers hold beyond those `before`, once the cluster
    has settled (what a run lets go reaches the workers a moment later)."""
    for _ in range(600):
        if _actors(client) <= before:
            break
        time.sleep(0.05)
    return _actors(client) - before


def test_ctrl_c_in_training_lets_the_actors_go_and_leaves_the_cluster_usable(client, samples,
                                                                             monkeypatch):
    X = da.from_array(samples, chunks=(70, -1))
    update, calls = kova.dask._update, []

    def interrupted(*args):
        calls.append(args)
        if len(calls) == 7:  # in the second batch, later pieces still being coded
            raise KeyboardInterrupt
        update(*args)

    monkeypatch.setattr(kova.dask, "_update", interrupted)
    before = _actors(client)  # those of earlier runs go with their codes
    with pytest.raises(KeyboardInterrupt) as caught:
        kova.dask.train(X, 12, batch_size=50, seed=8, epochs=3)
    # Even while the traceback (which refers to the run's frames) is kept.
    assert caught.traceback and not _new_actors(client, before)
    assert client.direct_to_workers is None
    monkeypatch.setattr(kova.dask, "_update", update)
    D, codes = kova.dask.train(X, 12, batch_size=50, seed=8, epochs=3)
    D1, codes1 = kova.train(samples, 12, batch_size=50, seed=8, epochs=3)
    assert np.array_equal(D, D1) and np.array_equal(codes.compute(), codes1)


@pytest.mark.parametrize("X, settings, message", [
    (np.ones((4, 3)), dict(batch_size=2), "Dask array"),
    (da.ones((4, 3)), dict(batch_size=0), "batch_size"),
    (da.ones((4, 3)), dict(batch_size=2, init="zeros"), "init must be"),
    (da.ones((4, 3)), dict(batch_size=2, init="nonzero"), "all 4 samples are zero"),
    (da.ones((4, 3)), dict(batch_size=2, init=np.eye(3)), "3 atoms but n_components is 2"),
])
def test_training_refuses_bad_input_with_the_message_of_one_machine(client, X, settings, message):
    with pytest.raises(ValueError, match=message):
        kova.dask.train(X, 2, **settings)


def test_the_estimator_on_the_cluster_gives_the_bits_of_one_machine(client, samples):
    settings = dict(n_components=12, batch_size=40, max_iter=3, random_state=4, centre=True,
                    scale=True)
    X = da.from_array(samples.astype(np.float32), chunks=(70, -1))
    learner = kova.dask.DictionaryLearner(**settings).fit(X)
    one = kova.DictionaryLearner(**settings).fit(samples.astype(np.float32))
    assert np.array_equal(learner.components_, one.components_)
    assert np.array_equal(learner.objective_path_, one.objective_path_)
    assert (learner.n_iter_, learner.n_steps_) == (one.n_iter_, one.n_steps_)
    codes = learner.transform(X)
    assert isinstance(codes, da.Array) and codes.dtype == np.float32
    assert np.array_equal(codes.compute(), one.transform(samples.astype(np.float32)))
    assert np.array_equal(learner.transform(samples[:5]), one.transform(samples[:5]))
    with pytest.raises(ValueError, match="X has 3 features, but DictionaryLearner is expecting 16"):
        learner.transform(da.ones((4, 3)))


@pytest.mark.parametrize("settings, message", [
    (dict(tol=1e-3), "tol=0.001 is not available on a Dask cluster"),
    (dict(resample_unused=True), "resample_unused=True is not available"),
    (dict(update="statistics"), "update='statistics' is not available"),
    (dict(batch_size=0), "batch_size"),
])
def test_the_estimator_refuses_what_the_cluster_cannot_do(client, samples, settings, message):
    learner = kova.dask.DictionaryLearner(4, **settings)
    with pytest.raises(ValueError, match=message):
        learner.fit(da.from_array(samples, chunks=(70, -1)))
    with pytest.raises(NotImplementedError, match="partial_fit"):
        learner.partial_fit(samples)
