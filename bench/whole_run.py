#!/usr/bin/python3
"""Whole training runs, the plain build against the fast build, in one run.

For each shape, generates a sample file with make-example, then runs the
plain and the fast kova alternately (--repeat times each) at the same frozen
clock, so that both draw the same initial dictionary and visiting orders.
Each stage is timed from the moment its message appears on standard output:
reading (with the centring), the initial dictionary (drawing and writing),
training (the processor time kova prints, and the wall time), the decode
error and the final writing. Prints the median of every stage per build and
the ratios plain / fast, checks that both builds wrote the same bytes, and
with --alloc-count reports the heap of a fast run: allocations in all and
inside the training loop, and the peak against the data itself.

usage: bench/whole_run.py --fast build/kova --plain build-plain/kova
           --make-example build/make-example [--alloc-count LIB] [--repeat 3]
           [--shapes 500x528x5000,256x64x20000] [--work DIR]
"""
import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time

CLOCK = "2026-01-01 00:00:00"
OUTPUTS = ("RandomPatchDictionary.txt", "dictionary.txt", "features.txt")
STAGES = ("read", "initial dictionary", "training (cpu)", "training (wall)",
          "decode error", "writing", "whole run")


def timed_run(binary, folder, K, M, env=None):
    """Runs kova in `folder` at the frozen clock (unless `env` preloads a
    library of its own); returns the seconds of each stage and the decode
    error."""
    command = [binary, str(K), str(M), "../samples.txt", "features.txt", "dictionary.txt"]
    if env is None:
        command = ["faketime", "-f", CLOCK] + command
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


def bench_shape(args, K, M, N):
    work = os.path.join(args.work, f"K{K}_M{M}_N{N}")
    os.makedirs(work, exist_ok=True)
    samples = os.path.join(work, "samples.txt")
    if not os.path.exists(samples):
        subprocess.run([args.make_example, samples, os.path.join(work, "planted.txt"),
                        str(K), str(M), str(N), "5", "0.05", "7"], check=True)
    builds = {"plain": args.plain, "fast": args.fast}
    times = {name: {stage: [] for stage in STAGES} for name in builds}
    errors = {}
    for _ in range(args.repeat):
        for name, binary in builds.items():
            folder = os.path.join(work, name)
            os.makedirs(folder, exist_ok=True)
            stages, errors[name] = timed_run(binary, folder, K, M)
            for stage, seconds in stages.items():
                times[name][stage].append(seconds)
    same = all(filecmp.cmp(os.path.join(work, "plain", f), os.path.join(work, "fast", f),
                           shallow=False) for f in OUTPUTS)
    print(f"\nK = {K}, M = {M}, N = {N}: median of {args.repeat} runs each, seconds")
    print(f"  {'stage':<20}{'plain':>10}{'fast':>10}{'plain/fast':>12}")
    for stage in STAGES:
        plain = statistics.median(times["plain"][stage])
        fast = statistics.median(times["fast"][stage])
        ratio = plain / fast if fast > 0 else float("inf")
        print(f"  {stage:<20}{plain:>10.3f}{fast:>10.3f}{ratio:>11.2f}x")
    print(f"  decode error: plain {errors['plain']}, fast {errors['fast']}")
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--fast", required=True)
    parser.add_argument("--plain", required=True)
    parser.add_argument("--make-example", required=True)
    parser.add_argument("--alloc-count")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--shapes", default="500x528x5000,256x64x20000")
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "kova-bench"))
    args = parser.parse_args()
    args.fast, args.plain = os.path.abspath(args.fast), os.path.abspath(args.plain)
    args.make_example = os.path.abspath(args.make_example)
    identical = True
    for shape in args.shapes.split(","):
        K, M, N = (int(v) for v in shape.split("x"))
        identical = bench_shape(args, K, M, N) and identical
    sys.exit(0 if identical else 1)


if __name__ == "__main__":
    main()
