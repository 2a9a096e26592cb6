"""A scikit-learn estimator over kova.train and kova.encode."""
from __future__ import annotations

import numbers
from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import BaseEstimator, ClassNamePrefixFeaturesOutMixin, TransformerMixin
from sklearn.utils import check_array, check_random_state, check_scalar
from sklearn.utils.validation import check_is_fitted

from . import _validation as check
from ._api import encode, train

try:  # scikit-learn 1.6 and later
    from sklearn.utils.validation import validate_data
except ImportError:
    def validate_data(estimator: Any, X: Any, **kwargs: Any) -> Any:
        return estimator._validate_data(X, **kwargs)

# The dtypes that transform gives back as they came; others give float64.
PRESERVED_DTYPES = [np.float64, np.float32]


class DictionaryLearner(ClassNamePrefixFeaturesOutMixin, TransformerMixin, BaseEstimator):
    """Dictionary learning by kova's online sparse coding.

    Learns ``n_components`` unit-length atoms from samples given one per row;
    :meth:`transform` gives the sparse codes of samples, the codes z that
    minimise ``0.5 * |z @ components_ - x|^2 + transform_alpha * |z|_1``.
    Samples may be float64 or any floats or integers that convert to
    float64 exactly; the arithmetic is float64 throughout, and
    :meth:`transform` gives float32 codes for float32 samples.

    By default the samples are learned from and coded as given, as
    scikit-learn's learners do, so that ``inverse_transform(transform(X))``
    approximates X. ``centre=True, scale=True`` prepare them as the command
    line does (each sample centred and scaled to unit length), which suits
    patches of images; the same preparation as steps of a
    :class:`~sklearn.pipeline.Pipeline` (so that the reconstruction of a
    sample is that of the prepared sample) is shown in the Examples.

    With an int ``random_state`` the results are those of the command line
    with ``--seed random_state`` to the last bit: ``components_`` is the
    dictionary of ``kova K M ... --seed S`` (with the matching options and
    ``--no-centre`` unless ``centre=True``) and :meth:`transform` gives the
    codes of ``kova encode ... --seed S``.

    Parameters
    ----------
    n_components : int or None, default=None
        Number of atoms; None: 100, or n_features when there are fewer.
    alpha : float, default=0.13
        L1 weight of the codes while learning.
    transform_alpha : float or None, default=None
        L1 weight of the codes in :meth:`transform`; None: ``alpha``.
    max_iter : int, default=10
        Epochs of :meth:`fit`: passes over the samples, one coding per
        sample each.
    passes : int, default=3
        Coordinate-descent sweeps per coding.
    transform_tol : float, default=1e-6
        :meth:`transform` codes a sample until its objective falls by less
        than this, relative to the previous coding...
    transform_max_iter : int, default=100
        ... or this many codings (of ``passes`` sweeps each) were made.
    dict_init : {'nonzero', 'samples', 'random'} or ndarray of shape (n_components, n_features), default='nonzero'
        Initial atoms (scaled to unit length): ``n_components`` samples drawn
        at random among those that are not zero once prepared
        (``'nonzero'``, also for None), among all samples (``'samples'``,
        where a zero sample gives a zero atom that never moves), uniform
        random atoms (``'random'``), or the rows of an array.
    positive_code : bool, default=False
        Keep the codes at or above zero.
    positive_dict : bool, default=False
        Keep the atoms at or above zero. kova keeps both or neither, so
        ``positive_code`` and ``positive_dict`` must be equal.
    centre : bool, default=False
        Subtract each sample's mean before learning and coding.
    scale : bool, default=False
        Scale each sample to unit length before learning and coding.
    random_state : int, RandomState instance or None, default=None
        The seed (0 to 2**32 - 1) of the initial atoms and of the visiting
        orders of :meth:`fit` and :meth:`transform`. None draws one from
        NumPy's global generator at every :meth:`fit` (an instance: from
        it), so fits differ, while :meth:`transform` of a fitted learner is
        the same at every call. The seed used is ``seed_``.
    batch_size : int, default=1
        Samples learned from at once: each of a batch is coded against the
        atoms as they stood at the batch's start, then the batch's updates
        are applied (see :func:`kova.train`). 1 is the online run.
    update : {'steps', 'statistics'}, default='steps'
        How learning with ``batch_size`` above 1 moves the atoms after each
        batch (see :func:`kova.train`): ``'statistics'`` reaches a given
        objective in fewer epochs; :meth:`partial_fit` carries its
        statistics from call to call as it carries the learning rates of
        ``'steps'``. It cannot be used with ``resample_unused``.
    n_jobs : int or None, default=None
        Threads of :meth:`transform` and, with ``batch_size`` above 1, of
        learning: a count, or None or -1 for every core this process may
        use, -2 for all but one, and so on. The atoms and codes are the
        same for every count.
    resample_unused : bool, default=False
        At each epoch's end, replace every atom that no code of the epoch
        used by a nonzero sample (chosen from the seed).
    tol : float or None, default=None
        :meth:`fit` stops after the first epoch whose mean objective falls
        by less than ``tol`` relative to the previous epoch's; None: all
        ``max_iter`` epochs.
    verbose : bool, default=False
        Print the mean objective after every epoch.
    callback : callable or None, default=None
        Called as ``callback(epoch, mean_objective)`` after every epoch of
        :meth:`fit` and :meth:`partial_fit`, epochs numbered from 1 across
        calls. An exception it raises stops learning and leaves the learner
        as it was.

    Attributes
    ----------
    components_ : ndarray of shape (n_components, n_features)
        The learned atoms, one unit-length atom per row (float64).
    n_components_ : int
        Number of atoms.
    n_features_in_ : int
        Number of features seen during :meth:`fit`.
    feature_names_in_ : ndarray of str
        Column names of X when X had them.
    n_iter_ : int
        Epochs run: ``max_iter`` after :meth:`fit` (fewer when ``tol``
        stopped it), one more per :meth:`partial_fit`.
    n_steps_ : int
        Codings made while learning (samples times epochs).
    objective_path_ : ndarray of shape (n_iter,)
        Each epoch's mean objective over its codings, every sample's
        objective taken as it was coded (summed as the epoch ran, at little
        cost).
    objective_ : float
        The last epoch's mean objective, ``objective_path_[-1]``.
    seed_ : int
        The seed of :meth:`fit` and :meth:`transform`.

    See Also
    --------
    kova.train : The training run of a fit, as a function.
    kova.encode : The coding of a transform, as a function.

    Examples
    --------
    >>> from sklearn.datasets import load_digits
    >>> import kova
    >>> X = load_digits().data
    >>> learner = kova.DictionaryLearner(64, random_state=0).fit(X)
    >>> codes = learner.transform(X)
    >>> error = np.linalg.norm(learner.inverse_transform(codes) - X) / np.linalg.norm(X)
    >>> bool(error < 0.05)
    True

    The command line's preparation, each sample centred and scaled to unit
    length, as steps of a pipeline:

    >>> from sklearn.pipeline import make_pipeline
    >>> from sklearn.preprocessing import FunctionTransformer, Normalizer
    >>> centre = FunctionTransformer(lambda X: X - X.mean(axis=1, keepdims=True))
    >>> pipeline = make_pipeline(centre, Normalizer(), kova.DictionaryLearner(64, random_state=0))
    >>> prepared = kova.DictionaryLearner(64, centre=True, scale=True, random_state=0).fit(X)
    >>> bool(np.allclose(pipeline.fit(X)[-1].components_, prepared.components_))
    True
    """

    components_: NDArray[np.float64]
    n_components_: int
    n_iter_: int
    n_steps_: int
    objective_: float
    objective_path_: NDArray[np.float64]
    seed_: int
    _accumulator: NDArray[np.float64]
    _statistics: dict[str, Any]

    def __init__(self, n_components: Optional[int] = None, *, alpha: float = 0.13,
                 transform_alpha: Optional[float] = None, max_iter: int = 10, passes: int = 3,
                 transform_tol: float = 1e-6, transform_max_iter: int = 100,
                 dict_init: Union[None, str, ArrayLike] = "nonzero", positive_code: bool = False,
                 positive_dict: bool = False, centre: bool = False, scale: bool = False,
                 random_state: Union[None, int, np.random.RandomState] = None,
                 batch_size: int = 1, update: str = "steps", n_jobs: Optional[int] = None,
                 resample_unused: bool = False, tol: Optional[float] = None,
                 verbose: bool = False,
                 callback: Optional[Callable[[int, float], Any]] = None) -> None:
        self.n_components = n_components
        self.alpha = alpha
        self.transform_alpha = transform_alpha
        self.max_iter = max_iter
        self.passes = passes
        self.transform_tol = transform_tol
        self.transform_max_iter = transform_max_iter
        self.dict_init = dict_init
        self.positive_code = positive_code
        self.positive_dict = positive_dict
        self.centre = centre
        self.scale = scale
        self.random_state = random_state
        self.batch_size = batch_size
        self.update = update
        self.n_jobs = n_jobs
        self.resample_unused = resample_unused
        self.tol = tol
        self.verbose = verbose
        self.callback = callback

    def fit(self, X: ArrayLike, y: Any = None) -> "DictionaryLearner":
        """Learn the atoms from X in ``max_iter`` epochs from fresh atoms and
        learning rates.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The samples, one per row.
        y : None
            Ignored.

        Returns
        -------
        self : DictionaryLearner
            The fitted learner.
        """
        self._learn(validate_data(self, X, dtype="numeric"), self.max_iter, fresh=True)
        return self

    def partial_fit(self, X: ArrayLike, y: Any = None) -> "DictionaryLearner":
        """One more epoch over X from the atoms and learning rates reached so
        far; the first call starts as :meth:`fit` does.

        Each call codes its samples from zero codes, and its learning rates
        start their epoch afresh, so that calls on the parts of an array
        differ from :meth:`fit` on the whole, which codes every sample warm
        from its previous code and learns at the rates of whole epochs. For
        a fresh learner one call is ``fit`` with ``max_iter=1``, bit for bit.
        With ``batch_size`` above 1 X's batches begin at its first row, and
        each call's visiting orders are those of the next epoch of one run.
        With ``update='statistics'`` the statistics go on from call to call
        (the batches of every call counted in their weighting); each call
        visits X in an order shuffled within X alone, so the parts of an
        array are also visited in another order than :meth:`fit` visits the
        whole.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The samples, one per row.
        y : None
            Ignored.

        Returns
        -------
        self : DictionaryLearner
            The updated learner.
        """
        fresh = not hasattr(self, "components_")
        self._learn(validate_data(self, X, dtype="numeric", reset=fresh), 1, fresh=fresh)
        return self

    def transform(self, X: ArrayLike) -> NDArray[np.floating[Any]]:
        """The codes of X under the learned atoms.

        :func:`kova.encode` with ``transform_alpha``, ``transform_tol``,
        ``transform_max_iter``, ``passes``, the sign constraint, the
        preparation and ``seed_`` of this learner.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The samples, one per row.

        Returns
        -------
        ndarray of shape (n_samples, n_components)
            The codes: float32 for float32 samples, else float64.
        """
        check_is_fitted(self)
        samples = validate_data(self, X, dtype="numeric", reset=False)
        codes = encode(samples, self.components_, alpha=self._transform_alpha(),
                       tol=self.transform_tol, max_codings=self.transform_max_iter,
                       passes=self.passes, non_negative=self._positive(), centre=self.centre,
                       scale=self.scale, seed=self.seed_, n_jobs=self.n_jobs)
        return codes.astype(self._output_dtype(samples), copy=False)

    def fit_transform(self, X: ArrayLike, y: Any = None,
                      **fit_params: Any) -> NDArray[np.floating[Any]]:
        """:meth:`fit` on X, then :meth:`transform` of X.

        The codes are those of a fresh encoding with ``transform_alpha``,
        not the codes of the training run (those are what
        :func:`kova.train` returns).

        Parameters
        ----------
        X : array_like of shape (n_samples, n_features)
            The samples, one per row.
        y : None
            Ignored.
        **fit_params : dict
            None are taken.

        Returns
        -------
        ndarray of shape (n_samples, n_components)
            The codes.
        """
        return self.fit(X).transform(X)

    def inverse_transform(self, X: ArrayLike) -> NDArray[np.floating[Any]]:
        """Codes times ``components_``: the samples approximated.

        Parameters
        ----------
        X : array_like of shape (n_samples, n_components)
            Codes, one per row.

        Returns
        -------
        ndarray of shape (n_samples, n_features)
            The samples as they were coded (prepared as ``centre`` and
            ``scale`` say), approximated; float32 for float32 codes.
        """
        check_is_fitted(self)
        codes = check_array(X, dtype=PRESERVED_DTYPES)
        if codes.shape[1] != self.n_components_:
            raise ValueError(f"X has {codes.shape[1]} columns, but the codes of this learner "
                             f"have {self.n_components_}")
        samples: NDArray[np.float64] = codes.astype(np.float64, copy=False) @ self.components_
        return samples.astype(codes.dtype, copy=False)

    def _more_tags(self) -> dict[str, Any]:
        return {"preserves_dtype": PRESERVED_DTYPES}

    def __sklearn_tags__(self) -> Any:  # scikit-learn 1.6 and later
        tags = super().__sklearn_tags__()
        tags.transformer_tags.preserves_dtype = [t.__name__ for t in PRESERVED_DTYPES]
        return tags

    @property
    def _n_features_out(self) -> int:
        # The output names of get_feature_names_out: one per atom.
        return int(self.components_.shape[0])

    def _learn(self, X: NDArray[Any], epochs: int, fresh: bool) -> None:
        """``epochs`` epochs of kova.train over X; fresh: from the initial
        atoms, zero learning rates and no statistics, else from those
        reached so far. The learner changes only when training completes."""
        self._check_parameters()
        if fresh:
            n_components, seed = self._atom_count(X.shape[1]), self._seed()
            init, accumulator = self._initial_atoms(), np.zeros(n_components)
            statistics: dict[str, Any] = {}
            done: tuple[int, int, list[float]] = (0, 0, [])
        else:
            n_components, seed = self.n_components_, self.seed_
            init, accumulator = self.components_, self._accumulator.copy()
            # train sets new arrays into it: the learner's stay as they are.
            statistics = dict(getattr(self, "_statistics", {}))
            done = (self.n_iter_, self.n_steps_, list(self.objective_path_))
        by_statistics = self.update == "statistics"
        iterations, steps, path = done
        asked = bool(self.verbose) or self.callback is not None
        recorded = []

        def after_epoch(epoch: int, value: float) -> None:
            recorded.append(value)
            if self.callback is not None:
                self.callback(iterations + epoch, value)

        components, _ = train(X, n_components, alpha=self.alpha, epochs=epochs,
                              passes=self.passes, seed=seed, non_negative=self._positive(),
                              centre=self.centre, scale=self.scale, init=init,
                              accumulator=None if by_statistics else accumulator,
                              callback=after_epoch if asked else None,
                              verbose=bool(self.verbose), resample_unused=bool(self.resample_unused),
                              tol=self.tol if fresh else None, epoch_objectives=path,
                              batch_size=self.batch_size, n_jobs=self.n_jobs,
                              first_epoch=iterations, update=self.update,
                              statistics=statistics if by_statistics else None)
        run = len(path) - iterations
        self.components_, self.n_components_, self.seed_ = components, n_components, seed
        self._accumulator, self._statistics = accumulator, statistics
        self.n_iter_, self.n_steps_ = iterations + run, steps + run * X.shape[0]
        self.objective_path_ = np.array(path)
        self.objective_ = float(path[-1])

    def _check_parameters(self) -> None:
        if self.n_components is not None:
            check_scalar(self.n_components, "n_components", numbers.Integral, min_val=1)
        check_scalar(self.alpha, "alpha", numbers.Real, min_val=0.0)
        if self.transform_alpha is not None:
            check_scalar(self.transform_alpha, "transform_alpha", numbers.Real, min_val=0.0)
        check_scalar(self.max_iter, "max_iter", numbers.Integral, min_val=1)
        check_scalar(self.passes, "passes", numbers.Integral, min_val=1)
        check_scalar(self.batch_size, "batch_size", numbers.Integral, min_val=1)
        check_scalar(self.transform_tol, "transform_tol", numbers.Real, min_val=0.0)
        check_scalar(self.transform_max_iter, "transform_max_iter", numbers.Integral, min_val=1)
        if self.tol is not None:
            check_scalar(self.tol, "tol", numbers.Real, min_val=0.0)
        check.threads(self.n_jobs)
        if bool(self.positive_code) != bool(self.positive_dict):
            raise ValueError(
                f"positive_code={self.positive_code} and positive_dict={self.positive_dict}: kova "
                "keeps codes and atoms non-negative together, so set both or neither")

    def _initial_atoms(self) -> Union[None, str, ArrayLike]:
        """dict_init as train's init takes it."""
        if self.dict_init is None or isinstance(self.dict_init, str):
            kind = "nonzero" if self.dict_init is None else self.dict_init
            if kind not in ("nonzero", "samples", "random"):
                raise ValueError(f"dict_init must be 'nonzero', 'samples', 'random' or an array "
                                 f"of shape (n_components, n_features), got {kind!r}")
            return None if kind == "samples" else kind
        return self.dict_init

    def _atom_count(self, n_features: int) -> int:
        if self.dict_init is None or isinstance(self.dict_init, str):
            return self.n_components or min(100, n_features)
        atoms = int(np.shape(self.dict_init)[0])
        if self.n_components is not None and self.n_components != atoms:
            raise ValueError(f"dict_init has {atoms} atoms but n_components is "
                             f"{self.n_components}")
        return atoms

    def _seed(self) -> int:
        if isinstance(self.random_state, numbers.Integral):
            if not 0 <= self.random_state < 2**32:
                raise ValueError("random_state must be None, a RandomState or an integer from 0 "
                                 f"to 2**32 - 1, got {self.random_state}")
            return int(self.random_state)
        return int(check_random_state(self.random_state).randint(2**32, dtype=np.uint64))

    def _positive(self) -> bool:
        return bool(self.positive_code)

    def _transform_alpha(self) -> float:
        return self.alpha if self.transform_alpha is None else self.transform_alpha

    @staticmethod
    def _output_dtype(X: NDArray[Any]) -> type:
        return np.float32 if X.dtype == np.float32 else np.float64
