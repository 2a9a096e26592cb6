"""Sphinx configuration of kova's manual: the Markdown pages of this folder
(MyST), the Python API from the package's numpydoc docstrings, and the
figures that docs/figures.py renders with the built program.

Build it with scripts/docs (what scripts/test runs), or by hand with the
Python that has the package installed:

    build/venv/bin/python -m sphinx -W -b html docs build/docs/html

KOVA_BUILD names the CMake build whose kova program draws the figures
(default: build/ of this checkout); they go to figures/ beside the HTML
folder, never into the source tree.
"""
import os
import pathlib
import re
import sys

from numpydoc.xref import DEFAULT_LINKS

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE / "_ext"))
sys.dont_write_bytecode = True  # no __pycache__ of the extension in the source tree

project = "kova"
author = "the kova developers"
copyright = "the kova developers"
release = re.search(r"project\(kova VERSION ([0-9.]+)",
                    (HERE.parent / "CMakeLists.txt").read_text()).group(1)
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "numpydoc",
    "kova_figures",
]

source_suffix = {".md": "markdown"}
smartquotes = False  # --seed stays two hyphens, quotes stay straight
root_doc = "index"
exclude_patterns = ["_build", "data"]
# Links to a heading (command-line.md#exit-status) as on a code forge.
myst_heading_anchors = 3

autodoc_member_order = "bysource"
# Methods are documented by autodoc's :members:, not by numpydoc's tables.
numpydoc_show_class_members = False
# Types in the Parameters and Returns sections link to their documentation
# where it exists; the words of shapes and defaults stay plain text.
numpydoc_xref_param_type = True
numpydoc_xref_ignore = {"of", "shape", "or", "default", "optional", "None", "like", "and"}
# numpydoc links some type names into the Python and NumPy manuals through
# intersphinx, which a build without the network cannot reach: those names
# point at the objects themselves and stay unlinked.
numpydoc_xref_aliases = {name: f":obj:`{name}`" for name, target in DEFAULT_LINKS.items()
                         if target.startswith((":term:", ":ref:"))}

html_theme = "sphinx_rtd_theme"
html_title = f"kova {release}"
html_copy_source = False  # no page sources beside the HTML

# The build whose program draws the figures (docs/_ext/kova_figures.py).
kova_build = str(pathlib.Path(os.environ.get("KOVA_BUILD", HERE.parent / "build")).resolve())
