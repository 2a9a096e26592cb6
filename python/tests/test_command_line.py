"""kova.train gives the bits of the command line for the same seed."""
import os
import subprocess

import numpy as np

import kova

K = 12
CLOCK = "2026-01-01 00:00:00"  # UTC
SEED = 1767225600  # the same instant in seconds


def write_samples(path, X):
    # One sample per column; %.17g reads back as the same double.
    with open(path, "w") as f:
        for column in X.T:
            f.write(" ".join("%.17g" % v for v in column) + "\n")


def read_matrix(path):
    """The columns of a matrix text file, one per row, parsed exactly."""
    with open(path) as f:
        return np.array([[float(v) for v in line.split()] for line in f]).T


def feature_text(codes):
    return "".join("".join("%.15f " % v for v in row) + "\n" for row in codes.T)


def test_train_equals_a_run_of_the_command_line(tmp_path, kova_binary, samples):
    write_samples(tmp_path / "samples.txt", samples)
    run = subprocess.run(
        ["faketime", "-f", CLOCK, str(kova_binary), str(K), str(samples.shape[1]),
         "samples.txt", "features.txt", "dictionary.txt"],
        cwd=tmp_path, env=dict(os.environ, TZ="UTC"), capture_output=True, text=True)
    assert run.returncode == 0, run.stderr

    D, Z = kova.train(samples, K, seed=SEED)
    assert np.array_equal(D, read_matrix(tmp_path / "dictionary.txt"))
    assert feature_text(Z) == (tmp_path / "features.txt").read_text()
