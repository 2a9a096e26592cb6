"""kova: online sparse coding, exact to the last bit.

Arrays are NumPy arrays (or nested lists) of numbers with one sample per row
(the scikit-learn convention), converted to float64 exactly. :func:`train`
learns a dictionary and codes, :func:`encode` codes new samples against a
fixed dictionary, :func:`objective` gives the mean objective and
:func:`normalize` the samples as training sees them.
:class:`DictionaryLearner` is a scikit-learn estimator over them (it needs
scikit-learn) and :func:`kova.dask.encode` encodes a Dask array on a
cluster (it needs Dask).
"""
from typing import TYPE_CHECKING, Any

from ._api import encode, normalize, objective, train
from ._kova import __version__

if TYPE_CHECKING:  # for type checkers; at run time imported on first use
    from .learner import DictionaryLearner

__all__ = ["DictionaryLearner", "__version__", "encode", "normalize", "objective", "train"]


def __getattr__(name: str) -> Any:
    # The estimator is imported on first use, so that kova works without
    # scikit-learn.
    if name == "DictionaryLearner":
        from .learner import DictionaryLearner

        return DictionaryLearner
    raise AttributeError(f"module 'kova' has no attribute {name!r}")
