"""Encoding a Dask array of samples block by block on the workers, and
training on a cluster in batches."""
from __future__ import annotations

from typing import Any, Optional

import dask
import dask.array as da
import numpy as np
from numpy.typing import ArrayLike

from . import _kova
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
    _check_samples(X)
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


def _check_samples(X: Any) -> None:
    """X must be a 2-D Dask array of numbers with known chunks."""
    if not isinstance(X, da.Array) or X.ndim != 2:
        raise ValueError("X must be a 2-D Dask array, one sample per row")
    if X.dtype.kind not in "biuf":
        raise ValueError(f"X must hold floats or integers, got dtype {X.dtype}")
    if any(np.isnan(size) for sizes in X.chunks for size in sizes):
        raise ValueError("X has chunks of unknown size; call X.compute_chunk_sizes() first")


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


def train(X: da.Array, n_components: int, *, batch_size: int, seed: Optional[int] = None,
          alpha: float = 0.13, epochs: int = 10, passes: int = 3, non_negative: bool = False,
          centre: bool = True, scale: bool = True, init: Optional[ArrayLike] = None,
          n_jobs: Optional[int] = 1, sparse: bool = False,
          client: Any = None) -> tuple[np.ndarray, da.Array]:
    """Learn a dictionary from a Dask array on a cluster, in batches.

    The run of :func:`kova.train` with ``batch_size``, the same bits for any
    number of workers and any chunking of X: each batch's samples are coded
    on the workers, warm from codes that stay where the samples are, and
    only what the update needs (each sample's code and residual) comes back
    to this process, which applies the batch's update and sends the new
    dictionary out with the next batch.

    At the start, every batch is split into one piece per worker, and each
    piece (prepared, as :func:`kova.normalize` prepares it) is put on its
    worker once: the samples move between workers this once so that every
    worker codes a share of every batch. The initial atoms are fetched from
    wherever their samples are.

    Parameters
    ----------
    X : dask.array.Array of shape (n_samples, n_features)
        The samples, one per row, with known chunk sizes, of float64 or of
        floats or integers that convert to float64 exactly.
    n_components : int
        Number of atoms K.
    batch_size : int
        Samples per batch, as for :func:`kova.train`; a batch is coded in
        one round over the cluster, so that batches of a few thousand
        samples or more keep the workers busy between rounds.
    seed : int or None, default=None
        0 to 2**32 - 1; None draws one here.
    alpha, epochs, passes, non_negative, centre, scale
        As for :func:`kova.train`.
    init : array_like of shape (n_components, n_features) or None, default=None
        The initial atoms; None: n_components samples drawn as
        :func:`kova.train` draws them.
    n_jobs : int or None, default=1
        Threads of the update in this process (None: every core; a batch's
        update takes milliseconds, so that more threads pay only for large
        batches on a quiet machine); the workers code on all their threads.
        The bits are the same for every count.
    sparse : bool, default=False
        Codes in blocks of ``scipy.sparse.csr_matrix`` instead of arrays.
    client : distributed.Client or None, default=None
        The cluster's client; None: the current one.

    Returns
    -------
    dictionary : ndarray of shape (n_components, n_features)
        The learned atoms, one unit-length atom per row.
    codes : dask.array.Array of shape (n_samples, n_components)
        The codes of the prepared samples, held on the workers; blocks of
        one piece of a batch each.

    Examples
    --------
    >>> import dask.array as da
    >>> import numpy as np
    >>> import kova, kova.dask
    >>> from distributed import Client, LocalCluster
    >>> cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
    ...                        dashboard_address=None)
    >>> client = Client(cluster)
    >>> X = np.random.default_rng(0).standard_normal((400, 16))
    >>> D, codes = kova.dask.train(da.from_array(X, chunks=(150, 16)), 8, batch_size=50,
    ...                            seed=1, epochs=2)
    >>> D1, codes1 = kova.train(X, 8, batch_size=50, seed=1, epochs=2)
    >>> bool(np.array_equal(D, D1)) and bool(np.array_equal(codes.compute(), codes1))
    True
    >>> client.close(); cluster.close()
    """
    from distributed import default_client

    client = client if client is not None else default_client()
    _check_samples(X)
    N, M = X.shape
    K = check.integer(n_components, "n_components", 1)
    B = min(check.integer(batch_size, "batch_size", 1), max(N, 1))
    E = check.integer(epochs, "epochs", 1)
    seed = check.seed(seed)
    settings: dict[str, Any] = dict(alpha=check.non_negative(alpha, "alpha"),
                                    passes=check.integer(passes, "passes", 1),
                                    non_negative=bool(non_negative), seed=seed)
    threads = check.threads(n_jobs)
    check.count(N, "the number of samples (rows of X)", 1)
    # Prepared once, where X's blocks are, then cut into the batches' pieces.
    prepared = client.persist(X.rechunk({1: -1}).map_blocks(
        _prepare, centre=bool(centre), scale=bool(scale), dtype=np.float64))
    dictionary = _initial_atoms(prepared, init, K, M, seed)

    workers = sorted(client.scheduler_info()["workers"])
    pieces = [_pieces(start, min(B, N - start), len(workers)) for start in range(0, N, B)]
    samples = [[client.compute(prepared[lo:hi], workers=[workers[w]])
                for w, (lo, hi) in enumerate(batch)] for batch in pieces]
    codes: list[list[Any]] = [[None] * len(batch) for batch in pieces]
    rates, squares = np.zeros(K), np.zeros(K)
    for epoch in range(E):
        for b, batch in enumerate(pieces):
            if b == 0:
                rates[:], squares[:] = squares, 0.0
            codes[b], payloads = _code_batch(client, workers, batch, samples[b], codes[b],
                                             dictionary.copy(), settings, epoch)
            _update(dictionary, rates, squares, client.gather(payloads), settings, threads)
    blocks = [da.from_delayed(dask.delayed(_codes_block)(codes[b][w], K, bool(sparse)),
                              shape=(hi - lo, K), dtype=np.float64,
                              meta=_sparse_meta(K) if sparse else np.empty((0, K)))
              for b, batch in enumerate(pieces) for w, (lo, hi) in enumerate(batch)]
    return dictionary, da.concatenate(blocks)


def _prepare(block: np.ndarray, centre: bool, scale: bool) -> np.ndarray:
    from ._api import normalize

    return normalize(block, centre=centre, scale=scale)


def _initial_atoms(prepared: da.Array, init: Optional[ArrayLike], K: int, M: int,
                   seed: int) -> np.ndarray:
    """The initial dictionary of kova.train, scaled to unit length."""
    from ._api import initial_dictionary, normalize

    kind, given = initial_dictionary(init, K, M)
    if kind not in ("samples", "given"):
        raise ValueError(f"kova.dask.train starts from samples drawn at random (init=None) or "
                         f"given atoms, not init={init!r}")
    if given is None:
        given = _rows(prepared, _kova.patch_indices(K, prepared.shape[0], seed))
    return np.ascontiguousarray(normalize(given, centre=False, scale=True))


def _rows(X: da.Array, drawn: np.ndarray) -> np.ndarray:
    """The rows `drawn` of X (any order, repeats allowed), each fetched from
    its block: one small task a block."""
    starts = np.cumsum((0,) + X.chunks[0])
    blocks = np.searchsorted(starts, drawn, side="right") - 1
    wanted = {int(b): np.unique(drawn[blocks == b] - starts[b]) for b in np.unique(blocks)}
    parts = dask.compute(*[X.blocks[b][rows] for b, rows in wanted.items()])
    found = {b: part for b, part in zip(wanted, parts)}
    return np.ascontiguousarray(np.stack([
        found[int(b)][np.searchsorted(wanted[int(b)], row - starts[b])]
        for row, b in zip(drawn, blocks)]), dtype=np.float64)


def _pieces(start: int, size: int, count: int) -> list[tuple[int, int]]:
    """A batch of `size` samples from `start` split into `count` pieces at
    most, none empty."""
    count = max(1, min(count, size))
    cuts = [start + size * p // count for p in range(count + 1)]
    return list(zip(cuts[:-1], cuts[1:]))


def _code_batch(client: Any, workers: list[str], batch: list[tuple[int, int]], samples: list[Any],
                codes: list[Any], dictionary: np.ndarray, settings: dict[str, Any],
                epoch: int) -> tuple[list[Any], list[Any]]:
    """One round: every piece of the batch coded on its worker, sent as one
    graph (a submit per task would cost more than the coding of small
    pieces). Returns the futures of the pieces' new codes, which stay on the
    workers, and of what the update needs."""
    atoms = dask.delayed(dictionary, pure=True)
    kept, sent = [], []
    for w, (lo, hi) in enumerate(batch):
        with dask.annotate(workers=[workers[w]], allow_other_workers=False):
            coded = dask.delayed(_code_piece, pure=False)(samples[w], codes[w], atoms, settings,
                                                          epoch, lo)
            kept.append(coded[0])
            sent.append(coded[1])
    futures = client.compute(kept + sent, optimize_graph=False)
    return futures[:len(batch)], futures[len(batch):]


def _code_piece(samples: np.ndarray, codes: Optional[tuple[np.ndarray, ...]],
                dictionary: np.ndarray, settings: dict[str, Any], epoch: int,
                start: int) -> tuple[tuple[np.ndarray, ...], tuple[np.ndarray, ...]]:
    """A piece coded on its worker: its new codes (kept there) and what the
    update needs (sent back)."""
    if codes is None:
        codes = (np.zeros(len(samples) + 1, np.int64), np.empty(0, np.int32), np.empty(0))
    indptr, indices, values, residuals = _kova.code_batch(
        samples, dictionary, indptr=codes[0], indices=codes[1], values=codes[2],
        alpha=settings["alpha"], passes=settings["passes"],
        non_negative=settings["non_negative"], seed=settings["seed"], epoch=epoch, start=start,
        threads=_worker_share(check.available_cores()))
    return (indptr, indices, values), (indptr, indices, values, residuals)


def _update(dictionary: np.ndarray, rates: np.ndarray, squares: np.ndarray,
            payloads: list[tuple[np.ndarray, ...]], settings: dict[str, Any],
            threads: int) -> None:
    """The batch's update from its pieces' codings, in sample order."""
    offsets = np.cumsum([0] + [len(p[1]) for p in payloads[:-1]])
    indptr = np.concatenate([[0]] + [p[0][1:] + at for p, at in zip(payloads, offsets)])
    _kova.update_batch(dictionary, rates, squares, indptr.astype(np.int64),
                       np.concatenate([p[1] for p in payloads]).astype(np.int32),
                       np.concatenate([p[2] for p in payloads]),
                       np.ascontiguousarray(np.vstack([p[3] for p in payloads])),
                       non_negative=settings["non_negative"], threads=threads)


def _codes_block(codes: tuple[np.ndarray, ...], K: int, sparse: bool) -> Any:
    import scipy.sparse

    indptr, indices, values = codes
    block = scipy.sparse.csr_matrix((values, indices, indptr), shape=(len(indptr) - 1, K))
    return block if sparse else block.toarray()
