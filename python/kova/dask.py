"""Encoding a Dask array of samples block by block on the workers."""
from __future__ import annotations

from typing import Any, Optional

import dask
import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from . import _validation as check
from ._api import encode as _encode
from ._deprecation import old_calls


@old_calls("kova.dask.encode", 2,
           ("alpha", "tol", "max_codings", "passes", "non_negative", "centre", "seed", "scale",
            "n_jobs"),
           dict(lam="alpha", n_threads="n_jobs"))
def encode(X: da.Array, dictionary: ArrayLike, *, alpha: float = 0.13, tol: float = 1e-6,
           max_codings: int = 100, passes: int = 3, non_negative: bool = False,
           centre: bool = True, scale: bool = True, seed: Optional[int] = None,
           n_jobs: Optional[int] = None, sparse: bool = False) -> da.Array:
    """Code a Dask array of samples against a fixed dictionary, lazily.

    Every block of rows is coded on a worker by :func:`kova.encode` (which
    the workers must be able to import), with the block's first row index
    as ``start``, so the result equals ``kova.encode`` of the whole array
    with the same seed to the last bit, however X is chunked. The settings
    are those of :func:`kova.encode`, checked here before anything runs.

    Parameters
    ----------
    X : dask.array.Array of shape (n_samples, n_features)
        The samples, one per row, with known chunk sizes, of float64 or of
        floats or integers that convert to float64 exactly. Blocks that
        split the rows into columns are joined first.
    dictionary : array_like of shape (n_components, n_features)
        The atoms, one per row. It goes into the graph once, and each worker
        fetches it once.
    alpha, tol, max_codings, passes, non_negative, centre, scale
        As for :func:`kova.encode`.
    seed : int or None, default=None
        0 to 2**32 - 1; None draws one seed here, for every block.
    n_jobs : int or None, default=None
        Threads of each block's coding. None: the threads of the worker that
        codes it, shared among the blocks it codes at once (all of them for
        a block coded alone; on Dask's local schedulers, the cores this
        process may use, shared among the blocks). A count, or -1 for every
        core of the worker's machine, -2 for all but one, and so on. The
        codes are the same for every count.
    sparse : bool, default=False
        Blocks of ``scipy.sparse.csr_matrix`` instead of arrays; ``compute``
        joins them into one ``csr_matrix`` (``da.concatenate`` too).

    Returns
    -------
    dask.array.Array of shape (n_samples, n_components)
        The codes, float64, chunked by rows as X is.

    Raises
    ------
    ValueError
        For X that is not a 2-D Dask array of numbers with known chunks, or
        a dictionary or a setting that :func:`kova.encode` refuses.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import kova, kova.dask
    >>> X = np.random.default_rng(0).standard_normal((200, 16))
    >>> dictionary, _ = kova.train(X, 8, seed=1)
    >>> codes = kova.dask.encode(da.from_array(X, chunks=(64, 16)), dictionary, seed=2)
    >>> bool(np.array_equal(codes.compute(), kova.encode(X, dictionary, seed=2)))
    True
    """
    if not isinstance(X, da.Array) or X.ndim != 2:
        raise ValueError("X must be a 2-D Dask array, one sample per row")
    if X.dtype.kind not in "biuf":
        raise ValueError(f"X must hold floats or integers, got dtype {X.dtype}")
    if any(np.isnan(size) for sizes in X.chunks for size in sizes):
        raise ValueError("X has chunks of unknown size; call X.compute_chunk_sizes() first")
    atoms = check.dictionary(dictionary, "dictionary", X.shape[1])
    K = atoms.shape[0]
    settings: dict[str, Any] = dict(alpha=alpha, tol=tol, max_codings=max_codings, passes=passes,
                    non_negative=non_negative, centre=centre, scale=scale,
                    seed=check.seed(seed), sparse=bool(sparse))
    # Checks the settings now rather than on the workers.
    _encode(np.empty((0, X.shape[1]), X.dtype), atoms, n_jobs=n_jobs, **settings)
    rows = X.rechunk({1: -1})
    share = max(1, check.available_cores() // max(1, min(rows.numblocks[0],
                                                         check.available_cores())))
    meta = _sparse_meta(K) if sparse else np.empty((0, K))
    return rows.map_blocks(_encode_block, dictionary=dask.delayed(atoms, pure=True),
                           settings=settings, n_jobs=n_jobs, local_threads=share,
                           chunks=(rows.chunks[0], (K,)), dtype=np.float64, meta=meta)


def _sparse_meta(K: int) -> Any:
    import scipy.sparse

    return scipy.sparse.csr_matrix((0, K))


def _encode_block(block: np.ndarray, dictionary: np.ndarray, settings: dict[str, Any],
                  n_jobs: Optional[int], local_threads: int,
                  block_info: Optional[dict[Any, Any]] = None) -> Any:
    assert block_info is not None
    start = block_info[0]["array-location"][0][0]
    if n_jobs is None:
        n_jobs = _worker_share(local_threads)
    return _encode(block, dictionary, start=start, n_jobs=n_jobs, **settings)


def _worker_share(local_threads: int) -> int:
    """The threads for one block: on a distributed worker, its threads shared
    among the blocks it codes at once; elsewhere `local_threads`."""
    try:
        from distributed import get_worker

        state = get_worker().state
    except (ImportError, ValueError, AttributeError):
        return local_threads
    return max(1, state.nthreads // max(1, state.executing_count))
