"""kova.dask.encode on a LocalCluster of worker processes against one
kova.encode on the same cores, the two alternating, medians of the wall
times; the codes are checked to be identical.

The samples are an .npy file of patches, one per row (bench/big_data cuts
them with `kova patches`); each worker reads its blocks from the file
itself, as the workers of a cluster read a corpus from shared storage, so
only the dictionary and the codes travel. Run by hand with the package
installed:

    env/bin/python bench/dask_encode.py samples.npy [--atoms 256]
        [--workers 4] [--threads 16] [--chunks 4] [--repeats 5] [--sparse]
"""
import argparse
import statistics
import time

import dask
import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

import kova
import kova.dask


def file_blocks(path, chunks):
    """The rows of the .npy file `path` as a Dask array of `chunks` blocks,
    each read by the worker that codes it."""
    rows, length = np.load(path, mmap_mode="r").shape
    bounds = np.linspace(0, rows, chunks + 1).astype(int)
    read = dask.delayed(lambda a, b: np.array(np.load(path, mmap_mode="r")[a:b]), pure=True)
    return da.concatenate([da.from_delayed(read(a, b), (b - a, length), np.float64)
                           for a, b in zip(bounds, bounds[1:])])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("samples")
    parser.add_argument("--atoms", type=int, default=256)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=16, help="cores in all")
    parser.add_argument("--chunks", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sparse", action="store_true")
    args = parser.parse_args()

    X = np.load(args.samples)
    rows = np.random.default_rng(0).choice(len(X), min(len(X), 20000), replace=False)
    D = kova.train(X[np.sort(rows)], args.atoms, seed=1, epochs=1)[0]
    sparse = dict(sparse=True) if args.sparse else {}
    print(f"kova {getattr(kova, '__version__', '?')}: {X.shape[0]} samples of {X.shape[1]}, "
          f"{args.atoms} atoms; {args.workers} worker processes x "
          f"{args.threads // args.workers} threads, {args.chunks} blocks"
          + (", sparse" if args.sparse else ""))
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads // args.workers,
                      processes=True, dashboard_address=None) as cluster, Client(cluster):
        corpus = file_blocks(args.samples, args.chunks)
        one, cluster_times = [], []
        for _ in range(args.repeats):
            start = time.perf_counter()
            whole = kova.encode(X, D, seed=1, **sparse)
            one.append(time.perf_counter() - start)
            start = time.perf_counter()
            codes = kova.dask.encode(corpus, D, seed=1, **sparse).compute()
            cluster_times.append(time.perf_counter() - start)
            same = (codes != whole).nnz == 0 if args.sparse else np.array_equal(codes, whole)
            assert same, "the cluster's codes differ"
    print(f"kova.encode on {args.threads} threads: median {statistics.median(one):.2f} s "
          f"(min {min(one):.2f}, max {max(one):.2f})")
    print(f"kova.dask.encode:          median {statistics.median(cluster_times):.2f} s "
          f"(min {min(cluster_times):.2f}, max {max(cluster_times):.2f}); identical codes")


if __name__ == "__main__":
    main()
