"""A scikit-learn estimator over kova.train and kova.encode."""
import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_array, check_is_fitted

from ._kova import encode, train


class DictionaryLearner(TransformerMixin, BaseEstimator):
    """Dictionary learning by kova's online sparse coding.

    Learns ``n_components`` unit-length atoms from samples given one per row
    (X of shape (n_samples, n_features)); ``transform`` gives the sparse codes
    (n_samples, n_components) of the samples, each centred and scaled to unit
    length first, that minimise ``0.5 * |z @ components_ - x|^2 + alpha * |z|_1``.

    Parameters
    ----------
    n_components : int
        Number of atoms.
    alpha : float
        L1 weight of the codes.
    n_epochs : int
        Passes over the samples during ``fit``.
    passes : int
        Coordinate-descent sweeps per coding.
    positive : bool
        Keep codes and atoms at or above zero.
    random_state : int or None
        Seed (0 to 2**32 - 1) of ``fit`` and ``transform``; with the same seed
        the results are the same to the last bit. None seeds from the clock.

    Attributes
    ----------
    components_ : ndarray of shape (n_components, n_features)
        The learned atoms, one per row.
    n_features_in_ : int
        Number of features seen during ``fit``.
    """

    def __init__(self, n_components, alpha=0.13, n_epochs=10, passes=3, positive=False,
                 random_state=None):
        self.n_components = n_components
        self.alpha = alpha
        self.n_epochs = n_epochs
        self.passes = passes
        self.positive = positive
        self.random_state = random_state

    def fit(self, X, y=None):
        """Learns the atoms from X, one sample per row. Returns self."""
        X = check_array(X, dtype=np.float64)
        self.components_, _ = train(X, self.n_components, lam=self.alpha, epochs=self.n_epochs,
                                    passes=self.passes, seed=self.random_state,
                                    non_negative=self.positive)
        self.n_features_in_ = X.shape[1]
        return self

    def transform(self, X):
        """The codes of X (one sample per row) under the learned atoms."""
        check_is_fitted(self, "components_")
        X = check_array(X, dtype=np.float64)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but DictionaryLearner was fitted "
                             f"with {self.n_features_in_}")
        return encode(X, self.components_, lam=self.alpha, passes=self.passes,
                      non_negative=self.positive, seed=self.random_state)
