"""Checks of the arguments of kova's functions, the estimator and Dask: each
turns a caller's value into what the extension takes, or raises ValueError
(TypeError for a value of the wrong kind) naming the argument."""
from __future__ import annotations

import numbers
import operator
import os
import secrets
from typing import Any, Optional

import numpy as np
from numpy.typing import NDArray

INT_MAX = 2**31 - 1
SEED_MAX = 2**32 - 1
# Every integer up to 2**53 in magnitude has an exact float64.
EXACT_INTEGER = 2**53

Matrix = NDArray[np.float64]


def shape_text(shape: tuple[int, ...]) -> str:
    return "(" + ", ".join(map(str, shape)) + ("," if len(shape) == 1 else "") + ")"


def require_exact_conversion(a: np.ndarray, name: str) -> None:
    """Refuses arrays whose values have no exact float64: floats wider than
    64 bits, integers beyond 2**53, and everything that is not a number."""
    kind, size = a.dtype.kind, a.dtype.itemsize
    if kind == "b" or (kind == "f" and size <= 8) or (kind in "iu" and size < 8):
        return
    if kind in "iu":
        if a.size == 0 or (a.max() <= EXACT_INTEGER and a.min() >= -EXACT_INTEGER):
            return
        raise ValueError(f"{name} holds an integer beyond 2**53 in magnitude, which float64 "
                         "cannot hold exactly")
    raise ValueError(f"{name} must hold floats (at most 64 bits) or integers, got dtype "
                     f"{a.dtype}")


def require_finite(m: np.ndarray, name: str) -> None:
    # min and max carry a NaN through and show an infinity, without the
    # temporary array of np.isfinite.
    if m.size and not (np.isfinite(m.min()) and np.isfinite(m.max())):
        raise ValueError(f"{name} holds a value that is not finite (NaN or inf)")


def matrix(value: Any, name: str, row: str = "sample") -> Matrix:
    """`value` (an array of any layout, or nested lists) as a C-contiguous
    2-D float64 array of finite values: the caller's array itself when it
    already is one, else an exact converted copy."""
    try:
        a = np.asarray(value)
    except ValueError:  # ragged nested lists
        raise ValueError(f"{name} must be a 2-D array of numbers, one {row} per row") from None
    if a.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, one {row} per row; got shape "
                         f"{shape_text(a.shape)}")
    require_exact_conversion(a, name)
    m = np.ascontiguousarray(a, dtype=np.float64)
    require_finite(m, name)
    return m


def count(size: int, what: str, low: int) -> int:
    """A count of the library (a C int) from an array dimension."""
    if not low <= size <= INT_MAX:
        raise ValueError(f"{what} must be between {low} and {INT_MAX}, got {size}")
    return size


def samples(X: Any, minimum: int) -> Matrix:
    """The samples X, one per row: at least `minimum` of them."""
    m = matrix(X, "X")
    count(m.shape[0], "the number of samples (rows of X)", minimum)
    count(m.shape[1], "the sample length (columns of X)", 1)
    return m


def dictionary(value: Any, name: str, length: int) -> Matrix:
    """A dictionary of at least one atom of `length` values, one per row."""
    d = matrix(value, name, "atom")
    count(d.shape[0], f"the number of atoms (rows of {name})", 1)
    if d.shape[1] != length:
        raise ValueError(f"{name} has atoms of length {d.shape[1]} but the samples have length "
                         f"{length}")
    return d


def integer(value: Any, name: str, low: int, high: int = INT_MAX) -> int:
    """An integer from `low` to `high`; TypeError for a value that is not an
    integer (a float included)."""
    try:
        v = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None
    if not low <= v <= high:
        raise ValueError(f"{name} must be an integer between {low} and {high}, got {v}")
    return v


def non_negative(value: Any, name: str) -> float:
    """A finite real number of at least 0."""
    if not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    v = float(value)
    if not (np.isfinite(v) and v >= 0):
        raise ValueError(f"{name} must be finite and at least 0, got {v!r}")
    return v


def seed(value: Any) -> int:
    """A seed of 0 to 2**32 - 1; None draws a fresh one from the system's
    random source."""
    if value is None:
        return secrets.randbits(32)
    return integer(value, "seed", 0, SEED_MAX)


def available_cores() -> int:
    """The processor cores this process may run on (at least 1)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def threads(n_jobs: Any, cores: Optional[int] = None) -> int:
    """The thread count of `n_jobs` as scikit-learn means it: a count, or
    None or -1 for every core (`cores`, by default those this process may
    use), -2 for all but one and so on, at least one; 0 is refused."""
    if n_jobs is None:
        n_jobs = -1
    n = integer(n_jobs, "n_jobs", -INT_MAX, INT_MAX)
    if n == 0:
        raise ValueError("n_jobs must be a number of threads (1, 2, ...) or negative (-1: every "
                         "core, -2: all but one, ...); got 0")
    if n > 0:
        return n
    available = available_cores() if cores is None else cores
    return max(1, available + 1 + n)


def callback(value: Any) -> Any:
    if value is not None and not callable(value):
        raise TypeError("callback must be callable or None")
    return value


def accumulator(value: Any, n_components: int) -> Optional[Matrix]:
    """The caller's accumulator, updated in place: a writable C-contiguous
    float64 array of n_components finite values of at least 0, or None."""
    if value is None:
        return None
    wanted = (f"accumulator must be a writable contiguous array of float64 of shape "
              f"({n_components},)")
    if not isinstance(value, np.ndarray):
        raise ValueError(wanted)
    if (value.dtype != np.float64 or value.shape != (n_components,)
            or not value.flags.c_contiguous or not value.flags.writeable):
        raise ValueError(f"{wanted}, got dtype {value.dtype} and shape "
                         f"{shape_text(value.shape)}")
    if not (np.isfinite(value).all() and (value >= 0).all()):
        raise ValueError("accumulator holds a value that is negative or not finite")
    return value


def statistics(value: Any, n_components: int, n_features: int) -> Optional[dict[str, Any]]:
    """The caller's statistics of the statistics update, replaced at the
    call's end: a dict, empty or as an earlier call left it ('A' and 'B',
    float64 arrays of shape (n_components, n_components) and (n_components,
    n_features) of finite values, and 'batches', an integer of at least 1),
    or None."""
    if value is None:
        return None
    if not isinstance(value, dict):
        raise TypeError(f"statistics must be a dict or None, got {type(value).__name__}")
    if not value:
        return value
    if set(value) != {"A", "B", "batches"}:
        raise ValueError(f"statistics must be empty or hold 'A', 'B' and 'batches' as an earlier "
                         f"call of train left them, got the keys {sorted(map(str, value))}")
    for key, shape in (("A", (n_components, n_components)), ("B", (n_components, n_features))):
        a = value[key]
        if not isinstance(a, np.ndarray) or a.dtype != np.float64 or a.shape != shape:
            got = (f", got dtype {a.dtype} and shape {shape_text(a.shape)}"
                   if isinstance(a, np.ndarray) else "")
            raise ValueError(f"statistics['{key}'] must be a float64 array of shape "
                             f"{shape_text(shape)}{got}")
        require_finite(a, f"statistics['{key}']")
    integer(value["batches"], "statistics['batches']", 1, 2**63 - 1)
    return value
