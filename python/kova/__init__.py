"""kova: online sparse coding, exact to the last bit.

Arrays are NumPy arrays (or nested lists) of numbers with one sample per row
(the scikit-learn convention), converted to float64 exactly. ``train`` learns
a dictionary and codes, ``encode`` codes new samples against a fixed
dictionary, ``objective`` gives the mean lasso objective and ``normalize``
the samples as training sees them.
``DictionaryLearner`` is a scikit-learn estimator over them (it needs
scikit-learn) and ``kova.dask.encode`` encodes a Dask array on a cluster (it
needs Dask).
"""
from ._kova import encode, normalize, objective, train

__all__ = ["DictionaryLearner", "encode", "normalize", "objective", "train"]


def __getattr__(name):
    # The estimator is imported on first use, so that kova works without
    # scikit-learn.
    if name == "DictionaryLearner":
        from .learner import DictionaryLearner

        return DictionaryLearner
    raise AttributeError(f"module 'kova' has no attribute {name!r}")
