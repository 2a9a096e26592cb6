"""kova.DictionaryLearner as a scikit-learn estimator."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_digits
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, Normalizer
from sklearn.utils.estimator_checks import check_estimator

import kova

SETTINGS = dict(alpha=0.05, transform_alpha=0.02, max_iter=3, passes=2, positive_code=True,
                positive_dict=True, random_state=17)
# The learner's samples are taken as given.
SAME_RUN = dict(alpha=0.05, epochs=3, passes=2, non_negative=True, seed=17, centre=False,
                scale=False)
SAME_ENCODING = dict(alpha=0.02, passes=2, non_negative=True, seed=17, centre=False, scale=False)


@pytest.fixture(scope="module")
def digits():
    return load_digits(return_X_y=True)


def test_passes_the_estimator_checks():
    check_estimator(kova.DictionaryLearner())


def test_in_a_pipeline_in_front_of_a_classifier_on_the_digits(digits):
    X, y = digits
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0, stratify=y)
    pipeline = make_pipeline(kova.DictionaryLearner(64, random_state=0),
                             LogisticRegression(max_iter=2000))
    assert pipeline.fit(X_train, y_train).score(X_test, y_test) > 0.9


def test_fit_and_transform_are_train_and_encode_with_the_same_settings(samples):
    learner = kova.DictionaryLearner(10, **SETTINGS).fit(samples)
    D, _ = kova.train(samples, 10, **SAME_RUN)
    assert np.array_equal(learner.components_, D)
    assert (learner.n_components_, learner.n_features_in_) == (10, samples.shape[1])
    assert (learner.n_iter_, learner.n_steps_) == (3, 3 * len(samples))
    assert len(learner.objective_path_) == 3 and learner.objective_ == learner.objective_path_[-1]
    assert np.all(np.diff(learner.objective_path_) < 0)
    codes = kova.encode(samples, D, **SAME_ENCODING)
    assert np.array_equal(learner.transform(samples), codes)
    assert np.array_equal(kova.DictionaryLearner(10, **SETTINGS).fit_transform(samples), codes)


def centre_rows(X):
    return X - X.mean(axis=1, keepdims=True)


def test_by_default_inverse_transform_gives_back_the_samples(digits):
    X = digits[0]
    learner = kova.DictionaryLearner(64, random_state=0)
    error = np.linalg.norm(learner.fit(X).inverse_transform(learner.transform(X)) - X)
    assert error < 0.05 * np.linalg.norm(X)
    prepared = kova.DictionaryLearner(64, centre=True, scale=True, random_state=0).fit(X)
    error = np.linalg.norm(prepared.inverse_transform(prepared.transform(X)) - X)
    assert error > 0.9 * np.linalg.norm(X)  # centred unit-length samples are another thing


def test_a_pipeline_reproduces_the_command_line_preparation(digits):
    X = digits[0][:400]
    prepared = kova.DictionaryLearner(32, centre=True, scale=True, max_iter=2, random_state=0)
    pipeline = make_pipeline(FunctionTransformer(centre_rows), Normalizer(),
                             kova.DictionaryLearner(32, max_iter=2, random_state=0))
    np.testing.assert_allclose(pipeline.fit(X)[-1].components_,
                               prepared.fit(X).components_, atol=1e-9)
    np.testing.assert_allclose(pipeline.transform(X), prepared.transform(X), atol=1e-9)


def test_float32_samples_give_float32_codes_of_the_float64_values(samples):
    learner = kova.DictionaryLearner(8, max_iter=2, random_state=4).fit(samples)
    single = samples.astype(np.float32)
    codes = learner.transform(single)
    assert codes.dtype == np.float32
    assert np.array_equal(codes, learner.transform(single.astype(np.float64)).astype(np.float32))
    assert learner.inverse_transform(codes).dtype == np.float32
    assert learner.transform(np.round(100 * samples).astype(np.int32)).dtype == np.float64
    assert learner.components_.dtype == np.float64


def test_n_components_defaults_to_100_or_the_number_of_features(samples):
    wide = np.hstack([samples] * 8)  # 128 features
    assert kova.DictionaryLearner(random_state=0, max_iter=1).fit(wide).n_components_ == 100
    learner = kova.DictionaryLearner(random_state=0, max_iter=1).fit(samples)
    assert learner.n_components_ == samples.shape[1] == learner.components_.shape[0]
    start = learner.components_[:5]
    assert kova.DictionaryLearner(dict_init=start, max_iter=1).fit(samples).n_components_ == 5


def test_callback_and_objective_see_every_epoch_across_partial_fits(samples, capsys):
    seen = []
    learner = kova.DictionaryLearner(8, max_iter=2, random_state=3, verbose=True,
                                     callback=lambda epoch, value: seen.append((epoch, value)))
    learner.fit(samples).partial_fit(samples)
    assert [epoch for epoch, _ in seen] == [1, 2, 3]
    # The callback's objective is taken over all samples after the epoch, the
    # path's as each sample was coded: close, not equal.
    np.testing.assert_allclose(learner.objective_path_, [value for _, value in seen], rtol=0.2)
    assert (learner.n_iter_, learner.n_steps_) == (3, 3 * len(samples))
    assert len(capsys.readouterr().out.splitlines()) == 3


def test_partial_fit_goes_on_from_the_atoms_and_learning_rates_reached(samples):
    first, second = samples[:120], samples[120:]
    learner = kova.DictionaryLearner(10, **SETTINGS).partial_fit(first)
    accumulator = np.zeros(10)
    D1, _ = kova.train(first, 10, **dict(SAME_RUN, epochs=1), accumulator=accumulator)
    assert np.array_equal(learner.components_, D1)
    learner.partial_fit(second)
    D2, _ = kova.train(second, 10, **dict(SAME_RUN, epochs=1), init=D1, accumulator=accumulator)
    assert np.array_equal(learner.components_, D2)
    assert (learner.n_iter_, learner.n_steps_) == (2, len(samples))
    with pytest.raises(ValueError, match="features"):
        learner.partial_fit(samples[:, :5])


def test_a_failed_fit_leaves_the_learner_as_it_was(samples):
    learner = kova.DictionaryLearner(6, random_state=1, max_iter=1).fit(samples)
    before = learner.components_.copy()

    def interrupt(epoch, value):
        raise KeyboardInterrupt

    learner.set_params(callback=interrupt)
    with pytest.raises(KeyboardInterrupt):
        learner.partial_fit(samples)
    assert np.array_equal(learner.components_, before) and learner.n_iter_ == 1
    learner.set_params(callback=None)
    assert np.array_equal(learner.partial_fit(samples).components_,
                          clone(learner).fit(samples).partial_fit(samples).components_)


def test_random_state_none_fits_anew_and_transforms_the_same_every_call(samples):
    learner = kova.DictionaryLearner(8, max_iter=1).fit(samples)
    assert np.array_equal(learner.transform(samples), learner.transform(samples))
    np.random.seed(5)
    again = clone(learner).fit(samples)
    np.random.seed(5)
    assert np.array_equal(clone(learner).fit(samples).components_, again.components_)
    assert not np.array_equal(learner.components_, again.components_)


def test_parameters_follow_the_estimator_conventions(samples):
    learner = kova.DictionaryLearner(10, **SETTINGS)
    assert learner.get_params() == dict(kova.DictionaryLearner().get_params(), n_components=10,
                                        **SETTINGS)
    copy = clone(learner.set_params(alpha=0.2, n_components=4))
    assert copy.get_params()["n_components"] == 4 and copy.get_params()["alpha"] == 0.2
    assert copy.fit(samples.tolist()).components_.shape == (4, samples.shape[1])
    assert copy.get_feature_names_out().tolist() == [f"dictionarylearner{i}" for i in range(4)]


def test_transform_tol_and_max_iter_are_those_of_encode(samples):
    learner = kova.DictionaryLearner(8, n_jobs=-1, random_state=2).fit(samples)
    results = []
    for tol, codings in [(0.0, 3), (0.0, 4), (0.5, 100)]:
        codes = learner.set_params(transform_tol=tol, transform_max_iter=codings).transform(samples)
        assert np.array_equal(codes, kova.encode(samples, learner.components_, tol=tol,
                                                 max_codings=codings, seed=2, centre=False,
                                                 scale=False))
        results.append(codes)
    assert not any(np.array_equal(a, b) for a, b in zip(results, results[1:]))


@pytest.mark.parametrize("settings, message", [
    (dict(positive_code=True), "positive_code=True and positive_dict=False"),
    (dict(positive_dict=True), "set both or neither"),
    (dict(n_components=3, dict_init=np.eye(16)[:4]), "dict_init has 4 atoms but n_components is 3"),
    (dict(alpha=-1.0), "alpha"),
    (dict(transform_alpha=-0.1), "transform_alpha"),
    (dict(max_iter=0), "max_iter"),
    (dict(passes=0), "passes"),
    (dict(n_components=0), "n_components"),
    (dict(random_state=2**32), "random_state"),
    (dict(transform_tol=-1.0), "transform_tol"),
    (dict(transform_max_iter=0), "transform_max_iter"),
    (dict(n_jobs=0), "n_jobs"),
])
def test_bad_settings_raise_value_error_on_fit(samples, settings, message):
    with pytest.raises(ValueError, match=message):
        kova.DictionaryLearner(**settings).fit(samples)


def test_transform_needs_a_fit_and_the_fitted_number_of_features(samples):
    learner = kova.DictionaryLearner(4, random_state=0)
    with pytest.raises(NotFittedError):
        learner.transform(samples)
    learner.fit(samples)
    with pytest.raises(ValueError, match="features"):
        learner.transform(samples[:, :5])
    with pytest.raises(ValueError, match="columns"):
        learner.inverse_transform(np.zeros((2, 5)))


def silhouette_patches():
    """4x4 patches of a white disc on black, as patches of a photograph of a
    silhouette are: most are constant, black ones all zero."""
    y, x = np.mgrid[0:64, 0:64]
    image = (((x - 30) ** 2 + (y - 34) ** 2) < 20 ** 2).astype(np.float64)
    return np.array([image[r:r + 4, c:c + 4].ravel()
                     for r in range(0, 61, 2) for c in range(0, 61, 2)])


@pytest.mark.parametrize("prepared", [dict(), dict(centre=True, scale=True)])
def test_default_atoms_are_never_zero_even_on_mostly_constant_patches(prepared):
    X = silhouette_patches()
    zero_rows = np.all(kova.normalize(X, **{"centre": False, "scale": False, **prepared}) == 0,
                       axis=1)
    assert zero_rows.mean() > 0.5
    learner = kova.DictionaryLearner(16, random_state=2, max_iter=3, **prepared).fit(X)
    assert np.all(np.linalg.norm(learner.components_, axis=1) > 0.99)
    with pytest.warns(RuntimeWarning, match=r"initial atoms are zero .*init='nonzero'"):
        drawn = kova.DictionaryLearner(16, dict_init="samples", random_state=2, max_iter=3,
                                       **prepared).fit(X)
    assert np.any(np.all(drawn.components_ == 0, axis=1))
    resampled = kova.DictionaryLearner(16, dict_init="samples", resample_unused=True,
                                       random_state=2, max_iter=3, **prepared)
    with pytest.warns(RuntimeWarning):
        resampled.fit(X)
    assert not np.any(np.all(resampled.components_ == 0, axis=1))


@pytest.mark.parametrize("dict_init", ["nonzero", "samples", "random", None])
def test_dict_init_names_are_those_of_train(samples, dict_init):
    learner = kova.DictionaryLearner(7, dict_init=dict_init, max_iter=2, random_state=5)
    init = {"samples": None, None: "nonzero"}.get(dict_init, dict_init)
    D, _ = kova.train(samples, 7, epochs=2, seed=5, centre=False, scale=False, init=init)
    assert np.array_equal(learner.fit(samples).components_, D)
    with pytest.raises(ValueError, match="dict_init must be 'nonzero', 'samples', 'random'"):
        kova.DictionaryLearner(7, dict_init="zeros").fit(samples)


def test_tol_stops_fit_at_the_epoch_the_objective_settled(samples):
    learner = kova.DictionaryLearner(8, max_iter=50, tol=0.01, random_state=3).fit(samples)
    assert 2 <= learner.n_iter_ < 50
    path = learner.objective_path_
    assert len(path) == learner.n_iter_ and learner.n_steps_ == learner.n_iter_ * len(samples)
    assert (path[-2] - path[-1]) < 0.01 * path[-2] <= path[-3] - path[-2]
    D, _ = kova.train(samples, 8, epochs=learner.n_iter_, seed=3, centre=False, scale=False,
                      init="nonzero")
    assert np.array_equal(learner.components_, D)


def test_a_pickled_learner_goes_on_exactly_as_the_one_never_pickled(samples):
    first, second = samples[:100], samples[100:]
    learner = kova.DictionaryLearner(9, max_iter=2, random_state=8).fit(first)
    copy = pickle.loads(pickle.dumps(learner))
    for model in (learner, copy):
        model.partial_fit(second).partial_fit(first)
    assert np.array_equal(copy.components_, learner.components_)
    assert np.array_equal(copy.objective_path_, learner.objective_path_)
    # The learning rates are carried: a learner started afresh from the same
    # atoms goes elsewhere.
    fresh = kova.DictionaryLearner(9, dict_init=copy.components_, max_iter=1, random_state=8)
    assert not np.array_equal(fresh.fit(second).components_,
                              kova.DictionaryLearner(9, max_iter=2, random_state=8).fit(first)
                              .partial_fit(second).components_)
