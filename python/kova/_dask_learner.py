"""kova.dask.DictionaryLearner: the scikit-learn estimator, learning from
and coding Dask arrays on a cluster."""
from __future__ import annotations

from typing import Any, Union

import dask.array as da
import numpy as np
from numpy.typing import ArrayLike
from sklearn.utils.validation import check_is_fitted

from . import learner
from .dask import _UPDATE_THREADS, _check_samples, encode, train


class DictionaryLearner(learner.DictionaryLearner):
    """:class:`kova.DictionaryLearner` on a Dask cluster.

    :meth:`fit` learns from a Dask array on the cluster with
    :func:`kova.dask.train`, and :meth:`transform` codes a Dask array there
    with :func:`kova.dask.encode`, lazily; other arrays are taken as
    :class:`kova.DictionaryLearner` takes them. The parameters and
    attributes are those of :class:`kova.DictionaryLearner`, and with an
    int ``random_state`` ``components_``, ``objective_path_`` and the codes
    of :meth:`transform` are those of :class:`kova.DictionaryLearner` on
    the computed array, to the last bit. The cluster is that of the current
    ``distributed.Client``.

    Learning runs in batches of ``batch_size`` samples, one round over the
    cluster each, so give it: batches of thousands of samples per worker
    keep the workers busy (the default 1 makes a round of every sample).
    ``n_jobs`` gives the threads of the update in this process (None: two,
    as :func:`kova.dask.train` takes by default, since the update runs while
    the workers code) and of each block's coding in :meth:`transform` (None:
    the threads of the worker that codes it). ``tol``, ``callback``, ``verbose``,
    ``resample_unused`` and ``update='statistics'`` are not available on the
    cluster (:meth:`fit` refuses them), nor is :meth:`partial_fit`.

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
    >>> learner = kova.dask.DictionaryLearner(8, batch_size=50, max_iter=2, random_state=1)
    >>> codes = learner.fit(da.from_array(X, chunks=(150, 16))).transform(da.from_array(X))
    >>> one = kova.DictionaryLearner(8, batch_size=50, max_iter=2, random_state=1).fit(X)
    >>> bool(np.array_equal(learner.components_, one.components_))
    True
    >>> bool(np.array_equal(codes.compute(), one.transform(X)))
    True
    >>> client.close(); cluster.close()
    """

    def fit(self, X: Union[da.Array, ArrayLike], y: Any = None) -> "DictionaryLearner":
        """Learn the atoms from X on the cluster in ``max_iter`` epochs.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_samples, n_features)
            The samples, one per row; an array in this process's memory
            goes to the cluster first.
        y : None
            Ignored.

        Returns
        -------
        self : DictionaryLearner
            The fitted learner.
        """
        samples = self._samples(X, reset=True)
        self._check_parameters()
        for name, default in (("tol", None), ("callback", None), ("verbose", False),
                              ("resample_unused", False), ("update", "steps")):
            if getattr(self, name) != default:
                raise ValueError(f"{name}={getattr(self, name)!r} is not available on a Dask "
                                 f"cluster; leave it at {default!r}")
        n_components, seed = self._atom_count(samples.shape[1]), self._seed()
        path: list[float] = []
        components, _ = train(samples, n_components, batch_size=self.batch_size, seed=seed,
                              alpha=self.alpha, epochs=self.max_iter, passes=self.passes,
                              non_negative=self._positive(), centre=self.centre,
                              scale=self.scale, init=self._initial_atoms(),
                              n_jobs=_UPDATE_THREADS if self.n_jobs is None else self.n_jobs,
                              epoch_objectives=path)
        self.components_, self.n_components_, self.seed_ = components, n_components, seed
        self.n_iter_, self.n_steps_ = self.max_iter, self.max_iter * samples.shape[0]
        self.objective_path_ = np.array(path)
        self.objective_ = float(path[-1])
        return self

    def partial_fit(self, X: Any, y: Any = None) -> "DictionaryLearner":
        """Not available on a Dask cluster: :meth:`fit` learns all epochs."""
        raise NotImplementedError("kova.dask.DictionaryLearner learns in fit alone; "
                                  "kova.DictionaryLearner has partial_fit")

    def transform(self, X: Union[da.Array, ArrayLike]) -> Any:
        """The codes of X under the learned atoms: for a Dask array a Dask
        array of codes, chunked by rows as X is, computed on the cluster.

        Parameters
        ----------
        X : dask.array.Array or array_like of shape (n_samples, n_features)
            The samples, one per row.

        Returns
        -------
        dask.array.Array or ndarray of shape (n_samples, n_components)
            The codes: float32 for float32 samples, else float64.
        """
        if not isinstance(X, da.Array):
            return super().transform(X)
        check_is_fitted(self)
        samples = self._samples(X, reset=False)
        codes = encode(samples, self.components_, alpha=self._transform_alpha(),
                       tol=self.transform_tol, max_codings=self.transform_max_iter,
                       passes=self.passes, non_negative=self._positive(), centre=self.centre,
                       scale=self.scale, seed=self.seed_, n_jobs=self.n_jobs)
        return codes.astype(np.float32 if samples.dtype == np.float32 else np.float64,
                            copy=False)

    def _samples(self, X: Union[da.Array, ArrayLike], reset: bool) -> da.Array:
        """X as a checked Dask array; n_features_in_ set or compared."""
        if not isinstance(X, da.Array):
            samples = learner.validate_data(self, X, dtype="numeric", reset=reset)
            return da.from_array(samples, chunks=(max(1, -(-len(samples) // 8)), -1))
        _check_samples(X)
        if reset:
            self.n_features_in_ = X.shape[1]
            if hasattr(self, "feature_names_in_"):
                del self.feature_names_in_
        elif X.shape[1] != self.n_features_in_:
            raise ValueError(f"X has {X.shape[1]} features, but {type(self).__name__} is "
                             f"expecting {self.n_features_in_} features as input")
        return X
