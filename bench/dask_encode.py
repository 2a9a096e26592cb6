"""kova.dask.encode on a LocalCluster of worker processes against one
kova.encode on the same cores, in turn, medians of the wall times and of
the ratios run by run: the codes kept on the workers (persist, as when the
workers write them out) and gathered into the client (compute); the codes
are checked to be identical.

The samples are an .npy file of patches, one per row (bench/big_data cuts
them with `kova patches`); each worker reads its blocks from the file
itself, as the workers of a cluster read a corpus from shared storage, so
only the dictionary and the codes travel. Run by hand with the package
installed:

    taskset -c 0-3 env/bin/python bench/dask_encode.py samples.npy
        [--atoms 256] [--workers 4] [--threads T] [--chunks 4] [--repeats 5]
        [--sparse]

(taskset pins the client and the workers it starts to the same cores.)
"""
import argparse
import os
import statistics
import time

import numpy as np
from distributed import Client, LocalCluster, wait

import kova
import kova.dask
from dask_files import file_blocks


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("samples")
    parser.add_argument("--atoms", type=int, default=256)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=None,
                        help="cores in all (default: those this process may use)")
    parser.add_argument("--chunks", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sparse", action="store_true")
    args = parser.parse_args()
    if args.threads is None:
        args.threads = len(os.sched_getaffinity(0))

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
        times = {"kova.encode": [], "dask, codes gathered": [],
                 "dask, codes kept on the workers": []}
        for _ in range(args.repeats):
            start = time.perf_counter()
            whole = kova.encode(X, D, seed=1, n_jobs=args.threads, **sparse)
            times["kova.encode"].append(time.perf_counter() - start)
            # Gathered first: compute releases the codes on the workers, so
            # that persist codes them again.
            codes = kova.dask.encode(corpus, D, seed=1, **sparse)
            start = time.perf_counter()
            gathered = codes.compute()
            times["dask, codes gathered"].append(time.perf_counter() - start)
            start = time.perf_counter()
            kept = codes.persist()
            wait(kept)
            times["dask, codes kept on the workers"].append(time.perf_counter() - start)
            del kept
            same = (gathered != whole).nnz == 0 if args.sparse else np.array_equal(gathered, whole)
            assert same, "the cluster's codes differ"
    one = times["kova.encode"]
    for name, seconds in times.items():
        ratios = [b / a for a, b in zip(one, seconds)]
        print(f"{name:32s} median {statistics.median(seconds):6.2f} s (min {min(seconds):.2f}, "
              f"max {max(seconds):.2f}); against kova.encode run by run: median "
              f"{statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})")
    print("codes identical to kova.encode's")


if __name__ == "__main__":
    main()
