"""kova.train and kova.encode give the bits of the command line for the same
seed."""
import subprocess

import numpy as np
import pytest

import kova

K = 12
SEED = 1767225600


def write_columns(path, X):
    # One vector per column; %.17g reads back as the same double.
    with open(path, "w") as f:
        for column in X.T:
            f.write(" ".join("%.17g" % v for v in column) + "\n")


def read_columns(path):
    """The columns of a matrix text file, one per row, parsed exactly."""
    with open(path) as f:
        return np.array([[float(v) for v in line.split()] for line in f]).T


def feature_text(codes):
    return "".join("".join("%.15f " % v for v in row) + "\n" for row in codes.T)


def run(binary, folder, *args):
    done = subprocess.run([str(binary), *map(str, args)], cwd=folder, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr


@pytest.fixture
def folder(tmp_path, samples):
    write_columns(tmp_path / "samples.txt", samples)
    return tmp_path


TRAINING = [
    ([], {}),
    (["--lambda", "0.05", "--epochs", "3", "--passes", "2"], dict(alpha=0.05, epochs=3, passes=2)),
    (["--non-negative", "--no-centre"], dict(non_negative=True, centre=False)),
    (["--init", "random"], dict(init="random")),
    (["--init", "nonzero", "--resample-unused", "--tol", "0.01", "--epochs", "30"],
     dict(init="nonzero", resample_unused=True, tol=0.01, epochs=30)),
    (["--init", "start.txt"], dict(init="start.txt")),
    # Batches that end each epoch short (240 = 3 x 70 + 30), on other thread counts.
    (["--batch", "70", "--threads", "2"], dict(batch_size=70, n_jobs=3)),
    (["--batch", "70", "--update", "statistics"], dict(batch_size=70, update="statistics")),
]


@pytest.mark.parametrize("options, keywords", TRAINING)
def test_train_equals_a_training_run(kova_binary, folder, samples, options, keywords):
    if keywords.get("init") == "start.txt":
        start = np.random.default_rng(4).standard_normal((K, samples.shape[1]))
        write_columns(folder / "start.txt", start)
        keywords = dict(keywords, init=start)
    run(kova_binary, folder, K, samples.shape[1], "samples.txt", "features.txt", "dictionary.txt",
        "--seed", SEED, *options)
    D, Z = kova.train(samples, K, seed=SEED, **keywords)
    assert np.array_equal(D, read_columns(folder / "dictionary.txt"))
    assert feature_text(Z) == (folder / "features.txt").read_text()


ENCODING = [
    ([], {}),
    (["--lambda", "0.05", "--passes", "2", "--non-negative"],
     dict(alpha=0.05, passes=2, non_negative=True)),
    (["--no-centre", "--tol", "1e-3", "--max-codings", "4"],
     dict(centre=False, tol=1e-3, max_codings=4)),
]


@pytest.mark.parametrize("options, keywords", ENCODING)
def test_encode_equals_kova_encode(kova_binary, folder, samples, options, keywords):
    D = kova.train(samples, K, seed=1)[0] * 1.5  # atoms of another length are scaled
    write_columns(folder / "dictionary.txt", D)
    run(kova_binary, folder, "encode", K, samples.shape[1], "samples.txt", "dictionary.txt",
        "codes.txt", "--seed", 77, *options)
    codes = kova.encode(samples, read_columns(folder / "dictionary.txt"), seed=77, **keywords)
    assert feature_text(codes) == (folder / "codes.txt").read_text()


def test_the_learner_equals_a_training_run_and_kova_encode(kova_binary, folder, samples):
    M = samples.shape[1]
    options = ["--seed", SEED, "--non-negative", "--no-centre"]
    run(kova_binary, folder, K, M, "samples.txt", "features.txt", "dictionary.txt",
        "--lambda", "0.05", "--epochs", "3", *options)
    learner = kova.DictionaryLearner(K, alpha=0.05, transform_alpha=0.02, max_iter=3,
                                     positive_code=True, positive_dict=True, scale=True,
                                     random_state=SEED).fit(samples)
    assert np.array_equal(learner.components_, read_columns(folder / "dictionary.txt"))
    run(kova_binary, folder, "encode", K, M, "samples.txt", "dictionary.txt", "codes.txt",
        "--lambda", "0.02", *options)
    assert feature_text(learner.transform(samples)) == (folder / "codes.txt").read_text()


def test_the_version_is_the_programs(kova_binary):
    done = subprocess.run([str(kova_binary), "--version"], capture_output=True, text=True)
    assert done.stdout == f"kova {kova.__version__}\n"
