"""Sample files as Dask arrays for the Dask benchmarks (bench/dask_*.py)."""
import dask
import dask.array as da
import numpy as np


def file_blocks(path, chunks):
    """The rows of the .npy file `path` as a Dask array of `chunks` blocks,
    each read by the worker that holds it."""
    rows, length = np.load(path, mmap_mode="r").shape
    bounds = np.linspace(0, rows, chunks + 1).astype(int)
    read = dask.delayed(lambda a, b: np.array(np.load(path, mmap_mode="r")[a:b]), pure=True)
    return da.concatenate([da.from_delayed(read(a, b), (b - a, length), np.float64)
                           for a, b in zip(bounds, bounds[1:])])
