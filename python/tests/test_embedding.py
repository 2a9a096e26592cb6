"""kova inside a Python process: the installed package, threads, Ctrl-C,
memory limits and the C library's own state."""
import ctypes
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import kova

K = 12


def run_python(code, **kwargs):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, **kwargs)


def test_the_installed_package_imports_beside_a_folder_named_kova(tmp_path):
    (tmp_path / "kova" / "src").mkdir(parents=True)  # a clone of the repository
    done = run_python("import kova; print(kova.normalize([[1.0, 3.0]]).tolist())", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "[[-0.7071067811865475, 0.7071067811865475]]\n"


def run_at_once(calls):
    """Runs the calls on threads of their own, started together; their results."""
    start = threading.Barrier(len(calls))
    results = [None] * len(calls)

    def work(i):
        start.wait()
        results[i] = calls[i]()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def test_threads_train_and_encode_at_once_with_the_bits_of_lone_calls(samples):
    seeds = range(4)
    alone = [kova.train(samples, K, seed=s, epochs=2) for s in seeds]
    at_once = run_at_once([lambda s=s: kova.train(samples, K, seed=s, epochs=2) for s in seeds])
    for (D, Z), (D2, Z2) in zip(alone, at_once):
        assert np.array_equal(D, D2) and np.array_equal(Z, Z2)

    D = alone[0][0]
    whole = kova.encode(samples, D, seed=8)
    quarter = len(samples) // 4
    parts = run_at_once([lambda a=a: kova.encode(samples[a:a + quarter], D, seed=8, start=a)
                         for a in range(0, len(samples), quarter)])
    assert np.array_equal(np.vstack(parts), whole)


def test_the_c_library_rand_sequence_is_left_alone(samples):
    libc = ctypes.CDLL(None)
    libc.srand(12345)
    expected = [libc.rand() for _ in range(4)]
    libc.srand(12345)
    drawn = [libc.rand()]
    D = kova.train(samples, K, seed=1, epochs=1)[0]
    drawn.append(libc.rand())
    kova.train(samples, K, init="random", epochs=1)
    drawn.append(libc.rand())
    kova.encode(samples, D)
    drawn.append(libc.rand())
    assert drawn == expected


INTERRUPTED = """
import signal, sys, time
import numpy as np
import kova
signal.signal(signal.SIGINT, signal.default_int_handler)  # even where SIGINT is ignored
X = np.random.default_rng(0).standard_normal((2000, 32))
D = np.random.default_rng(1).standard_normal((256, 32))
print("running", flush=True)
start = time.monotonic()
try:
    if sys.argv[1] == "train":
        kova.train(X, 32, epochs=100000, seed=1)
    else:
        kova.encode(np.tile(X, (50, 1)), D, tol=0.0, max_codings=10**6, seed=1, n_jobs=2)
except KeyboardInterrupt:
    print("interrupted after %.2f s" % (time.monotonic() - start), flush=True)
"""


@pytest.mark.parametrize("call", ["train", "encode"])
def test_ctrl_c_raises_keyboard_interrupt(call):
    # Uninterrupted, the call would take hours.
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, call], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline() == "running\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0 and out.startswith("interrupted after")


UNDER_LIMITS = """
import os, resource
import numpy as np
import kova
X = np.random.default_rng(0).standard_normal((2000, 64))
reference = kova.train(X, 128, epochs=1, seed=3)[0]
page = os.sysconf("SC_PAGE_SIZE")
base = int(open("/proc/self/statm").read().split()[0]) * page
_, hard = resource.getrlimit(resource.RLIMIT_AS)
outcomes = []
for step in range(64):
    resource.setrlimit(resource.RLIMIT_AS, (base + step * 2**17, hard))
    try:
        kova.train(X, 128, epochs=1, seed=3)
        outcomes.append("done")
    except MemoryError:
        outcomes.append("MemoryError")
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
assert np.array_equal(kova.train(X, 128, epochs=1, seed=3)[0], reference)
print(" ".join(outcomes))
"""


def test_under_memory_limits_train_raises_memory_error_or_succeeds():
    done = run_python(UNDER_LIMITS, timeout=300)
    assert done.returncode == 0, done.stderr
    outcomes = done.stdout.split()
    # From nothing fitting to everything fitting, and nothing else.
    assert outcomes[0] == "MemoryError" and outcomes[-1] == "done"
    assert set(outcomes) == {"MemoryError", "done"}
