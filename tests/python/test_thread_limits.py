"""The worker pool when threads are scarce, when many Python threads call at once, and what
its workers cost in memory.

The pool is one per process. However many Python threads call, the process holds at most the
pool's workers, the callers and a few threads of its own. When the system refuses a thread the
pool carries on with the workers it has, or with none, the chunks then running on the calling
thread: no call ends the process over a thread. Chunk boundaries depend on the problem size
alone, so a result keeps its bits whichever threads computed it.

Each check runs in a fresh interpreter whose pool size is fixed by OMP_NUM_THREADS, so that the
threads counted are the pool's alone and nothing else in the test process has started it yet.
The inputs are made here and handed over pickled: the child imports nothing it would have to
load after its address space is capped (NumPy would also start threads of its own).
"""

import ast
import os
import pickle
import platform
import re
import sys

import pytest

import _tarn
from tarn_testing import (HERE, bits, centred_panel, run_side_by_side, under_address_sanitizer,
                          write_trio)

np = pytest.importorskip("numpy")

POOL_SIZE = 4
# The pool of the address-space cases. Its workers' stacks take 2 MiB each, so 63 of them need
# more address space than the larger headrooms below leave beside the call's own memory: those
# calls are refused some of their workers while they still have what they need.
REFUSAL_POOL_SIZE = 64
# Long enough for any machine, the sanitized build included, to finish one child's calls;
# reaching it means a hang.
TIMEOUT = 60

SOLVERS = ["solve", "solve_capped", "solve_sexed", "solve_sexed_capped"]

# 400 x 4000 doubles, 12.8 MB: the genotype copy alone is cut into seven bands of markers, and
# the products into several chunks each.
N, M = 400, 4000
RIDGE = 0.01
# A bound this many times the quadratic term of the uniform contribution, and caps of a tenth,
# are met with a support of about ten candidates, most of them at their caps where there are
# caps, within a few dozen products: every solver returns "Solved", and soon.
K_FACTOR = 10000.0
CAP = 0.1

# 2400 individuals x 1000 markers: 19.2 MB of genotype bytes, which read_plink copies out on the
# pool in three chunks of 8 MiB.
TRIO_INDIVIDUALS, TRIO_MARKERS = 2400, 1000


def child_environment(pool_size):
    return dict(os.environ, OMP_NUM_THREADS=str(pool_size))


def run_children(commands, pool_size=POOL_SIZE):
    return run_side_by_side(commands, TIMEOUT, env=child_environment(pool_size))


def panel(seed, n=N, m=M):
    """A random centred n x m panel as genotype bytes, its scale s, and the bound k."""
    z, s, uniform_quad = centred_panel(n, m, seed, RIDGE)
    return z, s, K_FACTOR * uniform_quad


def solver_kwargs(function, z, s, k, trait_seed, n=N, m=M):
    kwargs = {"z": z, "n": n, "m": m, "s": s, "ridge": RIDGE,
              "b": np.random.default_rng(trait_seed).normal(size=n).tolist(), "k": k}
    if "sexed" in function:
        kwargs["male"] = [i % 2 == 0 for i in range(n)]
    if "capped" in function:
        kwargs["caps"] = [CAP] * n
    return kwargs


@pytest.fixture(scope="module")
def entry_point_calls(tmp_path_factory):
    """Each entry point with arguments that make it use the pool: name -> (function, kwargs)."""
    directory = tmp_path_factory.mktemp("thread_limits")
    z, s, k = panel(20240611)
    calls = {function: (function, solver_kwargs(function, z, s, k, trait_seed=1))
             for function in SOLVERS}
    prefix = str(directory / "panel")
    rng = np.random.default_rng(5)
    write_trio(prefix,
               [f"f{i} i{i} 0 0 {1 + i % 2} -9" for i in range(TRIO_INDIVIDUALS)],
               [f"1 rs{j} 0 {j + 1} A C" for j in range(TRIO_MARKERS)],
               rng.integers(0, 256, size=TRIO_MARKERS * TRIO_INDIVIDUALS // 4,
                            dtype=np.uint8).tobytes())
    calls["read_plink"] = ("read_plink", {"prefix": prefix})
    return calls, directory


def pickled(directory, name, value):
    path = str(directory / f"{name}.pickle")
    with open(path, "wb") as file:
        pickle.dump(value, file)
    return path


# ---------------------------------------------------------------------------------------------
# No thread to be had
#
# The child caps its address space a little above its size and then makes one call. A thread's
# stack is mapped whole when the thread starts, so with a small headroom the system refuses the
# pool's workers, some or all of them, while the call may still have the memory it needs; with
# none at all the call itself cannot allocate. Each headroom runs in a child of its own, since
# the pool starts its workers once, at the first call that needs them.

CAPPED_CALL = """
import pickle
import resource
import sys

sys.path.insert(0, sys.argv[1])
import _tarn
from tarn_testing import bits, status_field

with open(sys.argv[2], "rb") as inputs:
    function, kwargs = pickle.load(inputs)
call = getattr(_tarn, function)
headroom = int(sys.argv[3])
limits = resource.getrlimit(resource.RLIMIT_AS)
if headroom >= 0:
    resource.setrlimit(resource.RLIMIT_AS,
                       (status_field("VmSize") * 1024 + headroom, limits[1]))
try:
    outcome = ("returned", call(**kwargs))
except BaseException as error:
    outcome = ("raised", error)
resource.setrlimit(resource.RLIMIT_AS, limits)

if outcome[0] == "returned":
    report = ("returned", bits(outcome[1]))
else:
    kind = type(outcome[1])
    report = ("raised", f"{kind.__module__}.{kind.__qualname__}",
              kind.__bases__ == (BaseException,), str(outcome[1]))
print(repr((report, status_field("Threads"))))
"""

# (headroom above the process's size, thread stack size or None for the default), in MiB. The
# last case gives the interpreter's own threads stacks larger than the headroom (glibc sizes
# them from RLIMIT_STACK); the pool's workers keep stacks of their own size.
CAPS = [(0, None), (4, None), (16, None), (60, None), (100, None), (100, 1024)]

# The messages of the module's allocation-failure exception: an allocation in the core or the
# module that threw, or an object the interpreter could not create.
ALLOCATION_FAILURE = re.compile(r"([^:]+: )?memory could not be allocated|could not create [^:]+")


def capped_call_command(inputs, headroom_mib, stack_mib):
    command = [sys.executable, "-c", CAPPED_CALL, HERE, inputs,
               str(-1 if headroom_mib is None else headroom_mib << 20)]
    if stack_mib is None:
        return command
    return ["sh", "-c", f'ulimit -s {stack_mib << 10} && exec "$@"', "sh"] + command


@pytest.mark.skipif(under_address_sanitizer(),
                    reason="AddressSanitizer maps terabytes of shadow memory at start-up, so no "
                           "address-space cap can sit a little above the process's size")
@pytest.mark.parametrize("entry_point", SOLVERS + ["read_plink"])
def test_a_call_refused_threads_returns_its_result_or_the_allocation_failure(entry_point_calls,
                                                                              entry_point):
    calls, directory = entry_point_calls
    function, kwargs = calls[entry_point]
    expected = bits(getattr(_tarn, function)(**kwargs))
    inputs = pickled(directory, entry_point, calls[entry_point])

    cases = [("uncapped", None, None)] + [
        (f"headroom {headroom} MiB, stacks of {stack or 'default'} MiB", headroom, stack)
        for headroom, stack in CAPS]
    outcomes = run_children([capped_call_command(inputs, headroom, stack)
                             for _, headroom, stack in cases], pool_size=REFUSAL_POOL_SIZE)

    reports = {}
    for (case, _, _), (status, stdout, stderr) in zip(cases, outcomes):
        assert status == 0, f"{case}: exit status {status}\n{stderr}"
        report, threads = ast.literal_eval(stdout)
        if report[0] == "returned":
            assert report[1] == expected, case
            assert stderr == "", case
        else:
            _, class_name, derives_from_base_exception, message = report
            assert (class_name, derives_from_base_exception) == ("_tarn.InternalFailure", True)
            assert ALLOCATION_FAILURE.fullmatch(message), f"{case}: {message}"
            # A MemoryError the interpreter had pending is reported first, as unraisable.
            assert stderr.splitlines()[-1] == f"_tarn: internal failure: {message}", case
        reports[case] = (report[0], threads)

    uncapped, pool_threads = reports.pop("uncapped")
    assert uncapped == "returned" and pool_threads > 1
    # Not vacuous: some capped call was refused a worker the uncapped call had, and returned.
    refused = [case for case, (kind, threads) in reports.items()
               if kind == "returned" and threads < pool_threads]
    assert refused, f"uncapped: {pool_threads} threads; capped: {reports}"


# ---------------------------------------------------------------------------------------------
# Many callers, one pool
#
# Every caller has its own trait values and all start together, each call cutting its work
# into chunks for the pool. A monitor samples the process's thread count meanwhile, and the count
# is taken once more when every call has returned and no caller has ended yet.

CALLERS = 16

MANY_CALLERS = """
import pickle
import sys
import threading

sys.path.insert(0, sys.argv[1])
import _tarn
from tarn_testing import bits, status_field


def thread_count():
    return status_field("Threads")


with open(sys.argv[2], "rb") as inputs:
    calls = pickle.load(inputs)
results = [None] * len(calls)
finished = threading.Event()
counts = [thread_count()]
# All callers start together. Each then stays until all have called, so that every thread that
# any call left behind is still there when the last caller arrives and the count is taken.
start = threading.Barrier(len(calls))
called = threading.Barrier(len(calls), action=lambda: counts.append(thread_count()))


def monitor():
    while not finished.is_set():
        counts.append(thread_count())
        finished.wait(0.0005)


def caller(index):
    function, kwargs = calls[index]
    start.wait()
    try:
        results[index] = bits(getattr(_tarn, function)(**kwargs))
    finally:
        called.wait()


watcher = threading.Thread(target=monitor)
watcher.start()
callers = [threading.Thread(target=caller, args=(index,)) for index in range(len(calls))]
for thread in callers:
    thread.start()
for thread in callers:
    thread.join()
finished.set()
watcher.join()
print(repr((max(counts), results)))
"""


def test_many_callers_share_one_pool_and_get_sequential_results(tmp_path):
    z, s, k = panel(20240611)
    calls = [(SOLVERS[index % len(SOLVERS)],
              solver_kwargs(SOLVERS[index % len(SOLVERS)], z, s, k, trait_seed=100 + index))
             for index in range(CALLERS)]
    expected = [bits(getattr(_tarn, function)(**kwargs)) for function, kwargs in calls]
    inputs = pickled(tmp_path, "calls", calls)

    [(status, stdout, stderr)] = run_children(
        [[sys.executable, "-c", MANY_CALLERS, HERE, inputs]])
    assert status == 0, stderr
    peak, results = ast.literal_eval(stdout)

    assert results == expected
    bound = (POOL_SIZE  # the pool: its size - 1 workers, counted whole as one to spare
             + CALLERS  # the Python threads that call, each computing its own chunks too
             + 1        # the main thread
             + 1        # the monitor
             + 2)       # a thread or two the interpreter or the C library may start
    assert peak <= bound
    # The pool did run: at least one worker besides the callers, the main thread and the monitor.
    assert peak > CALLERS + 2


# ---------------------------------------------------------------------------------------------
# What a worker costs
#
# A worker costs the process its stack and nothing more, so that the pool's size does not decide
# how much address space the process holds besides. Two children make the same calls of every
# entry point, one with the large pool and one with a pool of one (no workers), and report their
# size and threads. Under glibc they also print malloc's statistics, a block headed "Arena N:"
# per arena: a worker that took an arena of its own, as one whose first use of thread-local
# storage goes through malloc does, costs 64 MiB of address space. glibc makes at most eight
# arenas per core, so even on two cores such workers would cost about 1 GiB here.

LARGE_POOL_SIZE = 64
# A worker maps its 2 MiB stack and a guard page below it; the third MiB is room to spare for
# what the C library and the kernel round up, and still far below an arena.
WORKER_BYTES_BOUND = 3 << 20

GLIBC = platform.libc_ver()[0] == "glibc"

POOL_MEMORY = """
import ctypes
import pickle
import sys

sys.path.insert(0, sys.argv[1])
import _tarn
from tarn_testing import status_field

with open(sys.argv[2], "rb") as inputs:
    calls = pickle.load(inputs)
for function, kwargs in calls:
    getattr(_tarn, function)(**kwargs)
print(repr((status_field("VmSize"), status_field("Threads"))), flush=True)
if sys.argv[3] == "glibc":
    ctypes.CDLL(None).malloc_stats()
"""


@pytest.mark.skipif(under_address_sanitizer(),
                    reason="AddressSanitizer gives every thread memory of its own (a fake stack, "
                           "allocator caches), so there a worker costs more than its stack")
def test_a_worker_costs_its_stack_and_no_more(entry_point_calls):
    calls, directory = entry_point_calls
    inputs = pickled(directory, "every_entry_point", list(calls.values()))
    command = [sys.executable, "-c", POOL_MEMORY, HERE, inputs, "glibc" if GLIBC else "other"]

    reports = {}
    for pool_size in (1, LARGE_POOL_SIZE):
        [(status, stdout, stderr)] = run_children([command], pool_size=pool_size)
        assert status == 0, stderr
        vm_size_kib, threads = ast.literal_eval(stdout)
        reports[pool_size] = (vm_size_kib << 10, threads,
                              len(re.findall(r"^Arena \d+:$", stderr, re.MULTILINE)))

    (small_size, _, small_arenas), (large_size, large_threads, large_arenas) = (
        reports[1], reports[LARGE_POOL_SIZE])
    # Not vacuous: the large pool's workers were all started, and are all still there.
    assert large_threads >= LARGE_POOL_SIZE
    assert large_size - small_size <= (LARGE_POOL_SIZE - 1) * WORKER_BYTES_BOUND, reports
    if GLIBC:
        assert small_arenas >= 1, "malloc_stats printed no arena"
        assert large_arenas == small_arenas, reports


# ---------------------------------------------------------------------------------------------
# Many callers in a capped address space
#
# The large pool's stacks take about 130 MiB, and a process capped at 4,000,000 KiB has room for
# them, its callers' threads and their calls many times over. Workers that each held an arena
# as well would take nearly all of it: callers would then be refused threads or memory for their
# calls, or the C library would end the process when it could not give a worker the storage of
# its thread-local variables. (With glibc's limit of eight arenas per core, that takes a machine
# of eight cores or more; the cost of a worker above shows on any.)
#
# The callers arrive one after another, each calling as soon as its thread has started, while
# those before it are at work, as a server's threads take requests: every caller after the
# first finds the memory the workers have taken so far already gone, and must fit beside it.
# Callers released together at a barrier would instead all hold their threads and their calls'
# memory before any worker had run a chunk, and workers that each took far more than their
# stacks would merely be refused some of it, which nothing here would see.
#
# The child caps itself with its first statement, before the module, its inputs, the callers'
# threads or the pool are mapped: the same as `ulimit -v` in a shell around it, without the
# shell. Each caller has trait values of its own, so that a result handed to the wrong caller
# shows too; the child compares each result with the one the test process got uncapped, so that
# nothing large has to be sent back.

ADDRESS_SPACE_CAP_KIB = 4_000_000

CAPPED_CALLERS = """
import resource
import sys

resource.setrlimit(resource.RLIMIT_AS,
                   (int(sys.argv[3]) << 10, resource.getrlimit(resource.RLIMIT_AS)[1]))

import pickle
import threading

sys.path.insert(0, sys.argv[1])
import _tarn
from tarn_testing import bits

with open(sys.argv[2], "rb") as inputs:
    calls, expected = pickle.load(inputs)
matches = [None] * len(calls)


def caller(index):
    matches[index] = [bits(getattr(_tarn, function)(**kwargs)) == result
                      for (function, kwargs), result in zip(calls[index], expected[index])]


callers = [threading.Thread(target=caller, args=(index,)) for index in range(len(calls))]
for thread in callers:
    thread.start()
for thread in callers:
    thread.join()
print(repr(matches))
"""

# (callers, the entry points each calls in turn, the panel's individuals and markers)
CROWDS = [
    pytest.param(12, ["solve"], 600, 3000, id="12 callers of solve"),
    pytest.param(16, SOLVERS + ["read_plink"], N, M, id="16 callers of every entry point"),
]


@pytest.mark.skipif(under_address_sanitizer(),
                    reason="AddressSanitizer maps terabytes of shadow memory at start-up, far "
                           "beyond the cap")
@pytest.mark.parametrize(("callers", "entry_points", "n", "m"), CROWDS)
def test_many_callers_of_a_large_pool_fit_in_a_capped_address_space(entry_point_calls, tmp_path,
                                                                     callers, entry_points, n,
                                                                     m):
    fixture_calls, _ = entry_point_calls
    z, s, k = panel(20240611, n, m)
    calls = [[fixture_calls["read_plink"] if function == "read_plink" else
              (function, solver_kwargs(function, z, s, k, trait_seed=100 + index, n=n, m=m))
              for function in entry_points] for index in range(callers)]
    # Computed once per distinct call, so that the trio's genotypes, the same for every caller,
    # are handed over once.
    uncapped = {}
    for function, kwargs in (call for caller_calls in calls for call in caller_calls):
        if id(kwargs) not in uncapped:
            uncapped[id(kwargs)] = bits(getattr(_tarn, function)(**kwargs))
    expected = [[uncapped[id(kwargs)] for _, kwargs in caller_calls] for caller_calls in calls]
    inputs = pickled(tmp_path, "calls", (calls, expected))

    [(status, stdout, stderr)] = run_children(
        [[sys.executable, "-c", CAPPED_CALLERS, HERE, inputs, str(ADDRESS_SPACE_CAP_KIB)]],
        pool_size=LARGE_POOL_SIZE)
    assert status == 0 and stderr == "", f"exit status {status}\n{stderr}"
    assert ast.literal_eval(stdout) == [[True] * len(entry_points)] * callers
