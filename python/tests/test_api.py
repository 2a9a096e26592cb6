"""kova.train, kova.encode, kova.objective and kova.normalize."""
import threading

import numpy as np
import pytest
from sklearn.linear_model import Lasso

import kova

K = 12


def reference_objective(X, D, Z, lam):
    """The mean objective with the sums in the documented order, in Python
    floats (IEEE doubles)."""
    total = 0.0
    for x, z in zip(X.tolist(), Z.tolist()):
        squares = 0.0
        for i in range(len(x)):
            r = -x[i]
            for k in range(len(z)):
                r = r + D[k][i] * z[k]
            squares = squares + r * r
        l1 = 0.0
        for v in z:
            l1 = l1 + (-v if v < 0 else v)
        total = total + (lam * l1 + squares * 0.5)
    return total / len(X)


def test_train_returns_unit_atoms_and_codes_and_leaves_x_alone(samples):
    X = np.asfortranarray(samples)  # a non-contiguous layout is copied, not refused
    before = X.copy()
    D, Z = kova.train(X, K, seed=3)
    assert D.shape == (K, X.shape[1]) and Z.shape == (X.shape[0], K)
    assert D.dtype == Z.dtype == np.float64
    np.testing.assert_allclose(np.linalg.norm(D, axis=1), 1.0)
    assert np.array_equal(X, before)
    assert (Z != 0).sum(axis=1).mean() < K / 2  # sparse


def test_same_seed_gives_the_same_bits_and_another_seed_does_not(samples):
    D1, Z1 = kova.train(samples, K, seed=11)
    D2, Z2 = kova.train(samples, K, seed=11)
    D3, _ = kova.train(samples, K, seed=12)
    assert np.array_equal(D1, D2) and np.array_equal(Z1, Z2)
    assert not np.array_equal(D1, D3)


@pytest.mark.parametrize("options", [
    dict(lam=0.05), dict(epochs=2), dict(passes=1), dict(non_negative=True),
    dict(centre=False), dict(init="random"),
])
def test_each_option_changes_the_result(samples, options):
    plain = kova.train(samples, K, seed=5)
    changed = kova.train(samples, K, seed=5, **options)
    assert not np.array_equal(plain[0], changed[0])


def test_non_negative_keeps_codes_and_atoms_at_or_above_zero(samples):
    D, Z = kova.train(samples, K, seed=5, non_negative=True)
    assert (D >= 0).all() and (Z >= 0).all()
    assert (kova.encode(samples, D, seed=5, non_negative=True) >= 0).all()


def test_given_initial_dictionary_is_scaled_to_unit_length(samples):
    start = kova.train(samples, K, seed=2, epochs=1)[0]
    given, scaled = (kova.train(samples, K, seed=9, init=init) for init in (start, 4.0 * start))
    assert all(np.array_equal(a, b) for a, b in zip(given, scaled))
    assert not np.array_equal(given[0], kova.train(samples, K, seed=9)[0])


def test_normalize_centres_and_scales_each_row(samples):
    X = kova.normalize(samples)
    np.testing.assert_allclose(X.mean(axis=1), 0.0, atol=1e-15)
    np.testing.assert_allclose(np.linalg.norm(X, axis=1), 1.0)
    np.testing.assert_allclose(np.linalg.norm(kova.normalize(samples, centre=False), axis=1), 1.0)


def test_objective_sums_in_the_documented_order(samples):
    D, Z = kova.train(samples, K, seed=4)
    X = kova.normalize(samples)[:40]
    for lam in (0.13, 0.0):
        assert kova.objective(X, D, Z[:40], lam=lam) == reference_objective(X, D, Z[:40], lam)


def test_encoding_the_training_samples_is_no_worse_than_training(samples):
    D, Z = kova.train(samples, K, seed=6)
    X = kova.normalize(samples)
    assert kova.objective(X, D, kova.encode(samples, D, seed=6)) <= kova.objective(X, D, Z)


@pytest.mark.parametrize("lam", [0.02, 0.13])
def test_encode_solves_the_lasso(samples, lam):
    D = kova.train(samples, K, seed=8)[0]
    X = kova.normalize(samples)
    codes = kova.encode(samples, D, lam=lam, tol=0.0, max_codings=300, seed=1)
    # The same problem for scikit-learn: its Lasso divides the squared error
    # by the number of rows (M).
    lasso = Lasso(alpha=lam / X.shape[1], fit_intercept=False, tol=1e-12, max_iter=100000)
    reference = np.array([lasso.fit(D.T, x).coef_ for x in X])
    ours, theirs = kova.objective(X, D, codes, lam), kova.objective(X, D, reference, lam)
    assert ours == pytest.approx(theirs, rel=1e-6)


@pytest.mark.parametrize("cuts", [[1], [100], [7, 8, 200], list(range(10, 240, 10))])
def test_encoding_in_parts_gives_the_codes_of_the_whole(samples, cuts):
    D = kova.train(samples, K, seed=1)[0]
    whole = kova.encode(samples, D, seed=21)
    bounds = [0, *cuts, len(samples)]
    parts = [kova.encode(samples[a:b], D, seed=21, start=a) for a, b in zip(bounds, bounds[1:])]
    assert np.array_equal(np.vstack(parts), whole)
    assert not np.array_equal(kova.encode(samples, D, seed=22), whole)


def test_threads_run_one_at_a_time_with_the_results_of_serial_calls(samples):
    seeds = range(6)
    serial = [kova.train(samples, K, seed=s, epochs=2)[0] for s in seeds]
    results = {}

    def work(s):
        results[s] = kova.train(samples, K, seed=s, epochs=2)[0]

    threads = [threading.Thread(target=work, args=(s,)) for s in seeds]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(np.array_equal(results[s], serial[s]) for s in seeds)


def test_nothing_is_printed(samples, capfd):
    D, Z = kova.train(samples, K, seed=1)
    kova.encode(samples, D, seed=1)
    kova.objective(kova.normalize(samples), D, Z)
    assert capfd.readouterr() == ("", "")


X0 = np.ones((4, 3)) + np.arange(3)
D0 = np.eye(3)
Z0 = np.zeros((4, 3))
NAN = X0.copy()
NAN[1, 2] = np.nan
INF = X0.copy()
INF[0, 0] = np.inf

BAD_CALLS = [
    # samples
    (kova.train, (np.ones(3), 2), {}, "2-D array"),
    (kova.train, (np.ones((2, 2, 2)), 2), {}, "2-D array"),
    (kova.train, (X0.astype(np.float32), 2), {}, "float64"),
    (kova.train, (X0.astype(int), 2), {}, "float64"),
    (kova.train, ([["a", "b"]], 2), {}, "float64"),
    (kova.train, (NAN, 2), {}, "not finite"),
    (kova.encode, (INF, D0), {}, "not finite"),
    (kova.train, (np.empty((0, 3)), 2), {}, "number of samples"),
    (kova.train, (np.empty((3, 0)), 2), {}, "sample length"),
    # training settings
    (kova.train, (X0, 0), {}, "n_atoms"),
    (kova.train, (X0, 2**31), {}, "n_atoms"),
    (kova.train, (X0, 2), dict(lam=-0.1), "lam"),
    (kova.train, (X0, 2), dict(lam=np.nan), "lam"),
    (kova.train, (X0, 2), dict(lam=np.inf), "lam"),
    (kova.train, (X0, 2), dict(epochs=0), "epochs"),
    (kova.train, (X0, 2), dict(epochs=2**29), "epochs \\* N"),
    (kova.train, (X0, 2), dict(passes=0), "passes"),
    (kova.train, (X0, 2), dict(seed=-1), "seed"),
    (kova.train, (X0, 2), dict(seed=2**32), "seed"),
    (kova.train, (X0, 2), dict(init="patches"), "init"),
    (kova.train, (X0, 2), dict(init=np.eye(3)), "init has 3 atoms"),
    (kova.train, (X0, 3), dict(init=np.eye(4)), "length 4"),
    (kova.train, (X0, 3), dict(init=NAN[:3]), "not finite"),
    # encoding settings
    (kova.encode, (X0, np.eye(4)), {}, "length 4"),
    (kova.encode, (X0, np.empty((0, 3))), {}, "number of atoms"),
    (kova.encode, (X0, D0.astype(np.float32)), {}, "float64"),
    (kova.encode, (X0, D0), dict(tol=np.nan), "tol"),
    (kova.encode, (X0, D0), dict(tol=-1.0), "tol"),
    (kova.encode, (X0, D0), dict(max_codings=0), "max_codings"),
    (kova.encode, (X0, D0), dict(start=-1), "start"),
    # objective
    (kova.objective, (X0, D0, np.zeros((4, 2))), {}, "codes must have shape \\(4, 3\\)"),
    (kova.objective, (X0, D0, NAN), {}, "not finite"),
    (kova.objective, (np.empty((0, 3)), D0, np.empty((0, 3))), {}, "number of samples"),
    (kova.normalize, (np.ones(3),), {}, "2-D array"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BAD_CALLS)
def test_bad_input_raises_value_error(function, args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        function(*args, **kwargs)


@pytest.mark.parametrize("kwargs", [
    dict(n_atoms=2.5), dict(n_atoms="3"), dict(n_atoms=2, epochs=1.0),
])
def test_counts_of_the_wrong_kind_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        kova.train(X0, **kwargs)


def test_empty_input_encodes_to_no_codes():
    assert kova.encode(np.empty((0, 3)), D0).shape == (0, 3)
