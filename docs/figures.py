#!/usr/bin/python3
"""Draws the manual's figures with a built kova program and matplotlib.

    docs/figures.py --kova build/kova --out build/docs/figures

On small data, so that it takes a few seconds: 10000 random 8x8 patches of
matplotlib's photograph of Grace Hopper train 64 atoms for 20 epochs, once
from atoms drawn from the samples and once from random atoms, with
--monitor (objective.png: the mean objective per epoch; atlas.png: kova
atlas of the first run's atoms); examples/denoise runs as its
documentation shows it (denoise.png: clean, noisy and restored;
denoise-atlas.png: its atoms); and the measured figures of
docs/data/against-scikit-learn.csv become speed.png. The Sphinx build runs
it (docs/_ext/kova_figures.py); the work files stay in OUT/work.
"""

import argparse
import csv
import os
import pathlib
import re
import shutil
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (after the backend is chosen)
import numpy as np  # noqa: E402
from PIL import Image  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
PHOTO = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"
MEASURED = HERE / "data" / "against-scikit-learn.csv"
DENOISE = HERE.parent / "examples" / "denoise" / "denoise.py"

ATOMS = 64
EPOCHS = 20


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kova", required=True, help="the kova program")
    parser.add_argument("--out", required=True, help="folder for the figures")
    return parser.parse_args()


def start(command, cwd):
    """Starts a command with its standard output captured."""
    return subprocess.Popen(command, cwd=cwd, stdout=subprocess.PIPE, text=True)


def finish(process):
    """Waits for a command started by start() and returns its standard
    output; stops the script when the command failed."""
    output, _ = process.communicate()
    if process.returncode != 0:
        sys.exit("figures: '%s' failed with status %d" % (" ".join(process.args),
                                                          process.returncode))
    return output


def objectives(output):
    """The mean objective after every epoch, from the lines of --monitor."""
    return [float(value) for value in re.findall(r"^Mean objective is (\S+)$", output, re.M)]


def draw_objective(per_start, path):
    figure, axes = plt.subplots(figsize=(6, 3.6))
    for label, values in per_start.items():
        axes.plot(range(1, len(values) + 1), values, marker="o", markersize=3, label=label)
    axes.set_xlabel("epoch")
    axes.set_ylabel("mean objective")
    axes.set_xticks(range(0, EPOCHS + 1, 5))
    axes.grid(alpha=0.3)
    axes.legend()
    axes.set_title(f"{ATOMS} atoms learned from 10000 patches of 8x8, lambda = 0.13")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def draw_denoise(folder, output, path):
    noisy, restored = re.findall(r"^PSNR of the \w+ image: +(\S+) dB$", output, re.M)
    figure, grid = plt.subplots(1, 3, figsize=(9, 3.4))
    titles = ("clean", f"noisy ({noisy} dB)", f"restored ({restored} dB)")
    for axes, name, title in zip(grid, ("clean", "noisy", "restored"), titles):
        axes.imshow(np.asarray(Image.open(folder / f"{name}.png")), cmap="gray", vmin=0, vmax=255)
        axes.set_title(title)
        axes.set_axis_off()
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def measured_rows():
    with open(MEASURED, newline="") as lines:
        return list(csv.DictReader(line for line in lines if not line.startswith("#")))


def draw_speed(rows, path):
    labels = [f"{row['task']}: {row['data']}, {row['threads']} thread"
              + ("s" if row["threads"] != "1" else "") for row in rows]
    kova = np.array([float(row["kova_s"]) for row in rows])
    peer = np.array([float(row["sklearn_s"]) for row in rows])
    places = np.arange(len(rows))[::-1]
    figure, axes = plt.subplots(figsize=(9, 0.6 * len(rows) + 1.6))
    axes.barh(places + 0.2, peer, height=0.38, label="scikit-learn", color="#b0b0b0")
    axes.barh(places - 0.2, kova, height=0.38, label="kova", color="#2f6f9f")
    for place, ours, theirs in zip(places, kova, peer):
        axes.annotate(f"{theirs / ours:.1f}x faster", (ours, place - 0.2), xytext=(4, 0),
                      textcoords="offset points", va="center", fontsize=8)
    axes.set_yticks(places)
    axes.set_yticklabels(labels, fontsize=8)
    axes.set_xscale("log")
    axes.set_xlabel("seconds (log scale)")
    axes.set_xlim(right=peer.max() * 3)
    axes.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=2, fontsize=8, frameon=False)
    axes.grid(axis="x", alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


def main():
    arguments = parse_arguments()
    kova = os.path.abspath(arguments.kova)
    out = pathlib.Path(arguments.out).resolve()
    work = out / "work"
    work.mkdir(parents=True, exist_ok=True)

    patches = start([kova, "patches", "patches.npy", PHOTO, "--size", "8", "--count", "10000",
                     "--seed", "1"], work)
    denoise = start([sys.executable, str(DENOISE), "--kova", kova, "--out", str(work / "denoise")],
                    work)
    finish(patches)
    training = {}
    for label, init in (("atoms drawn from the samples", []), ("random atoms", ["--init", "random"])):
        name = "random" if init else "samples"
        training[label] = start([kova, str(ATOMS), "64", "patches.npy", f"{name}-codes.npz",
                                 f"{name}-dictionary.npy", "--initial-dictionary",
                                 f"{name}-initial.npy", "--epochs", str(EPOCHS), "--seed", "1",
                                 "--monitor", "--quiet", *init], work)
    draw_objective({label: objectives(finish(run)) for label, run in training.items()},
                   out / "objective.png")
    finish(start([kova, "atlas", "samples-dictionary.npy", str(out / "atlas.png"), "--shape", "8x8",
                  "--scale", "6"], work))
    draw_denoise(work / "denoise", finish(denoise), out / "denoise.png")
    shutil.copyfile(work / "denoise" / "atlas.png", out / "denoise-atlas.png")
    draw_speed(measured_rows(), out / "speed.png")


if __name__ == "__main__":
    main()
