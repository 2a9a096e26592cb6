"""The manual's figures: docs/figures.py draws them with the built kova
program when the build starts, into figures/ beside the output folder
(again only when the program, the scripts or the measured figures changed),
and the directive ``kova-figure NAME`` places figures/NAME.png with the
directive's content as its caption (the options of ``figure`` apply)."""
import os
import pathlib
import subprocess
import sys

from docutils.parsers.rst.directives.images import Figure
from sphinx.errors import ExtensionError
from sphinx.util import logging

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "figures.py"
EXAMPLES = SCRIPT.parent.parent / "examples"
logger = logging.getLogger(__name__)


def figures_folder(app):
    return pathlib.Path(app.outdir).resolve().parent / "figures"


def inputs_stamp(program):
    """What the figures are drawn from (the program, the scripts, the
    measured figures), by size and modification time."""
    files = [program, SCRIPT, *SCRIPT.parent.glob("data/*"), *EXAMPLES.glob("*/*.py")]
    return "".join(f"{path} {path.stat().st_size} {path.stat().st_mtime_ns}\n"
                   for path in sorted(files))


def draw_figures(app):
    program = pathlib.Path(app.config.kova_build) / "kova"
    if not os.access(program, os.X_OK):
        raise ExtensionError(f"the figures need the kova program, and {program} is not one "
                             "(build it first, or set KOVA_BUILD to its build folder)")
    folder = figures_folder(app)
    stamp, inputs = folder / "inputs", inputs_stamp(program)
    if stamp.is_file() and stamp.read_text() == inputs:
        return  # drawn from these very inputs by an earlier build
    logger.info("drawing the figures with %s", program)
    stamp.unlink(missing_ok=True)
    done = subprocess.run([sys.executable, str(SCRIPT), "--kova", str(program), "--out", str(folder)],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise ExtensionError(f"{SCRIPT.name} failed with status {done.returncode}:\n{done.stdout}")
    stamp.write_text(inputs)


class KovaFigure(Figure):
    """A figure that figures.py drew, named without folder or extension."""

    def run(self):
        app = self.state.document.settings.env.app
        picture = figures_folder(app) / f"{self.arguments[0]}.png"
        # A path beginning with / is taken from the source folder.
        self.arguments[0] = "/" + os.path.relpath(picture, app.srcdir)
        return super().run()


def setup(app):
    app.add_config_value("kova_build", "", "env")
    app.add_directive("kova-figure", KovaFigure)
    app.connect("builder-inited", draw_figures)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
