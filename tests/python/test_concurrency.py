"""The five functions called from many Python threads at once.

Every call releases the interpreter lock for its core work and shares nothing with other calls,
so calls made side by side must give what the same calls give one after another, bit for bit,
errors included. The two objects that the argument conversion makes on first use (the class
collections.abc.Sequence for one of its messages, and the name add_note) must be made once
even when many threads need them at the same moment, without a deadlock, also when the making
itself runs Python code that calls back into the module.
"""

import math
import operator
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import _tarn
from tarn_testing import DATA_DIR, bits, genotype_bytes, raised

np = pytest.importorskip("numpy")

THREADS = 8
CALLS_PER_THREAD = 25
# Long enough for any machine to finish the few calls of the subprocesses below; reaching it
# means a deadlock.
SUBPROCESS_TIMEOUT = 120

PREFIXES = [
    os.path.join(DATA_DIR, "plink_sim", "sim"),
    os.path.normpath(os.path.join(DATA_DIR, os.pardir, os.pardir, "examples", "sim")),
]


def outcome(function, kwargs):
    """What a call gives, in a form compared bit for bit: its result with every float as its
    8 bytes (so NaN equals itself and -0.0 differs from 0.0), or its exception's type, text
    and notes."""
    try:
        return "returned", bits(getattr(_tarn, function)(**kwargs))
    except BaseException as error:  # noqa: BLE001 - errors are compared too
        return "raised", type(error), str(error), getattr(error, "__notes__", None)


def solver_calls(panel, seed, k, max_iter):
    """The four solvers on one panel, with values, sexes and caps drawn from `seed`."""
    n, m = panel["n"], panel["m"]
    rng = np.random.default_rng(seed)
    common = {"z": panel["z"], "n": n, "m": m, "s": panel["s"], "ridge": 0.01,
              "b": rng.normal(size=n).tolist(), "k": k, "max_iter": max_iter}
    male = [bool(x) for x in rng.integers(0, 2, size=n)]
    caps = rng.uniform(0.05, 0.5, size=n).tolist()
    return [
        ("solve", common),
        ("solve_capped", dict(common, caps=caps)),
        ("solve_sexed", dict(common, male=male)),
        ("solve_sexed_capped", dict(common, male=male, caps=caps)),
    ]


def all_calls():
    small, large = (_tarn.read_plink(prefix) for prefix in PREFIXES)
    odd = genotype_bytes([[math.nan, -0.0, 1.0], [math.inf, 2.0, -1.0], [0.5, -0.0, 3.0]])
    odd_panel = {"z": odd, "n": 3, "m": 3, "s": 1.0}
    calls = [("read_plink", {"prefix": prefix}) for prefix in PREFIXES]
    calls += solver_calls(small, 1, 0.1, 10000)
    calls += solver_calls(small, 2, 0.5, 10000)
    # Bounded passes: the large panel's calls stay short whatever their status.
    calls += solver_calls(large, 3, 0.2, 40)
    calls += solver_calls(odd_panel, 4, 1.0, 20)
    # Failures travel the same paths: notes, the bodies' checks, the reader's faults.
    calls += [
        ("read_plink", {"prefix": PREFIXES[0] + ".missing"}),
        ("read_plink", {"prefix": "\udc80"}),
        ("solve", {"z": odd, "n": 3, "m": 3, "s": 1.0, "ridge": 0.0, "b": {1.0}, "k": 1.0}),
        ("solve_capped", {"z": odd, "n": 3, "m": 3, "s": 1.0, "ridge": 0.0, "b": [1.0] * 3,
                          "caps": [1.0, None, 1.0], "k": 1.0}),
        ("solve_sexed", {"z": odd, "n": 3, "m": 3, "s": 1.0, "ridge": 0.0, "b": [1.0] * 2,
                         "male": [True] * 3, "k": 1.0}),
        ("solve_sexed_capped", {"z": odd, "n": 3, "m": 4, "s": 1.0, "ridge": 0.0,
                                "b": [1.0] * 3, "male": [True] * 3, "caps": [1.0] * 3,
                                "k": 1.0, "max_iter": -1}),
    ]
    return calls


def test_threads_calling_at_once_get_what_sequential_calls_get():
    calls = all_calls()
    expected = [outcome(function, kwargs) for function, kwargs in calls]
    kinds = {entry[0] for entry in expected}
    assert kinds == {"returned", "raised"}

    barrier = threading.Barrier(THREADS)
    received = [[] for _ in range(THREADS)]

    def work(thread):
        barrier.wait()
        # Each thread walks the calls from its own starting point, so that different calls,
        # and the same call, run side by side.
        for step in range(CALLS_PER_THREAD):
            index = (thread * 5 + step) % len(calls)
            function, kwargs = calls[index]
            received[thread].append((index, outcome(function, kwargs)))

    threads = [threading.Thread(target=work, args=(thread,)) for thread in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    held = 0
    for results in received:
        assert len(results) == CALLS_PER_THREAD
        for index, result in results:
            assert result == expected[index], calls[index][0]
            held += 1
    assert held == THREADS * CALLS_PER_THREAD


# ---------------------------------------------------------------------------------------------
# The objects made on first use, in a fresh interpreter where nothing has made them yet


def run_fresh(script):
    """Runs `script` in a new interpreter and returns its standard output; a timeout there is
    a deadlock here."""
    completed = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
        timeout=SUBPROCESS_TIMEOUT, check=False)
    assert completed.returncode == 0, completed.stderr
    return completed.stdout


# Counts the imports of collections.abc, which the module makes to fetch Sequence, and holds
# each one open for a moment so that the other threads arrive while the class is being made.
COUNTING_IMPORTS = """
    import builtins, threading, time
    import _tarn

    imports = []
    original_import = builtins.__import__

    def counting_import(name, *args, **kwargs):
        if name == "collections.abc":
            imports.append(threading.get_ident())
            time.sleep(0.05)
        return original_import(name, *args, **kwargs)

    builtins.__import__ = counting_import
"""


def test_first_uses_racing_make_each_object_once():
    outcome_lines = run_fresh(COUNTING_IMPORTS + f"""
    THREADS = {THREADS}
    barrier = threading.Barrier(THREADS)
    errors = []

    def not_a_sequence():
        _tarn.solve(b"", 0, 0, 1.0, 1.0, set(), 1.0)

    def not_an_index():
        _tarn.solve(b"", None, 0, 1.0, 1.0, [], 1.0)

    def work(thread):
        # Half the threads need add_note first, the other half Sequence (and then add_note).
        order = [not_a_sequence, not_an_index]
        if thread % 2:
            order.reverse()
        barrier.wait()
        for call in order:
            try:
                call()
            except TypeError as error:
                errors.append((str(error), getattr(error, "__notes__", None)))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(len(imports))
    for error in sorted(set(map(repr, errors))):
        print(error)
    print(len(errors))
    """).splitlines()
    notes = hasattr(BaseException, "add_note")
    note = (lambda name: [f"while processing '{name}'"]) if notes else (lambda name: None)
    assert outcome_lines == [
        "1",
        repr((raised(operator.index, None)[1], note("n"))),
        repr(("'set' object is not an instance of 'Sequence'", note("b"))),
        str(2 * THREADS),
    ]


def test_a_call_made_while_sequence_is_being_made_on_the_same_thread():
    # The import that fetches Sequence runs Python code (here an import hook; a finaliser or a
    # signal handler would do the same), which calls the module again and needs Sequence too.
    lines = run_fresh(COUNTING_IMPORTS + """
    inner = []

    def calling_back(name, *args, **kwargs):
        if name == "collections.abc" and not inner:
            inner.append(None)
            try:
                _tarn.solve(b"", 0, 0, 1.0, 1.0, set(), 1.0)
            except TypeError as error:
                inner.append(str(error))
        return counting_import(name, *args, **kwargs)

    builtins.__import__ = calling_back
    for attempt in range(2):
        try:
            _tarn.solve_capped(b"", 0, 0, 1.0, 1.0, [], frozenset(), 1.0)
        except TypeError as error:
            print(error)
    print(inner[1])
    print(len(imports))
    """).splitlines()
    refusal = "'frozenset' object is not an instance of 'Sequence'"
    # The nested call made the class; the outer one kept that one; later calls import nothing.
    assert lines == [refusal, refusal, "'set' object is not an instance of 'Sequence'", "2"]
