"""kova's functions on NumPy arrays: training, encoding, the objective and
the preparation of samples. Each checks and converts its arguments here and
hands them to the extension kova._kova."""
from __future__ import annotations

from typing import Any, Callable, Literal, Optional, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _kova
from . import _validation as check
from ._deprecation import old_calls

Callback = Callable[[int, float], Any]
# A scipy.sparse.csr_matrix (SciPy has no type hints).
SparseMatrix = Any


@overload
def train(X: ArrayLike, n_components: int, *, alpha: float = ..., epochs: int = ...,
          passes: int = ..., seed: Optional[int] = ..., non_negative: bool = ...,
          centre: bool = ..., scale: bool = ..., init: Union[None, str, ArrayLike] = ...,
          accumulator: Optional[NDArray[np.float64]] = ..., callback: Optional[Callback] = ...,
          verbose: bool = ..., sparse: Literal[False] = ..., resample_unused: bool = ...,
          tol: Optional[float] = ..., epoch_objectives: Optional[list[float]] = ...,
          batch_size: int = ..., n_jobs: Optional[int] = ..., first_epoch: int = ...,
          update: str = ..., statistics: Optional[dict[str, Any]] = ...) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...
@overload
def train(X: ArrayLike, n_components: int, *, alpha: float = ..., epochs: int = ...,
          passes: int = ..., seed: Optional[int] = ..., non_negative: bool = ...,
          centre: bool = ..., scale: bool = ..., init: Union[None, str, ArrayLike] = ...,
          accumulator: Optional[NDArray[np.float64]] = ..., callback: Optional[Callback] = ...,
          verbose: bool = ..., sparse: Literal[True], resample_unused: bool = ...,
          tol: Optional[float] = ..., epoch_objectives: Optional[list[float]] = ...,
          batch_size: int = ..., n_jobs: Optional[int] = ..., first_epoch: int = ...,
          update: str = ..., statistics: Optional[dict[str, Any]] = ...) -> tuple[NDArray[np.float64], SparseMatrix]: ...
@overload
def train(X: ArrayLike, n_components: int, *, alpha: float = ..., epochs: int = ...,
          passes: int = ..., seed: Optional[int] = ..., non_negative: bool = ...,
          centre: bool = ..., scale: bool = ..., init: Union[None, str, ArrayLike] = ...,
          accumulator: Optional[NDArray[np.float64]] = ..., callback: Optional[Callback] = ...,
          verbose: bool = ..., sparse: bool = ..., resample_unused: bool = ...,
          tol: Optional[float] = ..., epoch_objectives: Optional[list[float]] = ...,
          batch_size: int = ..., n_jobs: Optional[int] = ..., first_epoch: int = ...,
          update: str = ..., statistics: Optional[dict[str, Any]] = ...) -> tuple[NDArray[np.float64], Union[NDArray[np.float64], SparseMatrix]]: ...


@old_calls("kova.train", 2,
           ("alpha", "epochs", "passes", "seed", "non_negative", "centre", "init"),
           dict(n_atoms="n_components", lam="alpha", sparse_codes="sparse", n_threads="n_jobs"))
def train(X: ArrayLike, n_components: int, *, alpha: float = 0.13, epochs: int = 10,
          passes: int = 3, seed: Optional[int] = None, non_negative: bool = False,
          centre: bool = True, scale: bool = True, init: Union[None, str, ArrayLike] = None,
          accumulator: Optional[NDArray[np.float64]] = None, callback: Optional[Callback] = None,
          verbose: bool = False, sparse: bool = False, resample_unused: bool = False,
          tol: Optional[float] = None, epoch_objectives: Optional[list[float]] = None,
          batch_size: int = 1, n_jobs: Optional[int] = None, first_epoch: int = 0,
          update: str = "steps",
          statistics: Optional[dict[str, Any]] = None) -> tuple[NDArray[np.float64], Any]:
    """Learn a dictionary of unit-length atoms and a sparse code per sample.

    Every sample is prepared (in a copy) as :func:`normalize` prepares it,
    and the initial dictionary is scaled to unit length. Training then
    makes ``epochs * N`` online codings, visiting the samples in order: each
    coding runs ``passes`` sweeps of randomised coordinate descent from the
    sample's previous code and moves the atoms it uses. With the same seed
    the result equals the command line's ``kova K M ... --seed seed`` to the
    last bit. Training runs without the GIL.

    With ``batch_size`` above 1 the samples are taken in batches of that
    many consecutive samples (an epoch's last batch takes what is left):
    every sample of a batch is coded against the dictionary as it stood at
    the batch's start, on ``n_jobs`` threads, and then the batch's updates
    are applied in sample order. The result depends on the seed, the batch
    size and the data alone, the same bits for every ``n_jobs``, and equals
    ``kova K M ... --batch batch_size --seed seed`` and
    :func:`kova.dask.train` with the same batch size.

    Parameters
    ----------
    X : array_like of shape (n_samples, n_features)
        The samples, one per row: float64, or floats or integers that
        convert to float64 exactly, in any layout, or nested lists. Not
        changed.
    n_components : int
        Number of atoms K.
    alpha : float, default=0.13
        Weight of the L1 norm of the codes in the objective.
    epochs : int, default=10
        Passes over the samples, one coding per sample each.
    passes : int, default=3
        Coordinate-descent sweeps per coding.
    seed : int or None, default=None
        0 to 2**32 - 1: fixes the initial dictionary and the visiting orders.
        None draws a fresh seed for every call.
    non_negative : bool, default=False
        Keep the codes and the atoms at or above zero.
    centre : bool, default=True
        Subtract each sample's mean.
    scale : bool, default=True
        Scale each sample to unit length.
    init : {None, 'nonzero', 'random'} or array_like of shape (n_components, n_features), default=None
        The initial dictionary: ``n_components`` samples drawn at random
        (None), drawn alike but only among the samples that are not zero
        once prepared (``'nonzero'``; constant samples are zero once
        centred, and their atoms would never move), uniform random atoms
        (``'random'``) or the rows of an array. Zero initial atoms give a
        ``RuntimeWarning``.
    accumulator : ndarray of shape (n_components,) or None, default=None
        The atoms' accumulated squared codes, which set their learning rates,
        carried from one call into the next: a writable float64 array (zeros
        to start with), updated in place. A later call given it, with
        ``init`` the dictionary learned so far, goes on where this one
        stopped instead of starting the learning rates afresh.
    callback : callable or None, default=None
        Called as ``callback(epoch, mean_objective)`` after every epoch
        (numbered from 1) with the mean objective over all samples. An
        exception it raises stops the run and is raised from ``train``.
    verbose : bool, default=False
        Print the epoch and its mean objective after every epoch.
    sparse : bool, default=False
        Hold the codes sparse while training (memory: the samples and about
        12 bytes per nonzero) and return them as a
        ``scipy.sparse.csr_matrix``.
    resample_unused : bool, default=False
        At each epoch's end, replace every atom that no code of the epoch
        used by a nonzero prepared sample (chosen from the seed), scaled to
        unit length.
    tol : float or None, default=None
        Stop after the first epoch whose mean objective (over the epoch's
        codings, as each sample was coded) falls by less than ``tol``
        relative to the previous epoch's; None: run every epoch.
    epoch_objectives : list or None, default=None
        A list that receives each epoch's mean objective over its codings,
        summed as the epoch ran (no extra pass over the samples), one float
        per epoch run.
    batch_size : int, default=1
        Samples coded at once against one dictionary; 1 is the online run,
        each coding against the dictionary that the previous one left. Up to
        half of the samples the objective after ten epochs stayed within
        0.7 % of the online run's on photograph patches; one batch an epoch
        was 12 to 15 % worse (see the manual's performance page).
    n_jobs : int or None, default=None
        Threads of a run with ``batch_size`` above 1: a count, or None or -1
        for every core this process may use, -2 for all but one, and so on.
        The online run (``batch_size=1``) runs on one thread.
    first_epoch : int, default=0
        The epochs made before, for a run with ``batch_size`` above 1 that
        goes on from an earlier one (with its ``accumulator`` or its
        ``statistics``): the visiting orders are those of one longer run.
    update : {'steps', 'statistics'}, default='steps'
        How a run with ``batch_size`` above 1 moves the atoms after each
        batch: ``'steps'``, by each sample's step in sample order;
        ``'statistics'``, from statistics of all the codes so far (sums of
        code times code and of code times sample, the older ones weighted
        down), one pass over the atoms a batch, with every epoch visiting
        the samples in one order shuffled from the seed. It reaches a given
        objective in fewer epochs. It goes on from an earlier run through
        ``statistics`` (not ``accumulator``) and cannot resample unused
        atoms.
    statistics : dict or None, default=None
        The statistics of ``update='statistics'``, carried from one call
        into the next as ``accumulator`` carries the steps update's
        learning rates: a dict, empty to start with, whose entries the call
        sets to those the run leaves: ``'A'`` (n_components, n_components),
        the sums of code times code, ``'B'`` (n_components, n_features), of
        code times prepared sample, and ``'batches'``, the batches they
        hold. A later call given it, with ``init`` the dictionary learned so
        far and ``first_epoch`` the epochs made, weights them down and
        visits the samples as one longer run would. Its codes start from
        zero, where the longer run's start from those of the epoch before,
        so the atoms differ a little from that run's (as with
        ``accumulator``; the command line's ``--checkpoint`` and
        ``--resume`` carry the codes too and give its bits).

    Returns
    -------
    dictionary : ndarray of shape (n_components, n_features)
        The learned atoms, one unit-length atom per row.
    codes : ndarray or scipy.sparse.csr_matrix of shape (n_samples, n_components)
        The codes of the prepared samples.

    Raises
    ------
    ValueError
        For an array or a setting that kova cannot use (the message names
        it), or input the library refuses.
    TypeError
        For a setting of the wrong kind, such as a float for a count.
    MemoryError
        When memory runs out; what was taken is released.
    KeyboardInterrupt
        On Ctrl-C, within a quarter of a second.

    See Also
    --------
    encode : Codes of new samples against a fixed dictionary.
    DictionaryLearner : The same as a scikit-learn estimator.

    Examples
    --------
    >>> import numpy as np
    >>> import kova
    >>> X = np.random.default_rng(0).standard_normal((200, 16))
    >>> dictionary, codes = kova.train(X, 8, seed=1)
    >>> dictionary.shape, codes.shape
    ((8, 16), (200, 8))
    >>> bool(np.allclose(np.linalg.norm(dictionary, axis=1), 1.0))
    True
    """
    X = check.samples(X, 1)
    N, M = X.shape
    K = check.integer(n_components, "n_components", 1)
    E = check.integer(epochs, "epochs", 1)
    if E * N > check.INT_MAX:
        raise ValueError(f"epochs * N = {E * N} codings are more than {check.INT_MAX}")
    if epoch_objectives is not None and not isinstance(epoch_objectives, list):
        raise TypeError(f"epoch_objectives must be a list or None, got "
                        f"{type(epoch_objectives).__name__}")
    kind, given = initial_dictionary(init, K, M)
    return _kova.train(
        X, K, init_kind=kind, init=given, alpha=check.non_negative(alpha, "alpha"),
        iterations=E * N, passes=check.integer(passes, "passes", 1), seed=check.seed(seed),
        non_negative=bool(non_negative), centre=bool(centre), scale=bool(scale),
        accumulator=check.accumulator(accumulator, K), callback=check.callback(callback),
        verbose=bool(verbose), sparse=bool(sparse), resample_unused=bool(resample_unused),
        tol=-1.0 if tol is None else check.non_negative(tol, "tol"),
        epoch_objectives=epoch_objectives,
        batch_size=check.integer(batch_size, "batch_size", 1), threads=check.threads(n_jobs),
        first_epoch=check.integer(first_epoch, "first_epoch", 0, 2**63 - 1),
        update=batch_update(update, batch_size, accumulator, statistics, resample_unused),
        statistics=check.statistics(statistics, K, M))


def batch_update(update: str, batch_size: int, accumulator: Any, statistics: Any,
                 resample_unused: bool) -> str:
    """train's update, refused where it cannot apply."""
    if update not in ("steps", "statistics"):
        raise ValueError(f"update must be 'steps' or 'statistics', got {update!r}")
    if update == "statistics":
        if batch_size == 1:
            raise ValueError("update='statistics' needs batch_size above 1")
        if accumulator is not None:
            raise ValueError("update='statistics' takes no accumulator: it goes on from an "
                             "earlier run through statistics")
        if resample_unused:
            raise ValueError("update='statistics' cannot resample unused atoms")
    elif statistics is not None:
        raise ValueError("statistics are those of update='statistics'; update='steps' goes on "
                         "from an earlier run through accumulator")
    return update


def initial_dictionary(init: Union[None, str, ArrayLike], K: int,
                       M: int) -> tuple[str, Optional[NDArray[np.float64]]]:
    """How train starts its dictionary: "samples", "nonzero", "random" or
    "given" (with the given atoms)."""
    if init is None:
        return "samples", None
    if isinstance(init, str):
        if init not in ("nonzero", "random"):
            raise ValueError(f"init must be None, 'nonzero', 'random' or an array of shape "
                             f"(n_components, n_features), got {init!r}")
        return init, None
    given = check.dictionary(init, "init", M)
    if given.shape[0] != K:
        raise ValueError(f"init has {given.shape[0]} atoms but n_components is {K}")
    return "given", given


@overload
def encode(X: ArrayLike, dictionary: ArrayLike, *, alpha: float = ..., tol: float = ...,
           max_codings: int = ..., passes: int = ..., non_negative: bool = ...,
           centre: bool = ..., scale: bool = ..., seed: Optional[int] = ..., start: int = ...,
           n_jobs: Optional[int] = ..., sparse: Literal[False] = ...) -> NDArray[np.float64]: ...
@overload
def encode(X: ArrayLike, dictionary: ArrayLike, *, alpha: float = ..., tol: float = ...,
           max_codings: int = ..., passes: int = ..., non_negative: bool = ...,
           centre: bool = ..., scale: bool = ..., seed: Optional[int] = ..., start: int = ...,
           n_jobs: Optional[int] = ..., sparse: Literal[True]) -> SparseMatrix: ...
@overload
def encode(X: ArrayLike, dictionary: ArrayLike, *, alpha: float = ..., tol: float = ...,
           max_codings: int = ..., passes: int = ..., non_negative: bool = ...,
           centre: bool = ..., scale: bool = ..., seed: Optional[int] = ..., start: int = ...,
           n_jobs: Optional[int] = ..., sparse: bool = ...
           ) -> Union[NDArray[np.float64], SparseMatrix]: ...


@old_calls("kova.encode", 2,
           ("alpha", "tol", "max_codings", "passes", "non_negative", "centre", "seed", "start"),
           dict(lam="alpha", n_threads="n_jobs"))
def encode(X: ArrayLike, dictionary: ArrayLike, *, alpha: float = 0.13, tol: float = 1e-6,
           max_codings: int = 100, passes: int = 3, non_negative: bool = False,
           centre: bool = True, scale: bool = True, seed: Optional[int] = None, start: int = 0,
           n_jobs: Optional[int] = None, sparse: bool = False) -> Any:
    """Code every sample against a fixed dictionary.

    The samples are prepared (in a copy) as :func:`normalize` prepares
    them, the atoms scaled to unit length (in a copy). From a zero code,
    each sample is coded as training codes it (``passes`` sweeps of
    coordinate descent) until its objective falls by less than ``tol``
    relative to the previous coding, or ``max_codings`` codings were made.
    With the same seed the codes equal those of the command line's
    ``kova encode ... --seed seed``.

    The code of a sample depends only on the seed and its index, its row
    plus ``start``: encoding the parts of a corpus, each with the index of
    its first row as ``start``, gives exactly the codes of encoding the
    whole. Encoding runs without the GIL, on ``n_jobs`` threads, with the
    same codes, bit for bit, for every count.

    Parameters
    ----------
    X : array_like of shape (n_samples, n_features)
        The samples, one per row, converted as :func:`train` converts them.
    dictionary : array_like of shape (n_components, n_features)
        The atoms, one per row.
    alpha : float, default=0.13
        Weight of the L1 norm of the codes in the objective.
    tol : float, default=1e-6
        Relative fall of a sample's objective below which its coding stops.
    max_codings : int, default=100
        Codings per sample at most.
    passes : int, default=3
        Coordinate-descent sweeps per coding.
    non_negative : bool, default=False
        Keep the codes at or above zero.
    centre : bool, default=True
        Subtract each sample's mean.
    scale : bool, default=True
        Scale each sample to unit length.
    seed : int or None, default=None
        0 to 2**32 - 1. None draws a fresh seed for every call, so two calls
        give slightly different codes of nearly the same objective.
    start : int, default=0
        The index of X's first row in a larger corpus.
    n_jobs : int or None, default=None
        Threads: a count, or None or -1 for every core this process may
        use, -2 for all but one, and so on.
    sparse : bool, default=False
        Return a ``scipy.sparse.csr_matrix``; the codes are never held dense.

    Returns
    -------
    codes : ndarray or scipy.sparse.csr_matrix of shape (n_samples, n_components)
        The codes of the prepared samples.

    Raises
    ------
    ValueError
        For an array or a setting that kova cannot use (the message names
        it).
    TypeError
        For a setting of the wrong kind.
    MemoryError
        When memory runs out.
    KeyboardInterrupt
        On Ctrl-C, within a quarter of a second.

    See Also
    --------
    kova.dask.encode : The same on a Dask array, block by block.

    Examples
    --------
    >>> import numpy as np
    >>> import kova
    >>> X = np.random.default_rng(0).standard_normal((200, 16))
    >>> dictionary, _ = kova.train(X, 8, seed=1)
    >>> codes = kova.encode(X, dictionary, seed=2)
    >>> bool(np.array_equal(codes[50:], kova.encode(X[50:], dictionary, seed=2, start=50)))
    True
    """
    X = check.samples(X, 0)
    atoms = check.dictionary(dictionary, "dictionary", X.shape[1])
    return _kova.encode(
        X, atoms, alpha=check.non_negative(alpha, "alpha"), tol=check.non_negative(tol, "tol"),
        max_codings=check.integer(max_codings, "max_codings", 1),
        passes=check.integer(passes, "passes", 1), non_negative=bool(non_negative),
        centre=bool(centre), scale=bool(scale), seed=check.seed(seed),
        start=check.integer(start, "start", 0, 2**63 - 1), threads=check.threads(n_jobs),
        sparse=bool(sparse))


@old_calls("kova.objective", 3, ("alpha",), dict(lam="alpha"))
def objective(X: ArrayLike, dictionary: ArrayLike, codes: ArrayLike, *,
              alpha: float = 0.13) -> float:
    """The mean objective of the samples under their codes.

    The mean over the samples x with codes z of
    ``0.5 * |z @ dictionary - x|^2 + alpha * |z|_1``, summed in the order of
    the command line's decode error, so that the value equals it to the
    last bit.

    Parameters
    ----------
    X : array_like of shape (n_samples, n_features)
        The samples, one per row, taken as given: pass ``normalize(X)`` for
        the samples that :func:`train` and :func:`encode` code.
    dictionary : array_like of shape (n_components, n_features)
        The atoms, one per row.
    codes : array_like of shape (n_samples, n_components)
        The codes, one per row.
    alpha : float, default=0.13
        Weight of the L1 norm of the codes.

    Returns
    -------
    float
        The mean objective.

    Raises
    ------
    ValueError
        For arrays of the wrong shapes, values that are not finite or a
        negative ``alpha``.

    Examples
    --------
    >>> import numpy as np
    >>> import kova
    >>> X = np.random.default_rng(0).standard_normal((200, 16))
    >>> dictionary, codes = kova.train(X, 8, seed=1)
    >>> value = kova.objective(kova.normalize(X), dictionary, codes)
    >>> 0 < value < 0.5
    True
    """
    X = check.samples(X, 1)
    N, M = X.shape
    atoms = check.dictionary(dictionary, "dictionary", M)
    K = atoms.shape[0]
    z = check.matrix(codes, "codes", "code")
    if z.shape != (N, K):
        raise ValueError(f"codes must have shape ({N}, {K}) for these samples and atoms, got "
                         f"{check.shape_text(z.shape)}")
    return _kova.objective(X, atoms, z, alpha=check.non_negative(alpha, "alpha"))


@old_calls("kova.normalize", 1, ("centre",))
def normalize(X: ArrayLike, *, centre: bool = True, scale: bool = True) -> NDArray[np.float64]:
    """The samples as :func:`train` and :func:`encode` see them.

    Parameters
    ----------
    X : array_like of shape (n_samples, n_features)
        The samples, one per row, converted as :func:`train` converts them.
    centre : bool, default=True
        Subtract each sample's mean.
    scale : bool, default=True
        Scale each sample to unit length (a sample of zeros stays zero).

    Returns
    -------
    ndarray of shape (n_samples, n_features)
        A float64 copy of X, prepared.

    Examples
    --------
    >>> import kova
    >>> kova.normalize([[1.0, 3.0]]).tolist()
    [[-0.7071067811865475, 0.7071067811865475]]
    """
    X = check.samples(X, 0)
    return _kova.normalize(X, centre=bool(centre), scale=bool(scale))
