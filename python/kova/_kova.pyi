# The extension kova._kova: training, encoding, the objective and the
# preparation on arrays that kova._api has checked (C-contiguous float64,
# finite, of matching shapes; settings in range).
from typing import Any, Callable, Optional, Union

import numpy as np
from numpy.typing import NDArray

__version__: str

def train(X: NDArray[np.float64], n_atoms: int, lam: float = ..., epochs: int = ...,
          passes: int = ..., seed: Optional[int] = ..., non_negative: bool = ...,
          centre: bool = ..., init: Union[None, str, NDArray[np.float64]] = ..., *,
          scale: bool = ..., accumulator: Optional[NDArray[np.float64]] = ...,
          callback: Optional[Callable[[int, float], Any]] = ..., verbose: bool = ...,
          sparse_codes: bool = ...) -> tuple[NDArray[np.float64], Any]: ...
def encode(X: NDArray[np.float64], dictionary: NDArray[np.float64], lam: float = ...,
           tol: float = ..., max_codings: int = ..., passes: int = ..., non_negative: bool = ...,
           centre: bool = ..., seed: Optional[int] = ..., start: int = ..., *,
           scale: bool = ..., sparse: bool = ..., n_threads: Optional[int] = ...) -> Any: ...
def objective(X: NDArray[np.float64], dictionary: NDArray[np.float64],
              codes: NDArray[np.float64], lam: float = ...) -> float: ...
def normalize(X: NDArray[np.float64], centre: bool = ..., *,
              scale: bool = ...) -> NDArray[np.float64]: ...
