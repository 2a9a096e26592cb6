#!/usr/bin/python3
"""scikit-learn's MiniBatchDictionaryLearning on kova's data, beside kova.

Reads a kova sample file (one sample per column), centres every sample and
scales it to unit length as kova does, and fits MiniBatchDictionaryLearning
with coordinate descent (fit_algorithm='cd', batch_size=256, alpha = kova's
lambda, ten epochs), single-threaded or on every core. Prints the fit time
and the mean objective 0.5 |x - z D|^2 + lambda |z|_1 over all samples, with
the codes from lasso_cd at the same alpha. With --kova, also runs that kova
binary on the same file (at a frozen clock, under faketime) and prints its
whole-run time and its mean objective beside them: the decode error it
prints (with the codes its training left), and that of its dictionary with
codes from lasso_cd, the measure scikit-learn's figure is taken with. With
--binary, kova reads the samples from a .npy copy (made before the clock
starts) and writes its codes to .npz and its dictionary to .npy; --options
passes further options to kova (for example "--epochs 15"); given more than
once, kova runs once with each, beside the one fit. --fit SECONDS OBJECTIVE
takes the fit's wall time and objective from an earlier run on the same
samples and threads instead of fitting again (its processor time is then
unknown, and the processor-time ratio is left out).

usage: bench/sklearn_peer.py SAMPLES K [--threads 1|all] [--kova build/kova]
           [--binary] [--options "..."]... [--fit SECONDS OBJECTIVE]
"""
import argparse
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

LAMBDA = 0.13
np = None  # numpy, imported once the thread count is set


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("samples")
    parser.add_argument("K", type=int)
    parser.add_argument("--threads", default="1", choices=["1", "all"])
    parser.add_argument("--kova")
    parser.add_argument("--binary", action="store_true",
                        help="kova reads .npy samples and writes .npz codes, a .npy dictionary")
    parser.add_argument("--options", action="append",
                        help="further options for kova; once per kova run")
    parser.add_argument("--fit", nargs=2, type=float, metavar=("SECONDS", "OBJECTIVE"),
                        help="the fit's figures from an earlier run, instead of fitting")
    args = parser.parse_args()
    if args.threads == "1":
        # Before numpy is imported, so that its BLAS starts with one thread.
        for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            os.environ[name] = "1"
    global np
    import numpy as np

    X = np.loadtxt(args.samples, ndmin=2).T  # one sample per row
    N, M = X.shape
    X = X - X.mean(axis=1, keepdims=True)
    norms = np.sqrt((X * X).sum(axis=1, keepdims=True))
    X = np.divide(X, norms, out=np.zeros_like(X), where=norms != 0)

    jobs = 1 if args.threads == "1" else -1
    if args.fit:
        (fit_seconds, objective), fit_cpu, earlier = args.fit, None, " (an earlier run)"
    else:
        fit_seconds, fit_cpu, objective = fit(X, args.K, jobs)
        earlier = ""
    processor = "" if fit_cpu is None else f" ({fit_cpu:.2f} s processor)"
    print(f"K = {args.K}, M = {M}, N = {N}, threads: {args.threads} "
          f"({os.cpu_count()} cores)")
    print(f"  scikit-learn MiniBatchDictionaryLearning fit{earlier}: {fit_seconds:.2f} s"
          f"{processor}, mean objective {objective:.6g}")
    if args.kova:
        for options in args.options or [""]:
            run_kova(args, options, X, M, (fit_seconds, fit_cpu), objective, jobs)


def fit(X, K, jobs):
    """The fit's wall and processor seconds and its dictionary's objective."""
    from sklearn.decomposition import MiniBatchDictionaryLearning
    model = MiniBatchDictionaryLearning(
        n_components=K, alpha=LAMBDA, fit_algorithm="cd", batch_size=256, max_iter=10,
        tol=0.0, max_no_improvement=None, transform_algorithm="lasso_cd",
        transform_alpha=LAMBDA, n_jobs=jobs, random_state=0)
    start, start_cpu = time.perf_counter(), time.process_time()
    model.fit(X)
    seconds, cpu = time.perf_counter() - start, time.process_time() - start_cpu
    return seconds, cpu, mean_objective(X, model.components_, jobs)


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_kova(args, options, X, M, fit_times, objective, jobs):
    """Times kova's whole run on the same samples and prints it beside the fit."""
    folder = tempfile.mkdtemp(prefix="kova-peer-")
    try:
        samples, features, dictionary = os.path.abspath(args.samples), "features.txt", "dictionary.txt"
        if args.binary:
            samples, features, dictionary = os.path.join(folder, "samples.npy"), "codes.npz", "dictionary.npy"
            np.save(samples, np.loadtxt(args.samples, ndmin=2).T)
        start, start_cpu = time.perf_counter(), children_cpu()
        run = subprocess.run(["faketime", "-f", "2026-01-01 00:00:00", os.path.abspath(args.kova),
                              str(args.K), str(M), samples, features, dictionary] + options.split(),
                             cwd=folder, capture_output=True, text=True, check=True)
        kova_seconds = time.perf_counter() - start
        kova_cpu = children_cpu() - start_cpu
        line = next(l for l in run.stdout.splitlines() if l.startswith("Total Decode Error is"))
        kova_objective = float(line.split()[4])
        if args.binary:
            kova_dictionary = np.load(os.path.join(folder, dictionary))
        else:
            kova_dictionary = np.loadtxt(os.path.join(folder, dictionary), ndmin=2).T
    finally:
        shutil.rmtree(folder)
    kova_lasso = mean_objective(X, kova_dictionary, jobs)
    form = "binary files" if args.binary else "text files"
    fit_seconds, fit_cpu = fit_times
    print(f"  kova {options or '(defaults)'}, {form}: whole run (read, train, decode error, "
          f"write) {kova_seconds:.2f} s ({kova_cpu:.2f} s processor), decode error "
          f"{kova_objective:.6g}; its dictionary with lasso_cd codes: {kova_lasso:.6g}")
    processor = "" if fit_cpu is None else f" (processor time: {fit_cpu / kova_cpu:.1f}x)"
    print(f"    scikit-learn fit / kova whole run: {fit_seconds / kova_seconds:.1f}x{processor}; "
          f"objective kova / scikit-learn - 1: decode error "
          f"{100 * (kova_objective / objective - 1):+.2f}%, lasso_cd codes "
          f"{100 * (kova_lasso / objective - 1):+.2f}%")


def mean_objective(X, D, jobs):
    """Mean of 0.5 |x - z D|^2 + lambda |z|_1 with the codes from lasso_cd."""
    from sklearn.decomposition import sparse_encode
    Z = sparse_encode(X, D, algorithm="lasso_cd", alpha=LAMBDA, n_jobs=jobs)
    R = Z @ D - X
    return (0.5 * (R * R).sum(axis=1) + LAMBDA * np.abs(Z).sum(axis=1)).mean()


if __name__ == "__main__":
    sys.exit(main())
