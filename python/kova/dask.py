"""Encoding a Dask array of samples block by block on the workers, and
training on a cluster in batches; :class:`DictionaryLearner`, the
scikit-learn estimator over both (it needs scikit-learn)."""
from __future__ import annotations

import contextlib
from typing import Any, Iterator, Optional, Union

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


# The default threads of kova.dask.train's update (its n_jobs).
_UPDATE_THREADS = 2


def __getattr__(name: str) -> Any:
    # The estimator is imported on first use, so that kova.dask works
    # without scikit-learn.
    if name == "DictionaryLearner":
        from ._dask_learner import DictionaryLearner

        return DictionaryLearner
    raise AttributeError(f"module 'kova.dask' has no attribute {name!r}")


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
          centre: bool = True, scale: bool = True, init: Union[None, str, ArrayLike] = None,
          n_jobs: Optional[int] = _UPDATE_THREADS, sparse: bool = False,
          epoch_objectives: Optional[list[float]] = None,
          client: Any = None) -> tuple[np.ndarray, da.Array]:
    """Learn a dictionary from a Dask array on a cluster, in batches.

    The run of :func:`kova.train` with ``batch_size``, the same bits for any
    number of workers and any chunking of X: each batch's samples are coded
    on the workers, warm from codes that stay where the samples are, and
    only what the update needs (each sample's code and residual) comes back
    to this process, which applies the batch's update and sends the new
    dictionary out with the next batch.

    At the start, every batch is cut into a few pieces per worker, dealt
    round the workers in turn, and each worker's pieces (prepared, as
    :func:`kova.normalize` prepares them) are put on it once, into one
    long-lived object (a Dask actor) that also keeps their codes: the
    samples move between workers this once, so that every worker codes a
    share of every batch. A round then calls every worker directly, without
    a graph, and this process updates the dictionary from each piece as it
    comes back, in sample order, while the later pieces are still coded.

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
        samples per worker or more keep the workers busy between rounds.
    seed : int or None, default=None
        0 to 2**32 - 1; None draws one here.
    alpha, epochs, passes, non_negative, centre, scale
        As for :func:`kova.train`.
    init : None, 'nonzero', 'random' or array_like of shape (n_components, n_features), \
default=None
        As for :func:`kova.train`: None draws n_components samples, 'nonzero'
        draws them among the samples that are not zero once prepared (both
        fetched from the workers that hold them), 'random' draws the entries.
    n_jobs : int or None, default=2
        Threads of the update in this process (None: every core). The update
        of a piece runs while the workers code the next ones and must keep
        up with them: two threads did on one machine beside 8 worker
        threads, where one fell behind. The workers code on all their
        threads. The bits are the same for every count.
    sparse : bool, default=False
        Codes in blocks of ``scipy.sparse.csr_matrix`` instead of arrays.
    epoch_objectives : list or None, default=None
        A list that receives each epoch's mean objective over its codings,
        as :func:`kova.train` gives it (the same bits).
    client : distributed.Client or None, default=None
        The cluster's client; None: the current one. The rounds' calls go
        straight to the workers' addresses, which this process must be able
        to reach, unless the client was made with
        ``direct_to_workers=False`` (then through the scheduler, slower).

    Returns
    -------
    dictionary : ndarray of shape (n_components, n_features)
        The learned atoms, one unit-length atom per row.
    codes : dask.array.Array of shape (n_samples, n_components)
        The codes of the prepared samples, held on the workers; one block
        a batch (of ``batch_size`` rows, the last one shorter).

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
    from distributed import default_client, wait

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
    rows = X.rechunk({1: -1})
    preparation = dict(centre=bool(centre), scale=bool(scale))
    dictionary = _initial_atoms(rows, init, K, M, seed, preparation)
    workers = sorted(client.scheduler_info()["workers"])
    layout = _Layout(N, B, len(workers))
    coders = _start_coders(client, rows, layout, workers, settings, preparation)
    try:
        wait(list(coders.values()))
        handles = {w: coder.result() for w, coder in coders.items()}
        with _straight_to_workers(client):
            for epoch, objective in enumerate(_epochs(dictionary, handles, layout, E, settings,
                                                      threads)):
                if epoch_objectives is not None:
                    epoch_objectives.append(objective / N)
        return dictionary, _codes_array(client, coders, layout, workers, K, bool(sparse))
    except BaseException:
        # Ctrl-C or a failure: the actors and the samples they hold are let
        # go now, not whenever the traceback that refers to them is (and a
        # cluster that cannot be reached hides nothing of the first error).
        with contextlib.suppress(Exception):
            client.cancel(list(coders.values()))
        raise


def _epochs(dictionary: np.ndarray, handles: dict[int, Any], layout: "_Layout", epochs: int,
            settings: dict[str, Any], threads: int) -> Iterator[float]:
    """The epochs of the run, the dictionary updated in place; each gives
    the sum of its codings' objectives."""
    K = dictionary.shape[0]
    rates, squares = np.zeros(K), np.zeros(K)
    for epoch in range(epochs):
        rates[:], squares[:] = squares, 0.0
        objective = 0.0
        for batch in layout.batches:
            # A copy: the calls send it while the update moves the atoms.
            frozen = dictionary.copy()
            calls = [handles[w].code(local, epoch, frozen) for w, local, _ in batch]
            for call in calls:
                coded = call.result()
                _update(dictionary, rates, squares, coded[:4], settings, threads)
                # Summed in sample order, one term after the other.
                objective = float(np.cumsum(np.concatenate([[objective], coded[4]]))[-1])
        yield objective


@contextlib.contextmanager
def _straight_to_workers(client: Any) -> Iterator[None]:
    """The calls of the rounds sent to the workers themselves rather than
    through the scheduler (which doubles their way), unless the client was
    made with direct_to_workers=False."""
    chosen = client.direct_to_workers
    if chosen is None:
        client.direct_to_workers = True
    try:
        yield
    finally:
        client.direct_to_workers = chosen


class _Layout:
    """Where every sample goes: batches of B consecutive samples, each cut
    into waves of one piece a worker, dealt to the workers in turn, so that
    every worker codes a share of every batch. The waves shrink, each to
    `shrink` of the one before: this process updates the dictionary from a
    wave while the workers code the next, and the last, which it updates
    while the workers wait, is short. The update of a wave must end before
    the next wave has been coded, or the updates fall behind and the round
    ends only when they are all done: the shrink is above the update's time
    to the cluster's coding time (a sample's update takes 0.6 to 1.2 us on
    two threads, its coding on 8 worker threads 1.7 to 2.5 us, at K 256 and
    M 64 on one machine), and enough waves keep the last one short."""

    waves, shrink = 5, 0.7

    def __init__(self, N: int, B: int, W: int) -> None:
        # batches[b]: (worker, its piece number, (first, end)) in sample order
        self.batches: list[list[tuple[int, int, tuple[int, int]]]] = []
        self.held: list[list[tuple[int, int]]] = [[] for _ in range(W)]
        weights = np.cumsum([self.shrink ** wave for wave in range(self.waves)])
        for start in range(0, N, B):
            size = min(B, N - start)
            ends = [start] + [start + int(size * w / weights[-1]) for w in weights[:-1]] + [
                start + size]
            batch = []
            for lo, hi in zip(ends[:-1], ends[1:]):
                for w in range(W):
                    piece = (lo + (hi - lo) * w // W, lo + (hi - lo) * (w + 1) // W)
                    if piece[0] < piece[1]:
                        batch.append((w, len(self.held[w]), piece))
                        self.held[w].append(piece)
            self.batches.append(batch)


def _start_coders(client: Any, rows: da.Array, layout: _Layout, workers: list[str],
                  settings: dict[str, Any], preparation: dict[str, bool]) -> dict[int, Any]:
    """One coder a worker (that has pieces), holding that worker's pieces of every batch:
    each block of X sends each worker its rows in one array, prepared where
    the block is (one graph, so that every block is made once)."""
    starts = np.cumsum((0,) + rows.chunks[0])
    blocks = rows.to_delayed().ravel()
    parts, owners = [], []
    for w, pieces in enumerate(layout.held):
        for b, block in enumerate(blocks):
            first, end = int(starts[b]), int(starts[b + 1])
            taken = [(max(lo, first) - first, min(hi, end) - first)
                     for lo, hi in pieces if lo < end and hi > first]
            if taken:
                parts.append(dask.delayed(_take_rows, pure=True)(block, taken, preparation))
                owners.append(w)
    futures = client.compute(parts)
    return {w: client.submit(_Coder, [f for f, o in zip(futures, owners) if o == w],
                             layout.held[w], settings, actor=True, workers=[workers[w]],
                             allow_other_workers=False)
            for w in range(len(workers)) if layout.held[w]}


def _take_rows(block: np.ndarray, taken: list[tuple[int, int]],
               preparation: dict[str, bool]) -> np.ndarray:
    """The rows `taken` (ranges) of a block, prepared, in one array."""
    return _prepare(np.concatenate([block[lo:hi] for lo, hi in taken]), **preparation)


class _Coder:
    """A worker's pieces of every batch, prepared, and their codes, which
    stay here between rounds."""

    def __init__(self, parts: list[np.ndarray], pieces: list[tuple[int, int]],
                 settings: dict[str, Any]) -> None:
        self.samples = _cut(parts, [hi - lo for lo, hi in pieces])
        self.starts = [lo for lo, _ in pieces]
        self.settings = settings
        self.codes: list[tuple[np.ndarray, ...]] = [
            (np.zeros(len(piece) + 1, np.int64), np.empty(0, np.int32), np.empty(0))
            for piece in self.samples]

    def code(self, piece: int, epoch: int, dictionary: np.ndarray) -> tuple[np.ndarray, ...]:
        """Piece `piece` coded in `epoch` against `dictionary`: its new codes
        kept, and what the update needs returned (offsets, coordinates,
        values, residuals), with each sample's objective."""
        indptr, indices, values = self.codes[piece]
        coded = _kova.code_batch(
            self.samples[piece], dictionary, indptr=indptr, indices=indices, values=values,
            alpha=self.settings["alpha"], passes=self.settings["passes"],
            non_negative=self.settings["non_negative"], seed=self.settings["seed"], epoch=epoch,
            start=self.starts[piece], threads=_worker_share(check.available_cores()))
        self.codes[piece] = coded[:3]
        return coded

    def hand_over(self) -> list[tuple[np.ndarray, ...]]:
        """The codes of every piece, the samples let go."""
        self.samples = []
        return self.codes


def _cut(parts: list[np.ndarray], lengths: list[int]) -> list[np.ndarray]:
    """The rows of `parts`, laid end to end, cut into runs of `lengths`:
    views of the parts, so that the samples are not held twice, and copies
    only of the few runs that span two parts."""
    runs, part, offset = [], 0, 0
    for length in lengths:
        taken = []
        while length > 0:
            rows = parts[part][offset:offset + length]
            taken.append(rows)
            offset, length = offset + len(rows), length - len(rows)
            if offset == len(parts[part]):
                part, offset = part + 1, 0
        runs.append(taken[0] if len(taken) == 1 else np.concatenate(taken))
    return runs


def _held_codes(coder: Any) -> list[tuple[np.ndarray, ...]]:
    """A coder's codes, taken over by its worker as ordinary data."""
    return coder.hand_over().result()


def _codes_array(client: Any, coders: dict[int, Any], layout: _Layout, workers: list[str], K: int,
                 sparse: bool) -> da.Array:
    """The codes as a Dask array of one block a batch, held on the workers
    (the coders let go): each worker's pieces of a batch are taken from its
    codes where they were coded, and joined in sample order by the block."""
    from distributed import wait

    held = {w: client.submit(_held_codes, coder, workers=[workers[w]], allow_other_workers=False,
                             pure=False) for w, coder in coders.items()}
    wait(list(held.values()))
    meta = _sparse_meta(K) if sparse else np.empty((0, K))
    blocks = []
    for batch in layout.batches:
        owners = sorted({w for w, _, _ in batch})
        parts = [client.submit(_pieces_of, held[w], [local for v, local, _ in batch if v == w],
                               workers=[workers[w]], allow_other_workers=False, pure=False)
                 for w in owners]
        order = [owners.index(w) for w, _, _ in batch]
        size = sum(hi - lo for _, _, (lo, hi) in batch)
        blocks.append(da.from_delayed(dask.delayed(_join_pieces)(parts, order, K, sparse),
                                      shape=(size, K), dtype=np.float64, meta=meta))
    return da.concatenate(blocks)


def _prepare(block: np.ndarray, centre: bool, scale: bool) -> np.ndarray:
    from ._api import normalize

    return normalize(block, centre=centre, scale=scale)


def _initial_atoms(rows: da.Array, init: Union[None, str, ArrayLike], K: int, M: int, seed: int,
                   preparation: dict[str, bool]) -> np.ndarray:
    """The initial dictionary of kova.train, scaled to unit length."""
    from ._api import initial_dictionary, normalize

    kind, given = initial_dictionary(init, K, M)
    if kind == "random":
        atoms = _kova.random_dictionary(K, M, seed)
    elif given is not None:
        atoms = given
    else:
        drawn = (_nonzero_draws(rows, K, seed, preparation) if kind == "nonzero"
                 else _kova.patch_indices(K, rows.shape[0], seed))
        atoms = _prepare(_rows(rows, drawn), **preparation)
    return np.ascontiguousarray(normalize(atoms, centre=False, scale=True))


def _nonzero_draws(rows: da.Array, K: int, seed: int, preparation: dict[str, bool]) -> np.ndarray:
    """The rows that init='nonzero' copies: draw d takes the (d mod n)-th of
    the n samples that are not zero once prepared, in row order."""
    nonzero = np.flatnonzero(rows.map_blocks(_nonzero_rows, preparation, drop_axis=1,
                                             dtype=bool).compute())
    if len(nonzero) == 0:
        raise ValueError(f"cannot draw nonzero initial atoms: all {rows.shape[0]} samples are "
                         f"zero after preparation (constant samples are zero once centred)")
    return nonzero[_kova.patch_indices(K, check.count(len(nonzero), "nonzero samples", 1), seed)]


def _nonzero_rows(block: np.ndarray, preparation: dict[str, bool]) -> np.ndarray:
    return np.asarray((_prepare(block, **preparation) != 0).any(axis=1))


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


def _update(dictionary: np.ndarray, rates: np.ndarray, squares: np.ndarray,
            coded: tuple[np.ndarray, ...], settings: dict[str, Any], threads: int) -> None:
    """The updates of one piece's samples, in sample order, in place."""
    indptr, indices, values, residuals = coded
    _kova.update_batch(dictionary, rates, squares, indptr, indices, values, residuals,
                       non_negative=settings["non_negative"], threads=threads)


def _pieces_of(held: list[tuple[np.ndarray, ...]],
               pieces: list[int]) -> list[tuple[np.ndarray, ...]]:
    return [held[piece] for piece in pieces]


def _join_pieces(parts: list[list[tuple[np.ndarray, ...]]], order: list[int], K: int,
                 sparse: bool) -> Any:
    """A batch's codes: its pieces, each the next of part `order[p]`, one
    under the other."""
    import scipy.sparse

    remaining = [iter(part) for part in parts]
    pieces = [scipy.sparse.csr_matrix((values, indices, indptr), shape=(len(indptr) - 1, K))
              for indptr, indices, values in (next(remaining[p]) for p in order)]
    block = scipy.sparse.vstack(pieces, format="csr")
    return block if sparse else block.toarray()
