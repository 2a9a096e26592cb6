#!/usr/bin/python3
"""Denoises a photograph with a dictionary that kova learns from the noisy image itself.

Adds Gaussian noise to a grey photograph, learns a dictionary of 8x8 atoms on
random patches of the noisy image (kova), codes every overlapping patch of it
against that dictionary (kova encode), puts the image back together by
averaging the overlapping patches, and prints the PSNR of the noisy and of
the restored image beside the clean one. Writes clean.png, noisy.png,
restored.png and atlas.png to the output folder.

kova centres every patch and scales it to unit length before coding, so a
patch is restored as its mean plus its length times the dictionary times its
code. Learning takes a larger lambda than coding: a patch of flat noise,
scaled to unit length, looks like any other patch, and a small lambda lets the
atoms learn to fit it.
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
PHOTO = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg"


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kova", default=os.path.join(HERE, "..", "..", "build", "kova"),
                        help="the kova binary (default: build/kova of this checkout)")
    parser.add_argument("--photo", default=PHOTO,
                        help="the clean photograph (default: %(default)s, from Debian's "
                             "python-matplotlib-data)")
    parser.add_argument("--out", default=None,
                        help="folder for the images and the work files (default: denoise beside "
                             "the kova binary, build/denoise for the default binary)")
    parser.add_argument("--crop", type=int, default=256,
                        help="side of the square cut from the photograph's centre (default: 256)")
    parser.add_argument("--sigma", type=float, default=0.1,
                        help="standard deviation of the noise, intensities in [0, 1] (default: 0.1)")
    parser.add_argument("--atoms", type=int, default=100, help="dictionary size K (default: 100)")
    parser.add_argument("--patch", type=int, default=8, help="patch side (default: 8)")
    parser.add_argument("--train", type=int, default=20000,
                        help="number of random training patches (default: 20000)")
    parser.add_argument("--learn-lambda", type=float, default=0.3,
                        help="lambda for learning the dictionary (default: %(default)s)")
    parser.add_argument("--code-lambda", type=float, default=0.1,
                        help="lambda for coding every patch (default: %(default)s)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the noise and of kova (default: 1)")
    parser.add_argument("--require-gain", type=float, default=None, metavar="DB",
                        help="exit with status 1 unless the restored image's PSNR beats the "
                             "noisy one's by DB decibels")
    return parser.parse_args()


def run(command, cwd):
    """Runs a kova command, showing it; stops the example if it fails."""
    print("$", " ".join(command), flush=True)
    done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit("denoise: '%s' failed with status %d" % (" ".join(command), done.returncode))
    for line in done.stdout.splitlines():
        if line.startswith("Wrote") or line.startswith("Total Decode Error"):
            print("  " + line)


def grey_photograph(path, side):
    """The photograph's luminance (as kova computes it), cut to a square and
    rounded to 8 bits, so that the clean PNG holds exactly these values."""
    rgb = np.asarray(Image.open(path).convert("RGB"), dtype=np.float64) / 255.0
    grey = (0.299 * rgb[..., 0] + 0.587 * rgb[..., 1]) + 0.114 * rgb[..., 2]
    height, width = grey.shape
    if side > min(height, width):
        sys.exit("denoise: --crop %d is larger than the photograph (%dx%d)" % (side, width, height))
    top, left = (height - side) // 2, (width - side) // 2
    return np.round(grey[top:top + side, left:left + side] * 255.0) / 255.0


def save_png(image, path):
    """Saves values in [0, 1] as an 8-bit grey PNG; returns them as stored."""
    stored = np.round(np.clip(image, 0.0, 1.0) * 255.0).astype(np.uint8)
    Image.fromarray(stored, mode="L").save(path)
    return stored / 255.0


def psnr(image, clean):
    return 10.0 * np.log10(1.0 / np.mean((image - clean) ** 2))


def read_matrix(path, lines):
    """A matrix text file as an array of `lines` rows (one vector per column)."""
    values = np.fromfile(path, sep=" ")
    return values.reshape(lines, -1)


def restore(noisy, dictionary, codes, side):
    """Every patch back from its code, then every pixel as the mean of the
    patches that cover it. Patches are numbered by top-left pixel, row by row."""
    windows = np.lib.stride_tricks.sliding_window_view(noisy, (side, side))
    rows, columns = windows.shape[:2]
    patches = windows.reshape(rows * columns, side * side).T  # one patch per column
    means = patches.mean(axis=0)
    lengths = np.sqrt(((patches - means) ** 2).sum(axis=0))
    restored_patches = means + lengths * (dictionary @ codes)
    total = np.zeros_like(noisy)
    cover = np.zeros_like(noisy)
    for r in range(side):
        for c in range(side):
            total[r:r + rows, c:c + columns] += restored_patches[r * side + c].reshape(rows, columns)
            cover[r:r + rows, c:c + columns] += 1.0
    return total / cover


def main():
    args = parse_arguments()
    kova = os.path.abspath(args.kova)
    out = os.path.abspath(args.out or os.path.join(os.path.dirname(kova), "denoise"))
    os.makedirs(out, exist_ok=True)
    started = time.time()

    clean = grey_photograph(args.photo, args.crop)
    save_png(clean, os.path.join(out, "clean.png"))
    noise = np.random.default_rng(args.seed).normal(0.0, args.sigma, clean.shape)
    noisy = save_png(clean + noise, os.path.join(out, "noisy.png"))

    K, side = args.atoms, args.patch
    M = side * side
    size = "%dx%d" % (side, side)
    seed = str(args.seed)
    run([kova, "patches", "train.txt", "noisy.png", "--size", size, "--count", str(args.train),
         "--seed", seed], out)
    run([kova, str(K), str(M), "train.txt", "train-codes.txt", "dictionary.txt", "--seed", seed,
         "--lambda", str(args.learn_lambda), "--quiet"], out)
    run([kova, "atlas", "dictionary.txt", "atlas.png", "--shape", size, "--scale", "4"], out)
    run([kova, "patches", "all.txt", "noisy.png", "--size", size, "--step", "1"], out)
    run([kova, "encode", str(K), str(M), "all.txt", "dictionary.txt", "codes.txt", "--seed", seed,
         "--lambda", str(args.code_lambda)], out)

    dictionary = read_matrix(os.path.join(out, "dictionary.txt"), M)
    codes = read_matrix(os.path.join(out, "codes.txt"), K)
    restored = save_png(restore(noisy, dictionary, codes, side), os.path.join(out, "restored.png"))
    for name in ("train.txt", "train-codes.txt", "all.txt", "codes.txt", "dictionary.txt",
                 "RandomPatchDictionary.txt"):
        os.remove(os.path.join(out, name))

    noisy_psnr, restored_psnr = psnr(noisy, clean), psnr(restored, clean)
    print("PSNR of the noisy image:    %.2f dB" % noisy_psnr)
    print("PSNR of the restored image: %.2f dB" % restored_psnr)
    print("%.1f seconds; images in %s" % (time.time() - started, out))
    if args.require_gain is not None and restored_psnr - noisy_psnr < args.require_gain:
        sys.exit("denoise: the restored image gains %.2f dB, less than %.2f dB"
                 % (restored_psnr - noisy_psnr, args.require_gain))


if __name__ == "__main__":
    main()
