"""kova.DictionaryLearner.fit against scikit-learn's MiniBatchDictionaryLearning.fit.

Both learn K = 256 atoms from the same patch-like array (N = 20000 samples of
M = 64, each a sparse combination of 5 of 256 planted atoms plus noise,
centred and scaled to unit length), with L1 weight 0.13 and 10 passes over
the data, on one thread. Prints the wall time of fit and of transform, and
the mean objective 0.5 |z D - x|^2 + 0.13 |z|_1 of each learner's own codes.
scikit-learn runs twice: as it comes (it may stop before the last pass) and
with its early stopping off.

Run by hand with the package installed (docs/python.md), from the top of the
tree:

    env/bin/python bench/python_vs_sklearn.py
"""
import os

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import argparse  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.decomposition import MiniBatchDictionaryLearning  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

import kova  # noqa: E402


def patches(n, m, planted, nonzeros, seed):
    rng = np.random.default_rng(seed)
    atoms = rng.standard_normal((planted, m))
    codes = np.zeros((n, planted))
    for row in codes:
        row[rng.choice(planted, nonzeros, replace=False)] = rng.standard_normal(nonzeros)
    return kova.normalize(codes @ atoms + 0.05 * rng.standard_normal((n, m)))


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=20000)
    parser.add_argument("--length", type=int, default=64)
    parser.add_argument("--atoms", type=int, default=256)
    parser.add_argument("--epochs", type=int, default=10)
    args = parser.parse_args()
    lam = 0.13
    X = patches(args.samples, args.length, 256, 5, seed=0)
    sklearn = dict(n_components=args.atoms, alpha=lam, max_iter=args.epochs, batch_size=256,
                   fit_algorithm="cd", transform_algorithm="lasso_cd", transform_alpha=lam,
                   random_state=0)
    learners = {
        "kova.DictionaryLearner": kova.DictionaryLearner(
            args.atoms, alpha=lam, max_iter=args.epochs, random_state=0),
        "sklearn MiniBatchDictionaryLearning": MiniBatchDictionaryLearning(**sklearn),
        "  the same, early stopping off": MiniBatchDictionaryLearning(
            **sklearn, tol=0.0, max_no_improvement=None),
    }
    print(f"N={args.samples} M={args.length} K={args.atoms} epochs={args.epochs} lambda={lam}, "
          "one thread")
    with threadpool_limits(1):
        for name, learner in learners.items():
            _, fit_seconds = timed(lambda: learner.fit(X))
            codes, transform_seconds = timed(lambda: learner.transform(X))
            value = kova.objective(X, learner.components_, codes, alpha=lam)
            epochs = getattr(learner, "n_iter_", args.epochs)  # scikit-learn may stop early
            print(f"{name:36s} fit {fit_seconds:8.2f} s ({epochs} epochs)  "
                  f"transform {transform_seconds:7.2f} s  mean objective {value:.6f}")


if __name__ == "__main__":
    main()
