"""kova.train, kova.encode, kova.objective and kova.normalize."""
import os
import subprocess
import sys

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


@pytest.mark.parametrize("options", [
    dict(alpha=0.05), dict(epochs=2), dict(passes=1), dict(non_negative=True),
    dict(centre=False), dict(scale=False), dict(init="random"),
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
    centred = kova.normalize(samples, scale=False)
    np.testing.assert_allclose(centred, samples - samples.mean(axis=1, keepdims=True), atol=1e-15)
    assert np.array_equal(kova.normalize(centred, centre=False), X)  # the same centring
    assert np.array_equal(kova.normalize(samples, centre=False, scale=False), samples)


def test_without_centre_and_scale_the_samples_are_coded_as_given(samples):
    prepared = kova.normalize(samples)
    D, Z = kova.train(samples, K, seed=7)
    D2, Z2 = kova.train(prepared, K, seed=7, centre=False, scale=False)
    assert np.array_equal(D, D2) and np.array_equal(Z, Z2)
    assert np.array_equal(kova.encode(samples, D, seed=2),
                          kova.encode(prepared, D, seed=2, centre=False, scale=False))
    # Samples of their own lengths: the codes scale with them.
    long = 10.0 * prepared
    codes = kova.encode(long, D, alpha=0.01, seed=2, centre=False, scale=False)
    assert np.linalg.norm(long - codes @ D) / np.linalg.norm(long) < 0.1


# Arrays of other dtypes and layouts, and nested lists, as NumPy users pass them.
CONVERSIONS = {
    "float32": lambda X: X.astype(np.float32),
    "int64": lambda X: np.round(1000 * X).astype(np.int64),
    "uint8": lambda X: np.round(100 * (X - X.min())).astype(np.uint8),
    "bool": lambda X: X > 0,
    "columns of a wider array": lambda X: np.repeat(X, 2, axis=1)[:, ::2],
    "Fortran order": np.asfortranarray,
    "nested lists of float32 values": lambda X: X.astype(np.float32).tolist(),
}


@pytest.mark.parametrize("convert", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_other_dtypes_and_layouts_are_converted_exactly(samples, convert):
    given = convert(samples)
    exact = np.array(given, dtype=np.float64)
    D, Z = kova.train(given, K, seed=3, epochs=2)
    assert np.array_equal(D, kova.train(exact, K, seed=3, epochs=2)[0])
    assert np.array_equal(kova.encode(given, D, seed=1), kova.encode(exact, D, seed=1))
    assert kova.objective(given, D, Z) == kova.objective(exact, D, Z)
    D32 = D.astype(np.float32)
    assert np.array_equal(kova.encode(samples, D32, seed=1),
                          kova.encode(samples, D32.astype(np.float64), seed=1))


def test_seed_none_draws_a_fresh_seed_for_every_call(samples):
    D = kova.train(samples, K, seed=1)[0]
    first, second = kova.encode(samples, D), kova.encode(samples, D)
    assert not np.array_equal(first, second)
    X = kova.normalize(samples)
    assert kova.objective(X, D, first) == pytest.approx(kova.objective(X, D, second), rel=1e-6)
    assert not np.array_equal(kova.train(samples, K)[0], kova.train(samples, K)[0])


def test_callback_and_verbose_see_every_epoch_and_its_mean_objective(samples, capsys):
    seen = []
    D, Z = kova.train(samples, K, seed=4, epochs=3, verbose=True,
                      callback=lambda epoch, value: seen.append((epoch, value)))
    assert [epoch for epoch, _ in seen] == [1, 2, 3]
    assert seen[-1][1] == kova.objective(kova.normalize(samples), D, Z)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3
    assert lines[1].startswith("epoch 2 of 3: mean objective %.6f (" % seen[1][1])
    plain = kova.train(samples, K, seed=4, epochs=3)
    assert np.array_equal(plain[0], D) and np.array_equal(plain[1], Z)


def test_an_exception_from_the_callback_stops_training_and_is_raised(samples):
    epochs = []

    def enough(epoch, value):
        epochs.append(epoch)
        if epoch == 2:
            raise RuntimeError("enough")

    with pytest.raises(RuntimeError, match="enough"):
        kova.train(samples, K, seed=1, epochs=1000, callback=enough)
    assert epochs == [1, 2]


def test_the_accumulator_carries_the_learning_rates_into_the_next_call(samples):
    A = np.zeros(K)
    D1, Z1 = kova.train(samples, K, seed=5, epochs=1, accumulator=A)
    # One epoch codes every sample once: A holds the sums of its codes'
    # squares, in sample order.
    expected = [0.0] * K
    for z in Z1.tolist():
        expected = [a + v * v for a, v in zip(expected, z)]
    assert A.tolist() == expected
    # The rates it gives are smaller than fresh ones: the atoms move less.
    carried = kova.train(samples, K, seed=6, epochs=1, init=D1, accumulator=A)[0]
    fresh = kova.train(samples, K, seed=6, epochs=1, init=D1)[0]
    assert np.linalg.norm(carried - D1) < 0.5 * np.linalg.norm(fresh - D1)


def test_epoch_objectives_and_tol_follow_the_mean_objective_of_each_epoch(samples):
    path = []
    D, Z = kova.train(samples, K, seed=4, epochs=6, epoch_objectives=path)
    assert len(path) == 6 and all(b < a for a, b in zip(path, path[1:]))
    # The last epoch's codings against the atoms as they moved: near the
    # objective of the final atoms and codes.
    assert path[-1] == pytest.approx(kova.objective(kova.normalize(samples), D, Z), rel=0.05)
    falls = [(a - b) / a for a, b in zip(path, path[1:])]
    tol = sorted(falls)[2]  # some epochs fall by less, others by more
    stopped = []
    D4, _ = kova.train(samples, K, seed=4, epochs=6, tol=tol, epoch_objectives=stopped)
    first = next(e for e in range(1, 6) if path[e - 1] - path[e] < tol * path[e - 1])
    assert stopped == path[:first + 1]
    assert np.array_equal(D4, kova.train(samples, K, seed=4, epochs=first + 1)[0])


def test_zero_initial_atoms_warn_and_nonzero_or_resampled_atoms_avoid_them(samples):
    X = np.vstack([np.ones((60, samples.shape[1])), samples[:20]])  # constant: zero once centred
    with pytest.warns(RuntimeWarning, match="initial atoms are zero"):
        D, _ = kova.train(X, 12, seed=3, epochs=2)
    assert np.all(D == 0, axis=1).any()
    D, _ = kova.train(X, 12, seed=3, epochs=2, init="nonzero")
    assert not np.all(D == 0, axis=1).any()
    with pytest.warns(RuntimeWarning):
        D, Z = kova.train(X, 12, seed=3, epochs=3, resample_unused=True)
    assert not np.all(D == 0, axis=1).any()


def test_objective_sums_in_the_documented_order(samples):
    D, Z = kova.train(samples, K, seed=4)
    X = kova.normalize(samples)[:40]
    for alpha in (0.13, 0.0):
        assert kova.objective(X, D, Z[:40], alpha=alpha) == reference_objective(X, D, Z[:40], alpha)


def test_encoding_the_training_samples_is_no_worse_than_training(samples):
    D, Z = kova.train(samples, K, seed=6)
    X = kova.normalize(samples)
    assert kova.objective(X, D, kova.encode(samples, D, seed=6)) <= kova.objective(X, D, Z)


@pytest.mark.parametrize("alpha", [0.02, 0.13])
def test_encode_solves_the_lasso(samples, alpha):
    D = kova.train(samples, K, seed=8)[0]
    X = kova.normalize(samples)
    codes = kova.encode(samples, D, alpha=alpha, tol=0.0, max_codings=300, seed=1)
    # The same problem for scikit-learn: its Lasso divides the squared error
    # by the number of rows (M).
    lasso = Lasso(alpha=alpha / X.shape[1], fit_intercept=False, tol=1e-12, max_iter=100000)
    reference = np.array([lasso.fit(D.T, x).coef_ for x in X])
    ours, theirs = (kova.objective(X, D, codes, alpha=alpha),
                    kova.objective(X, D, reference, alpha=alpha))
    assert ours == pytest.approx(theirs, rel=1e-6)


@pytest.mark.parametrize("cuts", [[1], [100], [7, 8, 200], list(range(10, 240, 10))])
def test_encoding_in_parts_gives_the_codes_of_the_whole(samples, cuts):
    D = kova.train(samples, K, seed=1)[0]
    whole = kova.encode(samples, D, seed=21)
    bounds = [0, *cuts, len(samples)]
    parts = [kova.encode(samples[a:b], D, seed=21, start=a) for a, b in zip(bounds, bounds[1:])]
    assert np.array_equal(np.vstack(parts), whole)
    assert not np.array_equal(kova.encode(samples, D, seed=22), whole)


def test_every_thread_count_gives_the_same_codes(samples):
    D = kova.train(samples, K, seed=1)[0]
    one = kova.encode(samples, D, seed=21, n_jobs=1)
    # Negative counts as scikit-learn means them: -1 every core, -2 all but one...
    for threads in (2, 7, None, -1, -2, -10**6):
        assert np.array_equal(kova.encode(samples, D, seed=21, n_jobs=threads), one)
    sparse = kova.encode(samples, D, seed=21, n_jobs=3, sparse=True)
    assert np.array_equal(sparse.toarray(), one)


def _limit_processes():
    """In the child: a user without root's powers (root's would lift the
    limit), allowed three processes, so that two threads start at most."""
    import resource

    if os.geteuid() == 0:
        os.setgid(65534)
        os.setuid(65534)
    resource.setrlimit(resource.RLIMIT_NPROC, (3, 3))


def test_thread_that_cannot_start_raises_memory_error():
    program = (
        "import numpy as np, kova\n"
        "X = np.random.default_rng(0).standard_normal((400, 4))\n"
        "try:\n"
        "    kova.encode(X, np.eye(4), seed=1, n_jobs=8)\n"
        "except MemoryError as error:\n"
        "    print(error)\n"
    )
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                            preexec_fn=_limit_processes, cwd="/", timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("cannot start thread "), result.stdout
    assert " of 8 for the encoding: Resource temporarily unavailable" in result.stdout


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
    (kova.train, (np.full((4, 3), 2**53 + 1), 2), {}, "beyond 2\\*\\*53"),
    (kova.train, (np.full((4, 3), 2**64 - 1, dtype=np.uint64), 2), {}, "beyond 2\\*\\*53"),
    (kova.train, (X0.astype(np.longdouble), 2), {}, "at most 64 bits.*float128"),
    (kova.train, (X0.astype(complex), 2), {}, "complex128"),
    (kova.train, ([["a", "b"]], 2), {}, "floats"),
    (kova.train, ([[1.0, None]], 2), {}, "dtype object"),
    (kova.train, (NAN, 2), {}, "not finite"),
    (kova.encode, (INF, D0), {}, "not finite"),
    (kova.train, (np.empty((0, 3)), 2), {}, "number of samples"),
    (kova.train, (np.empty((3, 0)), 2), {}, "sample length"),
    # training settings
    (kova.train, (X0, 0), {}, "n_components"),
    (kova.train, (X0, 2**31), {}, "n_components"),
    (kova.train, (X0, 2), dict(alpha=-0.1), "alpha"),
    (kova.train, (X0, 2), dict(alpha=np.nan), "alpha"),
    (kova.train, (X0, 2), dict(alpha=np.inf), "alpha"),
    (kova.train, (X0, 2), dict(epochs=0), "epochs"),
    (kova.train, (X0, 2), dict(epochs=2**29), "epochs \\* N"),
    (kova.train, (X0, 2), dict(passes=0), "passes"),
    (kova.train, (X0, 2), dict(seed=-1), "seed"),
    (kova.train, (X0, 2), dict(seed=2**32), "seed"),
    (kova.train, (X0, 2), dict(init="patches"), "init"),
    (kova.train, (X0, 2), dict(init=np.eye(3)), "init has 3 atoms but n_components is 2"),
    (kova.train, (X0, 3), dict(init=np.eye(4)), "length 4"),
    (kova.train, (X0, 3), dict(init=NAN[:3]), "not finite"),
    (kova.train, (X0, 2), dict(accumulator=np.zeros(3)), "accumulator must .* shape \\(2,\\)"),
    (kova.train, (X0, 2), dict(accumulator=[0.0, 0.0]), "accumulator must"),
    (kova.train, (X0, 2), dict(accumulator=np.zeros(2, np.float32)), "accumulator must"),
    (kova.train, (X0, 2), dict(accumulator=np.zeros(4)[::2]), "accumulator must"),
    (kova.train, (X0, 2), dict(accumulator=np.full(2, -1.0)), "negative"),
    (kova.train, (X0, 2), dict(tol=-0.5), "tol"),
    (kova.train, (np.ones((4, 3)), 2), dict(init="nonzero"),
     "cannot draw nonzero initial atoms: all 4 samples"),
    # encoding settings
    (kova.encode, (X0, np.eye(4)), {}, "length 4"),
    (kova.encode, (X0, np.empty((0, 3))), {}, "number of atoms"),
    (kova.encode, (X0, D0), dict(tol=np.nan), "tol"),
    (kova.encode, (X0, D0), dict(tol=-1.0), "tol"),
    (kova.encode, (X0, D0), dict(max_codings=0), "max_codings"),
    (kova.encode, (X0, D0), dict(start=-1), "start"),
    (kova.encode, (X0, D0), dict(n_jobs=0), "n_jobs"),
    (kova.encode, (X0, D0), dict(alpha=-1.0), "alpha"),
    # objective
    (kova.objective, (X0, D0, np.zeros((4, 2))), {}, "codes must have shape \\(4, 3\\)"),
    (kova.objective, (X0, D0, NAN), {}, "not finite"),
    (kova.objective, (X0, D0, Z0), dict(alpha=-1.0), "alpha"),
    (kova.objective, (np.empty((0, 3)), D0, np.empty((0, 3))), {}, "number of samples"),
    (kova.normalize, (np.ones(3),), {}, "2-D array"),
    (kova.normalize, ([[1.0, 2.0], [3.0]],), {}, "2-D array of numbers"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BAD_CALLS)
def test_bad_input_raises_value_error(function, args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        function(*args, **kwargs)


@pytest.mark.parametrize("function, kwargs", [
    (kova.train, dict(n_components=2.5)), (kova.train, dict(n_components="3")),
    (kova.train, dict(n_components=2, epochs=1.0)),
    (kova.train, dict(n_components=2, callback="print")),
    (kova.train, dict(n_components=2, epoch_objectives=())),
    (kova.train, dict(n_components=2, alpha="0.1")),
    (kova.encode, dict(dictionary=D0, n_jobs=1.5)),
    (kova.encode, dict(dictionary=D0, seed=1.0)),
])
def test_settings_of_the_wrong_kind_raise_type_error(function, kwargs):
    with pytest.raises(TypeError):
        function(X0, **kwargs)


def test_empty_input_encodes_to_no_codes():
    assert kova.encode(np.empty((0, 3)), D0).shape == (0, 3)


# The previous release's calls, each beside its call in today's names.
OLD_CALLS = {
    "lam": (lambda X, D: kova.train(X, K, lam=0.05, seed=1),
            lambda X, D: kova.train(X, K, alpha=0.05, seed=1)),
    "n_atoms": (lambda X, D: kova.train(X, n_atoms=K, seed=1),
                lambda X, D: kova.train(X, n_components=K, seed=1)),
    "sparse_codes": (lambda X, D: kova.train(X, K, seed=1, sparse_codes=True),
                     lambda X, D: kova.train(X, K, seed=1, sparse=True)),
    "train by position": (lambda X, D: kova.train(X, K, 0.05, 2, 1, 3, False, False),
                          lambda X, D: kova.train(X, K, alpha=0.05, epochs=2, passes=1, seed=3,
                                                  centre=False)),
    "encode lam, n_threads": (lambda X, D: kova.encode(X, D, lam=0.05, n_threads=2, seed=1),
                              lambda X, D: kova.encode(X, D, alpha=0.05, n_jobs=2, seed=1)),
    "encode by position": (lambda X, D: kova.encode(X, D, 0.05, 1e-3, 7, 2, True, False, 5, 9),
                           lambda X, D: kova.encode(X, D, alpha=0.05, tol=1e-3, max_codings=7,
                                                    passes=2, non_negative=True, centre=False,
                                                    seed=5, start=9)),
    "objective": (lambda X, D: kova.objective(X, D, np.eye(len(X), K), 0.05),
                  lambda X, D: kova.objective(X, D, np.eye(len(X), K), alpha=0.05)),
    "normalize": (lambda X, D: kova.normalize(X, False),
                  lambda X, D: kova.normalize(X, centre=False)),
}


def same(a, b):
    if isinstance(a, tuple):
        return all(same(x, y) for x, y in zip(a, b))
    if hasattr(a, "toarray"):
        return type(a) is type(b) and np.array_equal(a.toarray(), b.toarray())
    return np.array_equal(a, b)


@pytest.mark.parametrize("old, new", OLD_CALLS.values(), ids=OLD_CALLS.keys())
def test_old_names_and_positions_still_work_with_a_deprecation_warning(samples, old, new):
    D = kova.train(samples, K, seed=2)[0]
    with pytest.warns(DeprecationWarning, match="the old form goes in the next release") as seen:
        result = old(samples, D)
    assert len(seen) == 1 and seen[0].filename == __file__  # points at the caller
    assert same(result, new(samples, D))


@pytest.mark.parametrize("call, message", [
    (lambda: kova.train(X0, 2, lam=0.1, alpha=0.1), "both lam and alpha"),
    (lambda: kova.train(X0, 2, 0.1, alpha=0.2), "multiple values for argument 'alpha'"),
    (lambda: kova.train(X0, 2, *[0.1, 1, 1, 1, False, True, None, "extra"]),
     "at most 9 positional arguments, got 10"),
    (lambda: kova.normalize(X0, True, True), "at most 2 positional"),
])
def test_old_and_new_forms_mixed_up_raise_type_error(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_the_docstring_examples_run():
    import doctest

    import kova._api
    import kova.dask
    import kova.learner

    for module in (kova._api, kova.learner, kova.dask):
        failed, tried = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
        assert tried > 0 and failed == 0, module.__name__
