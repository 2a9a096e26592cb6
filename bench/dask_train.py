"""kova.dask.train on a LocalCluster of worker processes against
kova.train(..., batch_size=B, n_jobs=1) on one thread of this machine, in
turn, with medians of the wall times and of their ratios run by run; the
dictionaries and codes are checked to be identical.

The samples are an .npy file of patches, one per row (bench/real_patches
cuts them with `kova patches`); each worker reads its blocks from the file
itself, as the workers of a cluster read a corpus from shared storage, and
the blocks are held on the workers before the clock starts. The cluster is
started here. Run by hand with the package installed, on cores that
nothing else uses (taskset -c CORES):

    taskset -c 0-10 env/bin/python bench/dask_train.py
        samples.npy [--atoms 256] [--batch B] [--epochs 2] [--workers 4]
        [--threads 2] [--chunks 8] [--repeats 3] [--update-threads T]

(taskset pins the client, the scheduler and the workers to the same cores.)
"""
import argparse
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
    parser.add_argument("--batch", type=int, default=10000)
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2, help="threads of each worker")
    parser.add_argument("--chunks", type=int, default=8)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--update-threads", type=int, default=None,
                        help="n_jobs of kova.dask.train (default: its own)")
    parser.add_argument("--cluster-only", action="store_true",
                        help="time the cluster alone (the one-thread run once, for the bits)")
    args = parser.parse_args()

    X = np.load(args.samples)
    settings = dict(batch_size=args.batch, seed=1, epochs=args.epochs)
    update = {} if args.update_threads is None else dict(n_jobs=args.update_threads)
    print(f"kova {getattr(kova, '__version__', '?')}: {X.shape[0]} samples of {X.shape[1]}, "
          f"{args.atoms} atoms, batch {args.batch}, {args.epochs} epochs; {args.workers} worker "
          f"processes x {args.threads} threads, {args.chunks} blocks", flush=True)
    with LocalCluster(n_workers=args.workers, threads_per_worker=args.threads, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        corpus = client.persist(file_blocks(args.samples, args.chunks))
        wait(corpus)
        times = {"kova.train, one thread": [], "kova.dask.train": []}
        reference = None
        for repeat in range(args.repeats):
            if reference is None or not args.cluster_only:
                start = time.perf_counter()
                reference = kova.train(X, args.atoms, n_jobs=1, sparse=True, **settings)
                times["kova.train, one thread"].append(time.perf_counter() - start)
            start = time.perf_counter()
            path = []
            D, codes = kova.dask.train(corpus, args.atoms, sparse=True, epoch_objectives=path,
                                       **settings, **update)
            codes = codes.persist()
            wait(codes)
            times["kova.dask.train"].append(time.perf_counter() - start)
            print(f"round {repeat + 1}: " + ", ".join(f"{name} {seconds[-1]:.2f} s"
                                                       for name, seconds in times.items())
                  + f"; the last epoch's mean objective {path[-1]:.6f}", flush=True)
            assert np.array_equal(D, reference[0]), "the cluster's dictionary differs"
            assert (codes.compute() != reference[1]).nnz == 0, "the cluster's codes differ"
            del codes
    one = times["kova.train, one thread"]
    for name, seconds in times.items():
        line = (f"{name:24s} median {statistics.median(seconds):7.2f} s (min {min(seconds):.2f}, "
                f"max {max(seconds):.2f})")
        if name != "kova.train, one thread" and len(one) == len(seconds):
            ratios = [a / b for a, b in zip(one, seconds)]
            line += (f"; speed-up run by run: median {statistics.median(ratios):.2f} "
                     f"(min {min(ratios):.2f}, max {max(ratios):.2f})")
        print(line)
    print("dictionary and codes identical to kova.train's")


if __name__ == "__main__":
    main()
