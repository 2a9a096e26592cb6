#!/usr/bin/python3
"""Whole training runs, the fast build against the plain build and an older build.

For each shape and data kind, takes a sample file (synthetic: make-example's
planted atoms; real: photograph patches from bench/real_patches, 8x8 for
M = 64, 22x24 for M = 528, 16x16 for M = 256), then runs the plain, the older
(with --old) and the fast kova in turn (--repeat times each) at the same
frozen clock, so that all draw the same initial dictionary and visiting
orders, each pinned to one processor with taskset (--pin; -1: not pinned).
Each stage is timed from the moment its message appears on standard output:
reading (with the centring), the initial dictionary (drawing and writing),
training (the processor time kova prints, and the wall time), the decode
error and the final writing. Prints the median of every stage per build and
the medians of the ratios of each round's runs (plain / fast, old / fast),
checks that all builds wrote the same bytes, and with --alloc-count reports
the heap of a fast run: allocations in all and inside the training loop, and
the peak against the data itself.

usage: bench/whole_run.py --fast build/kova --plain build-plain/kova
           --make-example build/make-example [--old OLDER/kova]
           [--data synthetic,real] [--alloc-count LIB] [--repeat 3] [--pin CPU]
           [--shapes 500x528x5000,256x64x20000] [--work DIR]
"""
import argparse
import filecmp
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLOCK = "2026-01-01 00:00:00"
OUTPUTS = ("RandomPatchDictionary.txt", "dictionary.txt", "features.txt")
PATCH_SIZES = {64: "8", 256: "16", 528: "22x24"}
REAL_PATCHES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "real_patches")
STAGES = ("read", "initial dictionary", "training (cpu)", "training (wall)",
          "decode error", "writing", "whole run")


def timed_run(binary, folder, K, M, env=None, pin=-1):
    """Runs kova in `folder` at the frozen clock (unless `env` preloads a
    library of its own), on processor `pin` when it is not -1; returns the
    seconds of each stage and the decode error."""
    command = [binary, str(K), str(M), "../samples.txt", "features.txt", "dictionary.txt"]
    if env is None:
        command = ["faketime", "-f", CLOCK] + command
    if pin >= 0:
        command = ["taskset", "-c", str(pin)] + command
    environment = dict(os.environ, TZ="UTC", **(env or {}))
    start = time.perf_counter()
    process = subprocess.Popen(command, cwd=folder, stdout=subprocess.PIPE, text=True,
                               env=environment)
    seen = {}
    lines = []
    for line in process.stdout:
        now = time.perf_counter()
        lines.append(line)
        for key in ("Begin to read sample.", "Begin to initialize dictionary.",
                    "Start training", "Train decoder", "Finish decoding process:",
                    "Train Decode Time is", "Total Decode Error is", "Finish training"):
            if line.startswith(key) and key not in seen:
                seen[key] = now
    end = time.perf_counter()
    if process.wait() != 0:
        sys.exit(f"{binary} failed in {folder}")
    cpu = float(next(l for l in lines if l.startswith("Train Decode Time is")).split()[4])
    error = next(l for l in lines if l.startswith("Total Decode Error is")).split()[4]
    stages = {
        "read": seen["Begin to initialize dictionary."] - seen["Begin to read sample."],
        "initial dictionary": seen["Start training"] - seen["Begin to initialize dictionary."],
        "training (cpu)": cpu,
        "training (wall)": seen["Finish decoding process:"] - seen["Train decoder"],
        "decode error": seen["Total Decode Error is"] - seen["Train Decode Time is"],
        "writing": end - seen["Finish training"],
        "whole run": end - start,
    }
    return stages, error


def sample_file(args, data, K, M, N):
    """The folder of one shape and data kind, with its samples.txt made."""
    work = os.path.join(args.work, f"{data}_K{K}_M{M}_N{N}")
    os.makedirs(work, exist_ok=True)
    samples = os.path.join(work, "samples.txt")
    if os.path.exists(samples):
        return work
    if data == "synthetic":
        subprocess.run([args.make_example, samples, os.path.join(work, "planted.txt"),
                        str(K), str(M), str(N), "5", "0.05", "7"], check=True)
    elif M in PATCH_SIZES:
        subprocess.run([REAL_PATCHES, str(N), PATCH_SIZES[M], samples], check=True,
                       env=dict(os.environ, KOVA=args.fast))
    else:
        sys.exit(f"no patch size for real data of M = {M} (one of {sorted(PATCH_SIZES)})")
    return work


def ratio(a, b):
    return a / b if b > 0 else float("inf")


def bench_shape(args, data, K, M, N):
    work = sample_file(args, data, K, M, N)
    builds = {"plain": args.plain}
    if args.old:
        builds["old"] = args.old
    builds["fast"] = args.fast
    times = {name: {stage: [] for stage in STAGES} for name in builds}
    errors = {}
    for _ in range(args.repeat):
        for name, binary in builds.items():
            folder = os.path.join(work, name)
            os.makedirs(folder, exist_ok=True)
            stages, errors[name] = timed_run(binary, folder, K, M, pin=args.pin)
            for stage, seconds in stages.items():
                times[name][stage].append(seconds)
    others = [name for name in builds if name != "fast"]
    same = all(filecmp.cmp(os.path.join(work, name, f), os.path.join(work, "fast", f),
                           shallow=False) for name in others for f in OUTPUTS)
    print(f"\n{data} samples, K = {K}, M = {M}, N = {N}: median of {args.repeat} runs each, "
          f"seconds; ratios: median of the rounds' ratios")
    print(f"  {'stage':<20}" + "".join(f"{name:>10}" for name in builds) +
          "".join(f"{name + '/fast':>12}" for name in others))
    for stage in STAGES:
        medians = "".join(f"{statistics.median(times[name][stage]):>10.3f}" for name in builds)
        ratios = "".join(
            f"{statistics.median(ratio(a, b) for a, b in zip(times[name][stage], times['fast'][stage])):>11.2f}x"
            for name in others)
        print(f"  {stage:<20}{medians}{ratios}")
    print("  decode error: " + ", ".join(f"{name} {errors[name]}" for name in builds))
    print(f"  output files byte-identical: {'yes' if same else 'NO'}")
    if args.alloc_count:
        report_memory(args, work, K, M, N)
    return same


def report_memory(args, work, K, M, N):
    folder = os.path.join(work, "memory")
    os.makedirs(folder, exist_ok=True)
    report = os.path.join(work, "alloc-report.txt")
    timed_run(args.fast, folder, K, M,
              env={"LD_PRELOAD": os.path.abspath(args.alloc_count), "KOVA_ALLOC_REPORT": report})
    with open(report) as f:
        allocations, in_loop, peak = (int(v) for v in f.read().split())
    with open(os.path.join(folder, "features.txt")) as f:
        nonzeros = sum(1 for line in f for v in line.split() if float(v) != 0.0)
    data = 8 * (N * M + N * K + K * M) + 4 * nonzeros
    print(f"  heap (fast): {allocations} allocations, {in_loop} inside the training loop; "
          f"peak {peak / 2**20:.2f} MiB against {data / 2**20:.2f} MiB of data "
          f"(samples, codes, dictionary, lists): {100 * (peak / data - 1):+.2f}%")


def default_pin():
    """The last processor this process may run on, where taskset exists."""
    if shutil.which("taskset") is None or not hasattr(os, "sched_getaffinity"):
        return -1
    return max(os.sched_getaffinity(0))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fast", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--make-example", required=True)
    parser.add_argument("--old", help="an older build's kova, timed beside the others")
    parser.add_argument("--data", default="synthetic,real",
                        help="synthetic (make-example), real (photograph patches) or both")
    parser.add_argument("--alloc-count")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--pin", type=int, default=default_pin(),
                        help="processor to pin every run to (-1: none)")
    parser.add_argument("--shapes", default="500x528x5000,256x64x20000")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kova-bench"))
    args = parser.parse_args()
    args.fast, args.plain = os.path.abspath(args.fast), os.path.abspath(args.plain)
    args.make_example = os.path.abspath(args.make_example)
    if args.old:
        args.old = os.path.abspath(args.old)
    identical = True
    for data in args.data.split(","):
        if data not in ("synthetic", "real"):
            sys.exit(f"--data: unknown kind '{data}' (synthetic or real)")
        for shape in args.shapes.split(","):
            K, M, N = (int(v) for v in shape.split("x"))
            identical = bench_shape(args, data, K, M, N) and identical
    sys.exit(0 if identical else 1)


if __name__ == "__main__":
    main()
