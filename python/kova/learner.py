"""A scikit-learn estimator over kova.train and kova.encode."""
import numbers

import numpy as np
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils import check_array, check_random_state, check_scalar
from sklearn.utils.validation import check_is_fitted

from ._kova import encode, train

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data
except ImportError:
    def validate_data(estimator, X, **kwargs):
        return estimator._validate_data(X, **kwargs)


class DictionaryLearner(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Dictionary learning by kova's online sparse coding.

    Learns ``n_components`` unit-length atoms from samples given one per row
    (X of shape (n_samples, n_features)); ``transform`` gives the sparse
    codes (n_samples, n_components) of the samples, prepared as ``centre``
    and ``scale`` say, that minimise
    ``0.5 * |z @ components_ - x|^2 + transform_alpha * |z|_1``. Samples may
    be float64 or any floats or integers that convert to float64 exactly.

    With an int ``random_state`` the results are those of the command line
    with ``--seed random_state`` to the last bit: ``components_`` is the
    dictionary of ``kova K M ... --seed S`` (with the matching options) and
    ``transform`` gives the codes of ``kova encode ... --seed S``.

    Parameters
    ----------
    n_components : int or None, default=None
        Number of atoms; None: 100, or n_features when there are fewer.
    alpha : float, default=0.13
        L1 weight of the codes while learning.
    transform_alpha : float or None, default=None
        L1 weight of the codes in ``transform``; None: ``alpha``.
    max_iter : int, default=10
        Epochs of ``fit``: passes over the samples, one coding per sample each.
    passes : int, default=3
        Coordinate-descent sweeps per coding.
    dict_init : ndarray of shape (n_components, n_features) or None
        Initial atoms (scaled to unit length); None: n_components samples
        drawn at random.
    positive_code, positive_dict : bool, default=False
        Keep codes and atoms at or above zero. kova keeps both or neither,
        so the two must be equal.
    centre : bool, default=True
        Subtract each sample's mean before learning and coding.
    scale : bool, default=True
        Scale each sample to unit length before learning and coding. With
        ``scale=False`` and ``centre=False`` the samples are coded as they
        are, and ``inverse_transform(transform(X))`` approximates X.
    random_state : int, RandomState instance or None, default=None
        The seed (0 to 2**32 - 1) of the initial atoms and of the visiting
        orders of ``fit`` and ``transform``. None draws one from NumPy's
        global generator at every ``fit`` (an instance: from it), so fits
        differ, while ``transform`` of a fitted learner is the same at every
        call. The seed used is ``seed_``.
    n_jobs : int or None, default=None
        Threads of ``transform`` (None: every core this process may use);
        the codes are the same for every count.
    verbose : bool, default=False
        Print the mean objective after every epoch.
    callback : callable or None, default=None
        Called as ``callback(epoch, mean_objective)`` after every epoch of
        ``fit`` and ``partial_fit``, epochs numbered from 1 across calls. An
        exception it raises stops learning and leaves the learner as it was.

    Attributes
    ----------
    components_ : ndarray of shape (n_components_, n_features_in_)
        The learned atoms, one unit-length atom per row.
    n_components_ : int
        Number of atoms.
    n_features_in_ : int
        Number of features seen during ``fit``.
    feature_names_in_ : ndarray of str
        Column names of X when X had them.
    n_iter_ : int
        Epochs run: ``max_iter`` after ``fit``, one more per ``partial_fit``.
    n_steps_ : int
        Codings made while learning (samples times epochs).
    objective_ : ndarray of shape (n_iter,)
        Mean objective over the epoch's samples after every epoch; computed
        only when ``verbose`` or ``callback`` asks for it, NaN otherwise.
    seed_ : int
        The seed of ``fit`` and ``transform``.
    """

    def __init__(self, n_components=None, *, alpha=0.13, transform_alpha=None, max_iter=10,
                 passes=3, dict_init=None, positive_code=False, positive_dict=False, centre=True,
                 scale=True, random_state=None, n_jobs=None, verbose=False, callback=None):
        self.n_components = n_components
        self.alpha = alpha
        self.transform_alpha = transform_alpha
        self.max_iter = max_iter
        self.passes = passes
        self.dict_init = dict_init
        self.positive_code = positive_code
        self.positive_dict = positive_dict
        self.centre = centre
        self.scale = scale
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.callback = callback

    def fit(self, X, y=None):
        """Learns the atoms from X, one sample per row, in ``max_iter``
        epochs from fresh atoms and learning rates. Returns self."""
        X = validate_data(self, X, dtype="numeric")
        self._learn(X, self.max_iter, fresh=True)
        return self

    def partial_fit(self, X, y=None):
        """One more epoch over X, one sample per row, from the atoms and
        learning rates reached so far (the first call starts as ``fit``
        does). Each call codes its samples from zero codes. Returns self."""
        fresh = not hasattr(self, "components_")
        X = validate_data(self, X, dtype="numeric", reset=fresh)
        self._learn(X, 1, fresh=fresh)
        return self

    def transform(self, X):
        """The codes of X (one sample per row) under the learned atoms:
        ``kova.encode`` with ``transform_alpha``, ``passes``, the sign
        constraint, the preparation and ``seed_`` of this learner."""
        check_is_fitted(self)
        X = validate_data(self, X, dtype="numeric", reset=False)
        return encode(X, self.components_, lam=self._transform_alpha(), passes=self.passes,
                      non_negative=self._positive(), centre=self.centre, seed=self.seed_,
                      scale=self.scale, n_threads=self.n_jobs)

    def fit_transform(self, X, y=None):
        """``fit(X)``, then ``transform(X)``: the codes of a fresh encoding
        with ``transform_alpha``, not the codes of the training run (those
        are what ``kova.train`` returns)."""
        return self.fit(X).transform(X)

    def inverse_transform(self, X):
        """Codes (n_samples, ``n_components_``) times ``components_``: the
        samples as they were coded (centred and scaled as ``centre`` and
        ``scale`` say), approximated."""
        check_is_fitted(self)
        codes = check_array(X, dtype=np.float64)
        if codes.shape[1] != self.n_components_:
            raise ValueError(f"X has {codes.shape[1]} columns, but the codes of this learner "
                             f"have {self.n_components_}")
        return codes @ self.components_

    @property
    def _n_features_out(self):
        # The output names of get_feature_names_out: one per atom.
        return self.components_.shape[0]

    def _learn(self, X, epochs, fresh):
        """``epochs`` epochs of kova.train over X; fresh: from the initial
        atoms and zero learning rates, else from those reached so far. The
        learner changes only when training completes."""
        self._check_parameters()
        if fresh:
            n_components, seed = self._atom_count(X.shape[1]), self._seed()
            init, accumulator, done = self.dict_init, np.zeros(n_components), (0, 0, [])
        else:
            n_components, seed = self.n_components_, self.seed_
            init, accumulator = self.components_, self._accumulator.copy()
            done = (self.n_iter_, self.n_steps_, list(self.objective_))
        iterations, steps, objective = done
        asked = bool(self.verbose) or self.callback is not None
        recorded = []

        def after_epoch(epoch, value):
            recorded.append(value)
            if self.callback is not None:
                self.callback(iterations + epoch, value)

        components, _ = train(X, n_components, lam=self.alpha, epochs=epochs, passes=self.passes,
                              seed=seed, non_negative=self._positive(), centre=self.centre,
                              init=init, scale=self.scale, accumulator=accumulator,
                              callback=after_epoch if asked else None, verbose=bool(self.verbose))
        self.components_, self.n_components_, self.seed_ = components, n_components, seed
        self._accumulator = accumulator
        self.n_iter_, self.n_steps_ = iterations + epochs, steps + epochs * X.shape[0]
        self.objective_ = np.array(objective + (recorded if asked else [np.nan] * epochs))

    def _check_parameters(self):
        if self.n_components is not None:
            check_scalar(self.n_components, "n_components", numbers.Integral, min_val=1)
        check_scalar(self.alpha, "alpha", numbers.Real, min_val=0.0)
        if self.transform_alpha is not None:
            check_scalar(self.transform_alpha, "transform_alpha", numbers.Real, min_val=0.0)
        check_scalar(self.max_iter, "max_iter", numbers.Integral, min_val=1)
        check_scalar(self.passes, "passes", numbers.Integral, min_val=1)
        if bool(self.positive_code) != bool(self.positive_dict):
            raise ValueError(
                f"positive_code={self.positive_code} and positive_dict={self.positive_dict}: kova "
                "keeps codes and atoms non-negative together, so set both or neither")

    def _atom_count(self, n_features):
        if self.dict_init is None:
            return self.n_components or min(100, n_features)
        atoms = len(self.dict_init)
        if self.n_components is not None and self.n_components != atoms:
            raise ValueError(f"dict_init has {atoms} atoms but n_components is "
                             f"{self.n_components}")
        return atoms

    def _seed(self):
        if isinstance(self.random_state, numbers.Integral):
            if not 0 <= self.random_state < 2**32:
                raise ValueError("random_state must be None, a RandomState or an integer from 0 "
                                 f"to 2**32 - 1, got {self.random_state}")
            return int(self.random_state)
        return int(check_random_state(self.random_state).randint(2**32, dtype=np.uint64))

    def _positive(self):
        return bool(self.positive_code)

    def _transform_alpha(self):
        return self.alpha if self.transform_alpha is None else self.transform_alpha
