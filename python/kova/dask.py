"""Encoding a Dask array of samples block by block on the workers."""
import os

import dask
import dask.array as da
import numpy as np

from ._kova import encode as _encode


def encode(X, dictionary, lam=0.13, tol=1e-6, max_codings=100, passes=3, non_negative=False,
           centre=True, seed=None, scale=True, n_threads=1):
    """Codes a Dask array of samples against a fixed dictionary, lazily.

    X is a Dask array of shape (N, M), one sample per row, with known chunk
    sizes, of float64 or of floats or integers that ``kova.encode`` converts
    exactly; dictionary is an array of shape (K, M). Every block of rows is
    coded on a worker by ``kova.encode`` (which the workers must be able to
    import), with the block's first row index, so the result equals
    ``kova.encode`` of the whole array with the same seed to the last bit,
    however X is chunked. seed=None draws one seed here, for every block.

    Each block's call takes n_threads threads of its worker (default 1, so
    that a worker with several threads codes as many blocks at once, one on
    each; None: every core the worker's process may use, for workers of one
    thread each). The codes are the same for every n_threads.

    Returns a Dask array of shape (N, K), chunked by rows as X is.
    """
    if not isinstance(X, da.Array) or X.ndim != 2:
        raise ValueError("X must be a 2-D Dask array, one sample per row")
    if X.dtype.kind not in "biuf":
        raise ValueError(f"X must hold floats or integers, got dtype {X.dtype}")
    if any(np.isnan(size) for sizes in X.chunks for size in sizes):
        raise ValueError("X has chunks of unknown size; call X.compute_chunk_sizes() first")
    if seed is None:
        seed = int.from_bytes(os.urandom(4), "little")
    settings = dict(lam=lam, tol=tol, max_codings=max_codings, passes=passes,
                    non_negative=non_negative, centre=centre, seed=seed, scale=scale,
                    n_threads=n_threads)
    # Checks the dictionary and the settings now rather than on the workers.
    empty = _encode(np.empty((0, X.shape[1]), X.dtype), dictionary, **settings)
    K = empty.shape[1]
    # One key for the dictionary: each worker fetches it once, not per block.
    atoms = dask.delayed(np.ascontiguousarray(dictionary), pure=True)
    rows = X.rechunk({1: -1})
    return rows.map_blocks(_encode_block, dictionary=atoms, settings=settings,
                           chunks=(rows.chunks[0], (K,)), dtype=np.float64,
                           meta=np.empty((0, K)))


def _encode_block(block, dictionary, settings, block_info=None):
    start = block_info[0]["array-location"][0][0]
    return _encode(block, dictionary, start=start, **settings)
