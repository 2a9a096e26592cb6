"""NumPy and sparse files of the command line, read back with NumPy and
SciPy against the text run of the same seed, and codes returned sparse."""
import subprocess

import numpy as np
import pytest
import scipy.io
import scipy.sparse

import kova
from test_command_line import K, SEED, write_columns


def run(binary, folder, *args, stdin=None):
    done = subprocess.run([str(binary), *map(str, args)], cwd=folder, capture_output=True,
                          input=stdin)
    assert done.returncode == 0, done.stderr
    return done.stdout


def text_of(matrix, decimals):
    """The text file of a matrix held one vector per row, as kova writes it."""
    return "".join("".join("%.*f " % (decimals, v) for v in line) + "\n" for line in matrix.T)


@pytest.fixture
def folder(tmp_path, samples):
    write_columns(tmp_path / "samples.txt", samples)
    return tmp_path


def test_every_output_format_holds_the_values_of_the_text_run(kova_binary, folder, samples):
    M = samples.shape[1]
    run(kova_binary, folder, K, M, "samples.txt", "features.txt", "dictionary.txt", "--seed", SEED)
    for features in ("features.npy", "features.npz", "features.mtx"):
        run(kova_binary, folder, K, M, "samples.txt", features, "dictionary.npy", "--seed", SEED,
            "--initial-dictionary", "start.npy")
    codes = np.load(folder / "features.npy")
    assert codes.shape == (len(samples), K) and codes.dtype == np.float64
    assert text_of(codes, 15) == (folder / "features.txt").read_text()
    atoms = np.load(folder / "dictionary.npy")
    assert text_of(atoms, 50) == (folder / "dictionary.txt").read_text()
    assert text_of(np.load(folder / "start.npy"), 50) == (
        folder / "RandomPatchDictionary.txt").read_text()

    csr = scipy.sparse.load_npz(folder / "features.npz")
    assert csr.format == "csr" and csr.shape == codes.shape and csr.has_sorted_indices
    assert csr.nnz == np.count_nonzero(codes)
    assert np.array_equal(csr.toarray(), codes)
    market = scipy.io.mmread(folder / "features.mtx")
    assert np.array_equal(market.toarray(), codes)


@pytest.mark.parametrize("layout", ["float64", "fortran", "float32"])
def test_npy_samples_give_the_run_of_the_same_values_as_text(kova_binary, tmp_path, samples, layout):
    values = samples.astype(np.float32) if layout == "float32" else samples
    array = np.asfortranarray(values) if layout == "fortran" else values
    np.save(tmp_path / "samples.npy", array)
    write_columns(tmp_path / "samples.txt", values.astype(np.float64))
    M = samples.shape[1]
    for name in ("samples.txt", "samples.npy"):
        run(kova_binary, tmp_path, K, M, name, name + ".f.txt", name + ".d.txt", "--seed", SEED)
    for suffix in (".f.txt", ".d.txt"):
        assert (tmp_path / ("samples.npy" + suffix)).read_bytes() == (
            tmp_path / ("samples.txt" + suffix)).read_bytes()


def test_standard_input_and_npy_dictionary_give_the_encoding_of_files(kova_binary, folder, samples):
    M = samples.shape[1]
    run(kova_binary, folder, K, M, "samples.txt", "f.txt", "dictionary.txt", "--seed", SEED)
    np.save(folder / "dictionary.npy", kova.train(samples, K, seed=SEED)[0])
    text = (folder / "samples.txt").read_bytes()
    run(kova_binary, folder, "encode", K, M, "samples.txt", "dictionary.txt", "plain.txt",
        "--seed", 4)
    run(kova_binary, folder, "encode", K, M, "-", "dictionary.npy", "piped.npz", "--seed", 4,
        stdin=text)
    plain = (folder / "plain.txt").read_text()
    codes = scipy.sparse.load_npz(folder / "piped.npz").toarray()
    assert text_of(codes, 15) == plain


def test_sparse_codes_are_the_dense_codes(samples):
    dictionary, codes = kova.train(samples, K, seed=SEED, epochs=3)
    same_dictionary, sparse = kova.train(samples, K, seed=SEED, epochs=3, sparse=True)
    assert isinstance(sparse, scipy.sparse.csr_matrix) and sparse.shape == codes.shape
    assert np.array_equal(same_dictionary, dictionary)
    assert np.array_equal(sparse.toarray(), codes) and sparse.nnz == np.count_nonzero(codes)

    encoded = kova.encode(samples, dictionary, seed=3, start=5)
    sparse = kova.encode(samples, dictionary, seed=3, start=5, sparse=True)
    assert isinstance(sparse, scipy.sparse.csr_matrix)
    assert np.array_equal(sparse.toarray(), encoded) and sparse.has_sorted_indices
