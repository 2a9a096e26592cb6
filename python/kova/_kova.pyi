# The extension kova._kova under the Python layer kova._api, which checks
# and converts every argument first: arrays C-contiguous float64 of finite
# values and matching shapes, one vector per row; settings in range.
from typing import Any, Callable, Optional

import numpy as np
from numpy.typing import NDArray

__version__: str

def train(samples: NDArray[np.float64], n_components: int, init_kind: str,
          init: Optional[NDArray[np.float64]], alpha: float, iterations: int, passes: int,
          seed: int, non_negative: bool, centre: bool, scale: bool,
          accumulator: Optional[NDArray[np.float64]],
          callback: Optional[Callable[[int, float], Any]], verbose: bool,
          sparse: bool, resample_unused: bool, tol: float,
          epoch_objectives: Optional[list[float]], batch_size: int, threads: int,
          first_epoch: int, update: str,
          statistics: Optional[dict[str, Any]]) -> tuple[NDArray[np.float64], Any]: ...
def encode(samples: NDArray[np.float64], dictionary: NDArray[np.float64], alpha: float,
           tol: float, max_codings: int, passes: int, non_negative: bool, centre: bool,
           scale: bool, seed: int, start: int, threads: int, sparse: bool) -> Any: ...
def objective(samples: NDArray[np.float64], dictionary: NDArray[np.float64],
              codes: NDArray[np.float64], alpha: float) -> float: ...
def normalize(samples: NDArray[np.float64], centre: bool, scale: bool) -> NDArray[np.float64]: ...
def code_batch(samples: NDArray[np.float64], dictionary: NDArray[np.float64],
               indptr: NDArray[np.int64], indices: NDArray[np.int32],
               values: NDArray[np.float64], alpha: float, passes: int, non_negative: bool,
               seed: int, epoch: int, start: int, threads: int
               ) -> tuple[NDArray[np.int64], NDArray[np.int32], NDArray[np.float64],
                          NDArray[np.float64], NDArray[np.float64]]: ...
def update_batch(dictionary: NDArray[np.float64], rates: NDArray[np.float64],
                 squares: NDArray[np.float64], indptr: NDArray[np.int64],
                 indices: NDArray[np.int32], values: NDArray[np.float64],
                 residuals: NDArray[np.float64], non_negative: bool, threads: int) -> None: ...
def patch_indices(n_components: int, n_samples: int, seed: int) -> NDArray[np.int32]: ...
def random_dictionary(n_components: int, n_features: int, seed: int) -> NDArray[np.float64]: ...
