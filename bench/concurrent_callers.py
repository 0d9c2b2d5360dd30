"""T solve calls in one process, each with a b of its own: made one after another on the main
thread, and made at once from T Python threads; with the process's OS thread count sampled while
the threads run. worker.py runs it as `python worker.py concurrent '<json arguments>'`, which
holds NumPy's BLAS to one thread before NumPy is imported.
"""

from __future__ import annotations

import math
import os
import threading
import time

import numpy as np

import _tarn


def thread_count() -> int:
    """The process's OS threads, as the kernel counts them."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise RuntimeError("/proc/self/status has no Threads: line")


def cgroup_cpu_limit() -> int:
    """The control group's CPU quota in whole processors, rounded up; 0 for none."""
    try:
        quota, period = open("/sys/fs/cgroup/cpu.max").read().split()[:2]
        if quota != "max" and float(period) > 0 and float(quota) > 0:
            return math.ceil(float(quota) / float(period))
    except (OSError, ValueError):
        pass
    try:
        quota = float(open("/sys/fs/cgroup/cpu/cpu.cfs_quota_us").read())
        period = float(open("/sys/fs/cgroup/cpu/cpu.cfs_period_us").read())
        if quota > 0 and period > 0:
            return math.ceil(quota / period)
    except (OSError, ValueError):
        pass
    return 0


def pool_size() -> int:
    """The worker count that the module sizes its pool to: OMP_NUM_THREADS when set, else the
    processors this process may run on, limited by a control group's CPU quota."""
    # The module reads the first entry of the list and ignores anything but a positive count.
    first = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if first.isdigit() and int(first) > 0:
        return int(first)
    workers = len(os.sched_getaffinity(0))
    quota = cgroup_cpu_limit()
    return min(workers, quota) if quota > 0 else workers


def fingerprint(result: dict) -> tuple:
    """Every field of a result, each float as its exact bits."""
    return (
        result["status"],
        tuple(result["support"]),
        np.array(result["c"], dtype=np.float64).tobytes(),
        np.float64(result["gain"]).tobytes(),
        np.float64(result["quad"]).tobytes(),
        result["iterations"],
        result["products"],
    )


def caller_values(b: np.ndarray, callers: int, seed: int) -> list[list[float]]:
    """A b of its own for every caller: the panel's own for the first, and for each other the
    panel's plus seeded noise of standard deviation 0.1 (b's own is about 1.1). Every call then
    solves a problem of the same kind as the solve rows', with a support and weights of its own,
    so a result handed to the wrong caller cannot pass for the right one."""
    values = [b.tolist()]
    for caller in range(1, callers):
        rng = np.random.default_rng([seed, caller])
        values.append((b + 0.1 * rng.standard_normal(b.size)).tolist())
    return values


class ThreadMonitor:
    """Samples the process's thread count every millisecond, on a thread of its own, until
    stopped; the peak includes the monitor itself."""

    def __init__(self):
        self.peak = thread_count()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self) -> None:
        while not self._stop.is_set():
            self.peak = max(self.peak, thread_count())
            self._stop.wait(0.001)

    def __enter__(self) -> "ThreadMonitor":
        self._thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self._stop.set()
        self._thread.join()


def in_turn(call, values: list) -> tuple[float, list]:
    start = time.perf_counter()
    results = [call(b) for b in values]
    return time.perf_counter() - start, results


def at_once(call, values: list) -> tuple[float, list, int]:
    """The calls from one thread each, started together behind a barrier: the wall from the
    barrier's release to the last join, the results, and the peak thread count meanwhile."""
    results: list = [None] * len(values)
    failures: list[BaseException] = []
    released: list[float] = []
    # The barrier's action runs once every caller has arrived and before any is let go.
    barrier = threading.Barrier(len(values), action=lambda: released.append(time.perf_counter()))

    def caller(index: int) -> None:
        barrier.wait()
        try:
            results[index] = call(values[index])
        except BaseException as failure:  # re-raised on the main thread below
            failures.append(failure)

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(len(values))]
    with ThreadMonitor() as monitor:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        end = time.perf_counter()
    if failures:
        raise failures[0]
    return end - released[0], results, monitor.peak


def measure(z: bytes, a: dict) -> dict:
    """The T calls in turn and at once, alternating in order over the repetitions so that
    neither always runs on a machine the other has just warmed."""
    n, m, s, ridge, k, max_iter = a["n"], a["m"], a["s"], a["ridge"], a["k"], a["max_iter"]
    values = caller_values(np.load(a["b_path"]), a["callers"], a["seed"])

    def call(b: list[float]) -> dict:
        return _tarn.solve(z, n, m, s, ridge, b, k, max_iter)

    before_first_call = thread_count()
    # One call that stops after its first product, so that neither phase pays for starting the
    # module's workers.
    _tarn.solve(z, n, m, s, ridge, values[0], k, 0)
    at_rest = thread_count()

    sequential_s, concurrent_s, peaks = [], [], []
    reference = None
    concurrent_identical = sequential_repeatable = True
    for rep in range(a["reps"]):
        for together in ((False, True) if rep % 2 == 0 else (True, False)):
            if together:
                wall, results, peak = at_once(call, values)
                concurrent_s.append(wall)
                peaks.append(peak)
            else:
                wall, results = in_turn(call, values)
                sequential_s.append(wall)
            prints = [fingerprint(r) for r in results]
            del results
            if reference is None:
                # The first repetition runs the calls in turn first: they are the reference.
                reference = prints
                summaries = [{"support": len(p[1]), "iterations": p[5], "products": p[6],
                              "status": p[0]} for p in prints]
            elif together:
                concurrent_identical &= prints == reference
            else:
                sequential_repeatable &= prints == reference
    return {
        "callers": a["callers"],
        "k": k,
        "pool": pool_size(),
        "threads_before_first_call": before_first_call,
        "threads_at_rest": at_rest,
        "peak_threads": max(peaks),
        "sequential_s": sorted(sequential_s),
        "concurrent_s": sorted(concurrent_s),
        "identical": concurrent_identical,
        "sequential_repeatable": sequential_repeatable,
        "calls": summaries,
    }
