"""Builds the extension kova._kova with the project's CMake build (the
library kova_core and the module over it) for setuptools; the rest of the
package is in pyproject.toml."""
import hashlib
import os
import pathlib
import re
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def staging():
    """setuptools' staging and the extension's CMake tree, outside the
    checkout (pip install writes nothing into it): $KOVA_PIP_BUILD, else a
    folder for this checkout in the user's cache folder, kept from one
    install to the next so that a rebuild compiles only what changed."""
    if os.environ.get("KOVA_PIP_BUILD"):
        return pathlib.Path(os.environ["KOVA_PIP_BUILD"]).resolve()
    cache = os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache"
    checkout = hashlib.sha256(str(ROOT).encode()).hexdigest()[:16]
    return pathlib.Path(cache) / "kova" / f"pip-build-{checkout}"


STAGING = staging()


def shared_tree():
    """$KOVA_CMAKE_BUILD: a build folder of this checkout, configured with
    -DKOVA_PYTHON=ON for this interpreter, whose extension is built there and
    taken instead of configuring a tree of its own (scripts/test passes its
    build/, so that the library is compiled once); None when unset."""
    if not os.environ.get("KOVA_CMAKE_BUILD"):
        return None
    tree = pathlib.Path(os.environ["KOVA_CMAKE_BUILD"]).resolve()
    cache = tree / "CMakeCache.txt"
    if not cache.is_file() or "KOVA_PYTHON:BOOL=ON" not in cache.read_text():
        sys.exit(f"KOVA_CMAKE_BUILD={tree}: not a CMake build folder configured with "
                 "-DKOVA_PYTHON=ON")
    return tree


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        tree = shared_tree()
        if tree is None:
            tree = STAGING / "cmake"
            subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-DCMAKE_BUILD_TYPE=Release",
                            "-DKOVA_TESTS=OFF", "-DKOVA_PYTHON=ON",
                            f"-DPython_EXECUTABLE={sys.executable}"], check=True)
        # CMAKE_BUILD_PARALLEL_LEVEL, when set, is cmake's own choice.
        jobs = [] if "CMAKE_BUILD_PARALLEL_LEVEL" in os.environ else ["-j", str(os.cpu_count())]
        subprocess.run(["cmake", "--build", str(tree), "--target", "_kova", *jobs], check=True)
        built, = (tree / "python" / "kova").glob("_kova.*")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


def version():
    """The project's version, from the top CMakeLists.txt."""
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(kova VERSION ([0-9.]+)", text).group(1)


setup(version=version(), ext_modules=[Extension("kova._kova", sources=[])],
      cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": str(STAGING)}, "egg_info": {"egg_base": str(STAGING)}})
