#!/usr/bin/python3
"""kova encode on 1, 2, 4 and 8 threads, against --tol, and beside
scikit-learn's sparse_encode(algorithm='lasso_cd'), in one run.

For each shape, generates samples with make-example and trains a dictionary
on them with kova (--seed 1), unless the work folder holds both already.
Then:

- kova encode --threads T for T = 1, 2, 4, 8, at the default --tol: the time of the encoding stage
  (from the "Encode samples" line to the line that follows it; reading and
  writing the text files are left out) and of the whole run, the speed-up
  over one thread, and whether every T wrote the same bytes;
- kova encode on one thread for each --tol of --tols: time and mean
  objective against the first;
- scikit-learn's sparse_encode(lasso_cd, alpha = lambda) on the same
  samples (centred and scaled as kova does) and the same dictionary (scaled
  to unit length), with n_jobs = 1 and n_jobs = every core, beside kova
  encode (default --tol) on one thread and on every core: the time of the coding alone and
  the mean objective 0.5 |x - z D|^2 + lambda |z|_1 of each, which must agree
  within 0.1 %.

usage: bench/encode_run.py --kova build/kova --make-example build/make-example
           [--shapes 256x64x20000,500x528x5000] [--tols 1e-9,1e-7,1e-6,1e-5] [--work DIR]
"""
import argparse
import filecmp
import os
import subprocess
import sys
import tempfile
import time

LAMBDA = 0.13
np = None  # numpy, imported once the thread count of its libraries is set


def stage_seconds(command, folder):
    """Runs kova; returns the seconds of the encoding stage and of the whole
    run, and standard output."""
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, text=True)
    lines, begun, ended = [], None, None
    for line in process.stdout:
        now = time.perf_counter()
        lines.append(line)
        if line.startswith("Encode samples"):
            begun = now
        elif begun is not None and ended is None:
            ended = now
    if process.wait() != 0:
        sys.exit(f"{command[0]} failed in {folder}")
    return ended - begun, time.perf_counter() - start, "".join(lines)


def prepare(args, K, M, N):
    work = os.path.join(args.work, f"K{K}_M{M}_N{N}")
    os.makedirs(work, exist_ok=True)
    samples = os.path.join(work, "samples.txt")
    if not os.path.exists(samples):
        subprocess.run([args.make_example, samples, os.path.join(work, "planted.txt"), str(K),
                        str(M), str(N), "5", "0.05", "7"], check=True)
    trained = os.path.join(work, "encode")
    dictionary = os.path.join(trained, "dictionary.txt")
    os.makedirs(trained, exist_ok=True)
    if not os.path.exists(dictionary):
        subprocess.run([args.kova, str(K), str(M), samples, "features.txt", "dictionary.txt",
                        "--seed", "1", "--quiet"], cwd=trained, check=True,
                       stdout=subprocess.DEVNULL)
    return work, samples, dictionary


def mean_objective(X, D, Z):
    R = Z @ D - X
    return (0.5 * (R * R).sum(axis=1) + LAMBDA * np.abs(Z).sum(axis=1)).mean()


def bench_shape(args, K, M, N, cores):
    work, samples, dictionary = prepare(args, K, M, N)
    folder = os.path.join(work, "encode")
    def encode(threads, tol=None, out="codes.txt"):
        command = [args.kova, "encode", str(K), str(M), samples, dictionary, out, "--seed", "1",
                   "--quiet", "--threads", str(threads)]
        return stage_seconds(command + (["--tol", tol] if tol else []), folder)

    print(f"\nK = {K}, M = {M}, N = {N}: kova encode, seconds ({cores} cores)")
    print(f"  {'threads':<10}{'encoding':>10}{'whole run':>11}{'speed-up':>10}")
    first = None
    identical = True
    for threads in (1, 2, 4, 8):
        seconds, whole, _ = encode(threads, out=f"codes-{threads}.txt")
        first = first or seconds
        if threads > 1:
            identical = identical and filecmp.cmp(os.path.join(folder, "codes-1.txt"),
                                                  os.path.join(folder, f"codes-{threads}.txt"),
                                                  shallow=False)
        print(f"  {threads:<10}{seconds:>10.3f}{whole:>11.3f}{first / seconds:>9.2f}x")
    print(f"  codes byte-identical on every thread count: {'yes' if identical else 'NO'}")

    X = np.loadtxt(samples, ndmin=2).T  # one sample per row
    X = X - X.mean(axis=1, keepdims=True)
    norms = np.sqrt((X * X).sum(axis=1, keepdims=True))
    X = np.divide(X, norms, out=np.zeros_like(X), where=norms != 0)
    D = np.loadtxt(dictionary, ndmin=2).T
    D = D / np.sqrt((D * D).sum(axis=1, keepdims=True))

    print("  --tol on one thread:")
    base = None
    for tol in args.tols.split(","):
        seconds, _, out = encode(1, tol=tol, out="codes-tol.txt")
        value = mean_objective(X, D, np.loadtxt(os.path.join(folder, "codes-tol.txt"), ndmin=2).T)
        base = base or (seconds, value)
        stopped = next(l for l in out.splitlines() if "reached --max-codings" in l)
        print(f"    --tol {tol:<8} {seconds:.3f} s ({seconds / base[0]:.2f} of the first), "
              f"mean objective {value:.10f} ({value / base[1] - 1:+.1e}); {stopped}")

    from sklearn.decomposition import sparse_encode
    from threadpoolctl import threadpool_limits
    print("  beside scikit-learn's sparse_encode(algorithm='lasso_cd'), coding alone:")
    identical_objective = True
    for label, jobs, threads in (("one core", 1, 1), ("every core", -1, cores)):
        with threadpool_limits(1 if jobs == 1 else None):
            start = time.perf_counter()
            Z = sparse_encode(X, D, algorithm="lasso_cd", alpha=LAMBDA, n_jobs=jobs)
            peer_seconds = time.perf_counter() - start
        peer = mean_objective(X, D, Z)
        seconds, _, _ = encode(threads, out="codes-peer.txt")
        ours = mean_objective(X, D, np.loadtxt(os.path.join(folder, "codes-peer.txt"), ndmin=2).T)
        close = abs(ours / peer - 1) <= 1e-3
        identical_objective = identical_objective and close
        print(f"    {label:<11} scikit-learn {peer_seconds:8.3f} s  kova {seconds:7.3f} s "
              f"({peer_seconds / seconds:.1f}x); mean objective scikit-learn {peer:.8f}, "
              f"kova {ours:.8f} ({100 * (ours / peer - 1):+.4f} %, "
              f"{'within' if close else 'NOT within'} 0.1 %)")
    return identical and identical_objective


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--kova", required=True)
    parser.add_argument("--make-example", required=True)
    parser.add_argument("--shapes", default="256x64x20000,500x528x5000")
    parser.add_argument("--tols", default="1e-9,1e-7,1e-6,1e-5")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kova-bench"))
    args = parser.parse_args()
    args.kova, args.make_example = os.path.abspath(args.kova), os.path.abspath(args.make_example)
    global np
    import numpy as np
    cores = len(os.sched_getaffinity(0))
    ok = True
    for shape in args.shapes.split(","):
        K, M, N = (int(v) for v in shape.split("x"))
        ok = bench_shape(args, K, M, N, cores) and ok
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
