"""The tests run against the installed package kova (scripts/test installs
it into a fresh virtual environment); the command-line program they compare
with is in the CMake build folder, build/ or $KOVA_BUILD."""
import os
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("KOVA_BUILD", ROOT / "build"))


@pytest.fixture(scope="session")
def kova_binary():
    path = BUILD / "kova"
    assert path.exists(), f"{path} is missing: build the project first"
    return path


def _planted(n_samples, length, n_atoms, nonzeros=3, seed=0):
    """Samples, one per row, each a sparse combination of planted unit atoms
    plus a little noise."""
    rng = np.random.default_rng(seed)
    atoms = rng.standard_normal((n_atoms, length))
    atoms /= np.linalg.norm(atoms, axis=1, keepdims=True)
    codes = np.zeros((n_samples, n_atoms))
    for row in codes:
        row[rng.choice(n_atoms, nonzeros, replace=False)] = rng.standard_normal(nonzeros)
    return codes @ atoms + 0.01 * rng.standard_normal((n_samples, length))


@pytest.fixture(scope="session")
def samples():
    return _planted(240, 16, 12)
