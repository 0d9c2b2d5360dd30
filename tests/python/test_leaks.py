"""Thousands of calls of each function, succeeding and failing in every way a call can fail,
leave the process as they found it: the same reference counts on the caller's objects, the
same number of live Python objects and memory blocks, and the same resident memory.

Each case is made so that leaking anything once per call would show far beyond the slack
allowed: the genotype bytes are 64 KiB, the lists a thousand items, and the counts are taken
after a warm-up, so that caches filled once (the lazily made objects, free lists, the worker
pool) are not counted.
"""

import collections.abc
import gc
import os
import sys

import pytest

import _tarn
from tarn_testing import DATA_DIR, under_address_sanitizer, write_trio

np = pytest.importorskip("numpy")

WARM_UP = 50
ROUNDS = 2000
# Live objects and memory blocks that may come and go between two counts without any leak (the
# interpreter's caches and free lists: the attribute cache alone settles only after some
# thousands of refused calls, a few hundred small blocks up); a leak of one per call shows as
# ROUNDS of them.
OBJECT_SLACK = 10
BLOCK_SLACK = ROUNDS // 4
# References to the objects the module's messages are made from, which the interpreter's
# attribute cache may take or drop meanwhile; a leak of one per call shows as ROUNDS of them.
SHARED_REFERENCE_SLACK = 2
# Resident memory that may grow without any leak (allocator arenas settling). A leak of the
# smallest thing each case allocates natively, a list of a thousand doubles, grows it by 16 MiB.
RESIDENT_SLACK = 8 << 20

# n x m doubles, 64 KiB; few markers keep every product inline, so the calls stay quick.
N, M = 1024, 8


class CallerError(Exception):
    pass


class RaisesOnFloat:
    def __float__(self):
        raise CallerError("from the caller's __float__")


def solver_arguments(function):
    rng = np.random.default_rng(7)
    arguments = {
        "z": (rng.integers(0, 3, size=(N, M)) - 1.0).tobytes(), "n": N, "m": M, "s": 4.0,
        "ridge": 0.01, "b": rng.normal(size=N).tolist(), "k": 0.05, "max_iter": 3,
    }
    if "sexed" in function:
        arguments["male"] = [i % 2 == 0 for i in range(N)]
    if "capped" in function:
        arguments["caps"] = [0.5] * N
    return arguments


def solver_cases(function):
    """(name, keyword arguments, exception type or None) for one solver function."""
    valid = solver_arguments(function)
    cases = [
        ("returns", valid, None),
        ("missing arguments", {"z": valid["z"]}, TypeError),
        ("unknown keyword", dict(valid, Tol=1.0), TypeError),
        # Fails after every list has been converted: they must all be freed.
        ("last parameter", dict(valid, tol=None), TypeError),
        ("caller's __float__", dict(valid, k=RaisesOnFloat()), CallerError),
        ("item of b", dict(valid, b=valid["b"] + ["x"]), TypeError),
        ("not a sequence", dict(valid, b=frozenset([1.0])), TypeError),
        ("length of b", dict(valid, b=valid["b"][:-1]), ValueError),
        ("buffer size", dict(valid, z=valid["z"][:-8]), ValueError),
    ]
    if "sexed" in function:
        cases.append(("item of male", dict(valid, male=valid["male"] + [1]), TypeError))
    if "capped" in function:
        cases.append(("item of caps", dict(valid, caps=valid["caps"] + [None]), TypeError))
    return [(function, name, kwargs, error) for name, kwargs, error in cases]


@pytest.fixture(scope="module")
def broken_trio(tmp_path_factory):
    prefix = str(tmp_path_factory.mktemp("leaks") / "broken")
    write_trio(prefix, ["f a", "f b"], ["1 s"], [0], header=b"\x6c\x1b\x00")
    return prefix


SMALL_TRIO = os.path.join(DATA_DIR, "plink_sim", "sim")
LARGE_TRIO = os.path.normpath(os.path.join(DATA_DIR, os.pardir, os.pardir, "examples", "sim"))
READ_PLINK_CASES = [
    ("read_plink", "small trio", {"prefix": SMALL_TRIO}, None),
    ("read_plink", "large trio", {"prefix": LARGE_TRIO}, None),
    ("read_plink", "missing trio", {"prefix": SMALL_TRIO + "_missing"}, ValueError),
    ("read_plink", "malformed trio", {"prefix": "broken"}, ValueError),
    ("read_plink", "not a str", {"prefix": 5}, TypeError),
    ("read_plink", "lone surrogate", {"prefix": SMALL_TRIO + "\udc80"}, UnicodeEncodeError),
    ("read_plink", "two arguments", {"prefix": SMALL_TRIO, "suffix": ".bed"}, TypeError),
]
CASES = [case for function in ["solve", "solve_capped", "solve_sexed", "solve_sexed_capped"]
         for case in solver_cases(function)] + READ_PLINK_CASES


def call_once(function, kwargs, error):
    try:
        function(**kwargs)
    except BaseException as raised:  # noqa: BLE001 - the type is checked
        assert type(raised) is error, repr(raised)
    else:
        assert error is None


SHARED = [collections.abc.Sequence, sys.intern("add_note")]


def watched_objects(kwargs):
    """The caller's objects whose reference counts must come back exactly: every argument and
    the items at both ends of each list."""
    objects = []
    for value in kwargs.values():
        # Small ints and the singletons are shared with the whole interpreter.
        if not isinstance(value, (int, type(None))):
            objects.append(value)
        if isinstance(value, list) and value:
            objects += [value[0], value[-1]]
    return objects


def resident_bytes():
    with open("/proc/self/statm", "rb") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def footprint():
    gc.collect()
    return len(gc.get_objects()), sys.getallocatedblocks(), resident_bytes()


@pytest.mark.parametrize("function_name, case, kwargs, error", CASES,
                         ids=[f"{case[0]}-{case[1]}" for case in CASES])
def test_repeated_calls_leave_nothing_behind(broken_trio, function_name, case, kwargs, error):
    if kwargs.get("prefix") == "broken":
        kwargs = {"prefix": broken_trio}
    function = getattr(_tarn, function_name)
    # The large trio's bytes alone are 1.6 MB: fewer calls show a leak of them as well.
    rounds = ROUNDS // 10 if case == "large trio" else ROUNDS
    for _ in range(WARM_UP):
        call_once(function, kwargs, error)
    footprint()  # whatever measuring itself makes on first use
    watched = watched_objects(kwargs)
    # Counted after the collection, which may free garbage that still refers to them.
    objects, blocks, resident = footprint()
    references = [sys.getrefcount(obj) for obj in watched]
    shared = [sys.getrefcount(obj) for obj in SHARED]

    for _ in range(rounds):
        call_once(function, kwargs, error)

    after_objects, after_blocks, after_resident = footprint()
    assert [sys.getrefcount(obj) for obj in watched] == references
    for obj, before in zip(SHARED, shared):
        assert abs(sys.getrefcount(obj) - before) <= SHARED_REFERENCE_SLACK, obj
    assert after_objects - objects <= OBJECT_SLACK
    assert after_blocks - blocks <= BLOCK_SLACK
    # Under the sanitizer, freed memory is held back on purpose and shadow memory comes and
    # goes, so that resident memory tells nothing there; the plain build measures it.
    if not under_address_sanitizer():
        assert after_resident - resident <= RESIDENT_SLACK
