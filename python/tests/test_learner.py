"""kova.DictionaryLearner as a scikit-learn estimator."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.datasets import load_digits
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.pipeline import make_pipeline

import kova

SETTINGS = dict(alpha=0.05, n_epochs=3, passes=2, positive=True, random_state=17)


def test_in_a_pipeline_in_front_of_a_classifier_on_the_digits():
    X, y = load_digits(return_X_y=True)
    X_train, X_test, y_train, y_test = train_test_split(X, y, random_state=0, stratify=y)
    pipeline = make_pipeline(kova.DictionaryLearner(64, random_state=0),
                             LogisticRegression(max_iter=2000))
    assert pipeline.fit(X_train, y_train).score(X_test, y_test) > 0.9


def test_fit_and_transform_are_train_and_encode_with_the_same_settings(samples):
    learner = kova.DictionaryLearner(10, **SETTINGS).fit(samples)
    D, _ = kova.train(samples, 10, lam=0.05, epochs=3, passes=2, non_negative=True, seed=17)
    assert np.array_equal(learner.components_, D)
    assert learner.n_features_in_ == samples.shape[1]
    codes = kova.encode(samples, D, lam=0.05, passes=2, non_negative=True, seed=17)
    assert np.array_equal(learner.transform(samples), codes)
    assert np.array_equal(kova.DictionaryLearner(10, **SETTINGS).fit_transform(samples), codes)


def test_parameters_follow_the_estimator_conventions(samples):
    learner = kova.DictionaryLearner(10, **SETTINGS)
    assert learner.get_params() == dict(n_components=10, **SETTINGS)
    copy = clone(learner.set_params(alpha=0.2, n_components=4))
    assert copy.get_params() == dict(SETTINGS, n_components=4, alpha=0.2)
    assert copy.fit(samples.tolist()).components_.shape == (4, samples.shape[1])


def test_transform_needs_a_fit_and_the_fitted_number_of_features(samples):
    learner = kova.DictionaryLearner(4, random_state=0)
    with pytest.raises(NotFittedError):
        learner.transform(samples)
    learner.fit(samples)
    with pytest.raises(ValueError, match="features"):
        learner.transform(samples[:, :5])
