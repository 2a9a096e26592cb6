"""Reconstruction of scikit-learn's digits by kova.DictionaryLearner and by
scikit-learn's MiniBatchDictionaryLearning.

Both learn K atoms from the 1797 digits (64 pixels, values 0 to 16) as they
are: kova with centre=False and scale=False, scikit-learn with coordinate
descent (batch_size=256, fit_algorithm='cd', transform_algorithm='lasso_cd')
at the same alpha for learning and coding, 10 epochs, one thread;
scikit-learn runs as it comes (it may stop before the last epoch) and with
its early stopping off. For each alpha prints the relative error
|X - transform(X) @ components_| / |X| (Frobenius norms), the mean number of
nonzero code entries and the time of fit plus transform.

Run by hand with the package installed (docs/python.md), from the top of the
tree:

    env/bin/python bench/python_reconstruction.py [--atoms 64] [--alphas 0.13 1 5]
"""
import os

for variable in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[variable] = "1"

import argparse  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.decomposition import MiniBatchDictionaryLearning  # noqa: E402

import kova  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--atoms", type=int, default=64)
    parser.add_argument("--alphas", type=float, nargs="+", default=[0.13, 1.0, 5.0])
    args = parser.parse_args()
    X = load_digits().data
    print(f"digits: N={X.shape[0]} M={X.shape[1]} K={args.atoms}, 10 epochs, one thread")
    for alpha in args.alphas:
        sklearn = dict(n_components=args.atoms, alpha=alpha, max_iter=10, batch_size=256,
                       fit_algorithm="cd", transform_algorithm="lasso_cd",
                       transform_alpha=alpha, random_state=0)
        learners = {
            "kova.DictionaryLearner": kova.DictionaryLearner(
                args.atoms, alpha=alpha, centre=False, scale=False, random_state=0),
            "sklearn MiniBatchDictionaryLearning": MiniBatchDictionaryLearning(**sklearn),
            "  the same, early stopping off": MiniBatchDictionaryLearning(
                **sklearn, tol=0.0, max_no_improvement=None),
        }
        for name, learner in learners.items():
            start = time.perf_counter()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # lasso_cd's convergence warnings
                codes = learner.fit(X).transform(X)
            seconds = time.perf_counter() - start
            error = np.linalg.norm(X - codes @ learner.components_) / np.linalg.norm(X)
            nonzeros = np.count_nonzero(codes, axis=1).mean()
            print(f"alpha {alpha:<5g} {name:36s} relative error {error:.4f}  "
                  f"nonzeros {nonzeros:5.1f}  {seconds:6.2f} s ({learner.n_iter_:g} epochs)")


if __name__ == "__main__":
    main()
