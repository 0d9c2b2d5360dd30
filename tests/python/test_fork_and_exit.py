"""The module in a child made by fork(), and in daemon threads when the interpreter exits.

A child made by fork() has none of its parent's worker threads. A child of a process that has
used the worker pool must still finish every call, with the bits its parent gets.

While the interpreter finalises, CPython (up to 3.13) ends every other thread that wants the
interpreter lock back by unwinding its stack. A thread inside a call of the module, in the
core or in Python code that the module called, must unwind through it without taking the
process down.
"""

import functools
import multiprocessing
import os
import pickle
import select
import signal
import sys
import textwrap
import threading
import time
import traceback

import pytest

import _tarn
from tarn_testing import DATA_DIR, bits, centred_panel, run_side_by_side, write_trio

np = pytest.importorskip("numpy")

# Long enough for any machine, the sanitized build included, to finish the calls below;
# reaching it means a hang.
TIMEOUT = 60

# os.fork() warns from Python 3.12 on when the process has other threads: here the pool's idle
# workers, which the child does not need.
pytestmark = pytest.mark.filterwarnings("ignore:.*use of fork\\(\\) may lead to deadlocks")


# ---------------------------------------------------------------------------------------------
# Forked children
#
# Each parent call below is large enough to hand the genotype copy and the products to the
# pool in several chunks, so that on a machine with more than one processor the parent has a
# team of workers when it forks.

N, M = 200, 1400
RIDGE = 0.01


@functools.lru_cache(maxsize=None)
def large_panel():
    """The large panel as genotype bytes, its scale s, and the quadratic term of the uniform
    contribution, from which the bounds k are set."""
    return centred_panel(N, M, 20240611, RIDGE)


def large_solve_kwargs(function, k_factor=1.5, trait_seed=1):
    """The arguments of a solve on the large panel."""
    z, s, uniform_quad = large_panel()
    rng = np.random.default_rng(trait_seed)
    kwargs = {"z": z, "n": N, "m": M, "s": s, "ridge": RIDGE, "b": rng.normal(size=N).tolist(),
              "k": k_factor * uniform_quad}
    if "sexed" in function:
        kwargs["male"] = [i % 2 == 0 for i in range(N)]
    if "capped" in function:
        kwargs["caps"] = [0.02] * N
    return kwargs


def large_solve(function, k_factor=1.5, trait_seed=1):
    """A solve on the large panel, in a form compared bit for bit."""
    return bits(getattr(_tarn, function)(**large_solve_kwargs(function, k_factor, trait_seed)))


def in_forked_child(call):
    """What call() returns in a child made by os.fork(), sent back pickled through a pipe. A
    child that has not finished within TIMEOUT is killed and fails the test."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.close(read_end)
            with os.fdopen(write_end, "wb") as pipe:
                pickle.dump(call(), pipe)
            status = 0
        except BaseException:  # noqa: BLE001 - the child reports everything, then leaves
            traceback.print_exc()
        finally:
            os._exit(status)
    os.close(write_end)
    deadline = time.monotonic() + TIMEOUT
    received = []
    with os.fdopen(read_end, "rb") as pipe:
        while True:
            ready, _, _ = select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                pytest.fail(f"the forked child did not finish within {TIMEOUT} s")
            chunk = os.read(pipe.fileno(), 1 << 20)
            if not chunk:
                break
            received.append(chunk)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    return pickle.loads(b"".join(received))


@pytest.mark.parametrize("function",
                         ["solve", "solve_capped", "solve_sexed", "solve_sexed_capped"])
def test_a_forked_child_solves_as_its_parent(function):
    call = functools.partial(large_solve, function)
    expected = call()
    assert in_forked_child(call) == expected


# 20000 individuals x 200 markers: 32 MB of genotype bytes, copied out by the pool in chunks.
TRIO_INDIVIDUALS, TRIO_MARKERS = 20000, 200


@pytest.fixture(scope="module")
def large_trio(tmp_path_factory):
    prefix = str(tmp_path_factory.mktemp("large_trio") / "panel")
    rng = np.random.default_rng(5)
    fam = [f"f{i} i{i} 0 0 {1 + i % 2} -9" for i in range(TRIO_INDIVIDUALS)]
    bim = [f"1 rs{j} 0 {j + 1} A C" for j in range(TRIO_MARKERS)]
    # Every byte value is four valid genotype codes, missing ones included.
    blocks = rng.integers(0, 256, size=TRIO_MARKERS * TRIO_INDIVIDUALS // 4, dtype=np.uint8)
    write_trio(prefix, fam, bim, blocks.tobytes())
    return prefix


def test_a_forked_child_reads_as_its_parent(large_trio):
    def call():
        return bits(_tarn.read_plink(large_trio))

    expected = call()
    assert in_forked_child(call) == expected


# A grid of bounds and trait values, the classic work of a pool of worker processes.
GRID = [(1.2, 1), (1.5, 1), (1.2, 2), (2.0, 3)]


def solve_grid_point(point):
    k_factor, trait_seed = point
    return large_solve("solve", k_factor, trait_seed)


def test_a_pool_of_forked_workers_solves_as_the_parent():
    expected = [solve_grid_point(point) for point in GRID]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        results = pool.map_async(solve_grid_point, GRID).get(timeout=TIMEOUT)
    assert results == expected


# A fork while another thread of the parent is inside a call: that thread's call holds the pool
# (its workers busy, whatever it has locked) at the moment of the fork, and none of it is in the
# child. The child's own calls must still finish, with the parent's bits.

# A fork may land between two of the other thread's calls; it is then made again.
FORK_ATTEMPTS = 5


def test_a_child_forked_while_another_thread_is_inside_a_call_solves_as_its_parent(large_trio):
    functions = ["solve", "solve_capped", "solve_sexed", "solve_sexed_capped"]

    def every_call():
        return ([large_solve(function) for function in functions]
                + [bits(_tarn.read_plink(large_trio))])

    expected = every_call()
    busy_calls = [(getattr(_tarn, function), large_solve_kwargs(function, trait_seed=7))
                  for function in functions] + [(_tarn.read_plink, {"prefix": large_trio})]
    # The other thread's calls begun and ended; the child sees them as they were at the fork.
    begun, ended = [0], [0]
    calling = threading.Event()
    stop = threading.Event()

    def call_in_a_loop():
        while not stop.is_set():
            function, kwargs = busy_calls[begun[0] % len(busy_calls)]
            calling.set()
            begun[0] += 1
            function(**kwargs)
            ended[0] += 1

    def in_child():
        return begun[0] > ended[0], every_call()

    thread = threading.Thread(target=call_in_a_loop)
    thread.start()
    try:
        assert calling.wait(TIMEOUT)
        for _ in range(FORK_ATTEMPTS):
            forked_inside_a_call, results = in_forked_child(in_child)
            if forked_inside_a_call:
                break
    finally:
        stop.set()
        thread.join(TIMEOUT)
    assert forked_inside_a_call
    assert results == expected
    assert not thread.is_alive()


# ---------------------------------------------------------------------------------------------
# Daemon threads inside calls when the interpreter exits
#
# Each script starts four daemon threads that call the module in a loop and then lets the
# interpreter end. Before this was mended most runs, and with the slow finaliser all of them,
# aborted with "terminate called without an active exception".

SCRIPT_HEAD = """
import sys, threading, time
import _tarn

n, m = 50, 50
z = bytes(8 * n * m)

def in_daemon_threads(call):
    for _ in range(4):
        threading.Thread(target=lambda: [call() for _ in iter(int, 1)], daemon=True).start()
    time.sleep(0.2)
"""

# Sleeps while the interpreter finalises the module's globals, so that the threads come back
# for the lock in the middle of finalisation.
SLOW_FINALISER = """
class SlowFinaliser:
    def __del__(self):
        time.sleep(0.1)

slow = SlowFinaliser()
"""

SOLVE = "in_daemon_threads(lambda: _tarn.solve(z, n, m, 1.0, 1e-6, [1.0] * n, 1.0))"
READ_PLINK = "in_daemon_threads(lambda: _tarn.read_plink(sys.argv[1]))"

EXIT_SCRIPTS = {
    # The threads are in the core, or taking the lock back after it.
    "solve": SOLVE,
    "read_plink": READ_PLINK,
    "solve with a slow finaliser": SLOW_FINALISER + SOLVE,
    "read_plink with a slow finaliser": SLOW_FINALISER + READ_PLINK,
    # The threads are in Python code that the argument conversion calls.
    "conversion": """
class SlowFloat:
    def __float__(self):
        time.sleep(0.001)
        return 1.0

b = [SlowFloat()] * n
in_daemon_threads(lambda: _tarn.solve(z, n, m, 1.0, 1e-6, b, 1.0))
""",
    # The threads are in a __del__ that runs when the module lets go of an item it converted:
    # each item is made afresh by __getitem__, so the module holds the last reference.
    "finaliser of a converted item": """
class Item:
    def __float__(self):
        return 1.0

    def __del__(self):
        time.sleep(0.001)

class FreshItems:
    def __len__(self):
        return n

    def __getitem__(self, index):
        if index >= n:
            raise IndexError(index)
        return Item()

in_daemon_threads(lambda: _tarn.solve(z, n, m, 1.0, 1e-6, FreshItems(), 1.0))
""",
}

RUNS = 4
TRIO = os.path.join(DATA_DIR, "plink_sim", "sim")


def run_script_side_by_side(script, runs):
    """Runs `script` in `runs` fresh interpreters at once; their exit statuses and standard
    errors. A run that has not ended within TIMEOUT fails the test."""
    outcomes = run_side_by_side([[sys.executable, "-c", script, TRIO]] * runs, TIMEOUT)
    return [(status, stderr) for status, _, stderr in outcomes]


@pytest.mark.parametrize("body", EXIT_SCRIPTS.values(), ids=EXIT_SCRIPTS.keys())
def test_daemon_threads_inside_calls_let_the_interpreter_exit(body):
    script = SCRIPT_HEAD + textwrap.dedent(body)
    assert run_script_side_by_side(script, RUNS) == [(0, "")] * RUNS
