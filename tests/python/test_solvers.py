"""The four solver functions: their checks, the genotype byte layout, the result dict, the
optimality of what they return, and the interpreter lock released around the core."""

import math
import struct
import sys
import threading

import pytest

import _tarn
from kkt_oracle import check_optimal, kinship
from tarn_testing import genotype_bytes

np = pytest.importorskip("numpy")

SOLVERS = ["solve", "solve_capped", "solve_sexed", "solve_sexed_capped"]


def solver_call(function, z, n, m, b, male=None, caps=None, s=1.0, ridge=1.0, k=1.0, **options):
    """Calls a solver function, passing male and caps only to the variants that take them."""
    kwargs = {"z": z, "n": n, "m": m, "s": s, "ridge": ridge, "b": b, "k": k, **options}
    if "sexed" in function:
        kwargs["male"] = male if male is not None else [i % 2 == 0 for i in range(len(b))]
    if "capped" in function:
        kwargs["caps"] = caps if caps is not None else [1.0] * len(b)
    return getattr(_tarn, function)(**kwargs)


def random_instance(seed, n, m):
    """Centred dosages of a random panel, the scale s of the reader, and values b."""
    rng = np.random.default_rng(seed)
    dosages = rng.integers(0, 3, size=(n, m)).astype(float)
    p = dosages.mean(axis=0) / 2
    z = dosages - 2 * p
    s = float(2 * np.sum(p * (1 - p)))
    b = rng.normal(size=n)
    return z, s, b


# ---------------------------------------------------------------------------------------------
# Checks, in order: list lengths (b, male, caps), then n*m*8 overflow, then the buffer size.

CHECK_CASES = [
    # (function, n, m, z length in bytes, b length, male length, caps length, message)
    ("solve_sexed_capped", 3, 1, 24, 3, 2, 2, "male has length 2, expected 3"),
    ("solve_sexed_capped", 3, 1, 24, 3, 3, 2, "caps has length 2, expected 3"),
    ("solve_sexed_capped", 3, 1, 8, 4, 2, 2, "b has length 4, expected 3"),
    ("solve_sexed", 2, 1, 16, 2, 3, None, "male has length 3, expected 2"),
    ("solve_capped", 2, 1, 16, 2, None, 0, "caps has length 0, expected 2"),
    # a wrong b length is reported before a wrong buffer size
    ("solve", 2, 3, 8, 1, None, None, "b has length 1, expected 2"),
    # before the overflow test, too
    ("solve", 1, 2**61, 0, 0, None, None, "b has length 0, expected 1"),
    # n*m >= 2**61, or n*m itself overflowing, whatever z holds
    ("solve", 1, 2**61, 8, 1, None, None, "n*m*8 overflows"),
    ("solve_capped", 1, 2**64 - 1, 0, 1, None, 1, "n*m*8 overflows"),
    ("solve_sexed", 2, 2**63, 0, 2, 2, None, "n*m*8 overflows"),
    ("solve_sexed_capped", 2**3, 2**58, 0, 8, 8, 8, "n*m*8 overflows"),
    # the largest product that passes, then the size test
    ("solve", 1, 2**61 - 1, 0, 1, None, None,
     "genotype buffer is 0 bytes, expected n*m*8 = 18446744073709551608"),
    ("solve", 3, 2, 40, 3, None, None, "genotype buffer is 40 bytes, expected n*m*8 = 48"),
    ("solve_capped", 3, 2, 56, 3, None, 3, "genotype buffer is 56 bytes, expected n*m*8 = 48"),
    ("solve_sexed", 0, 1, 8, 0, 0, None, "genotype buffer is 8 bytes, expected n*m*8 = 0"),
    ("solve_sexed_capped", 1, 0, 8, 1, 1, 1, "genotype buffer is 8 bytes, expected n*m*8 = 0"),
]


@pytest.mark.parametrize("function, n, m, z_bytes, b_len, male_len, caps_len, message",
                         CHECK_CASES)
def test_checks_in_order(raises_exactly, function, n, m, z_bytes, b_len, male_len, caps_len,
                         message):
    male = None if male_len is None else [True] * male_len
    caps = None if caps_len is None else [1.0] * caps_len
    raises_exactly(ValueError, message, None, solver_call, function, bytes(z_bytes), n, m,
                   [1.0] * b_len, male=male, caps=caps)


# ---------------------------------------------------------------------------------------------
# The genotype byte layout: entry (i, j) at byte offset 8 (i m + j)


def test_bytes_are_read_row_major():
    # n = 2, m = 3: bytes 0..7 are entry (0, 0), bytes 8..15 entry (0, 1), bytes 24..31 entry
    # (1, 0). With s = 1 and no ridge, G = Z Zᵀ = [[5, 6], [6, 9]]; read column by column the
    # same bytes would give G_00 = 4 and G_11 = 10.
    z = bytearray(48)
    z[0:8] = struct.pack("=d", 2.0)
    z[8:16] = struct.pack("=d", 1.0)
    z[24:32] = struct.pack("=d", 3.0)
    z = bytes(z)
    assert z == genotype_bytes([[2.0, 1.0, 0.0], [3.0, 0.0, 0.0]])
    # With max_iter = 0 the outcome is the start vector e_j (j = argmax b), so quad = G_jj.
    diagonal = [
        _tarn.solve(z, 2, 3, 1.0, 0.0, b, 100.0, 0)["quad"] for b in ([1.0, 0.0], [0.0, 1.0])
    ]
    assert diagonal == [5.0, 9.0]
    # A full solve sees the off-diagonal 6 as well: an independent check of the whole G.
    b = [1.0, 0.8]
    result = _tarn.solve(z, 2, 3, 1.0, 0.5, b, 6.0)
    check_optimal(result, kinship(np.array([[2.0, 1.0, 0.0], [3.0, 0.0, 0.0]]), 1.0, 0.5), b,
                  6.0)


# ---------------------------------------------------------------------------------------------
# The result dict

KEYS = ["c", "support", "gain", "quad", "iterations", "products", "status"]


@pytest.mark.parametrize("function", SOLVERS)
def test_result_dict_keys_order_and_types(function):
    z, s, b = random_instance(5, 6, 10)
    result = solver_call(function, z.tobytes(), 6, 10, b.tolist(), s=s, ridge=0.01, k=0.3)
    assert list(result) == KEYS
    assert type(result["c"]) is list and all(type(x) is float for x in result["c"])
    assert len(result["c"]) == 6
    assert type(result["support"]) is list and all(type(x) is int for x in result["support"])
    assert type(result["gain"]) is float and type(result["quad"]) is float
    assert type(result["iterations"]) is int and type(result["products"]) is int
    assert type(result["status"]) is str and result["status"] in ("Solved", "MaxIter")


def test_iterations_above_two_to_the_31_stay_positive():
    # One candidate with G_00 = 1 above k: no admissible support, and the fallback finds
    # nobody, so the MaxIter exit reports max_iter itself after a single pass.
    result = _tarn.solve(genotype_bytes([[1.0]]), 1, 1, 1.0, 0.0, [1.0], 0.5, 4294967295)
    assert result == {"c": [1.0], "support": [0], "gain": 1.0, "quad": 1.0,
                      "iterations": 4294967295, "products": 2, "status": "MaxIter"}


def test_negative_zero_and_nan_pass_through_unchanged():
    zero = genotype_bytes([[0.0]])
    # gain sums from -0.0: the start vector's -0.0 * 1.0 keeps the sign.
    result = _tarn.solve(zero, 1, 1, 1.0, 1.0, [-0.0], 1.0, 0)
    assert math.copysign(1.0, result["gain"]) == -1.0
    assert math.isnan(_tarn.solve(zero, 1, 1, 1.0, 1.0, [math.nan], 1.0, 0)["gain"])
    # A NaN genotype reaches the matrix and so the product that gives quad.
    nan_z = genotype_bytes([[math.nan]])
    assert math.isnan(_tarn.solve(nan_z, 1, 1, 1.0, 1.0, [1.0], 1.0, 0)["quad"])


# ---------------------------------------------------------------------------------------------
# Empty dimensions


@pytest.mark.parametrize("function", SOLVERS)
@pytest.mark.parametrize("m", [0, 7, 2**64 - 1])
def test_no_candidates_gives_the_empty_outcome(function, m):
    result = solver_call(function, b"", 0, m, [], male=[], caps=[])
    assert result == {"c": [], "support": [], "gain": 0.0, "quad": 0.0, "iterations": 0,
                      "products": 0, "status": "MaxIter"}
    assert math.copysign(1.0, result["gain"]) == 1.0
    assert math.copysign(1.0, result["quad"]) == 1.0


@pytest.mark.parametrize("function", ["solve", "solve_capped"])
def test_no_markers_leaves_the_ridge_alone(function):
    # m = 0: Z has no columns and G = ridge I.
    b = [1.0, 2.0, 0.5]
    result = solver_call(function, b"", 3, 0, b, caps=[1.0] * 3, ridge=1.0, k=0.6)
    check_optimal(result, np.eye(3), b, 0.6, caps=[1.0] * 3 if "capped" in function else None)


@pytest.mark.parametrize("function", ["solve_sexed", "solve_sexed_capped"])
@pytest.mark.parametrize("male", [[True, True, True], [False, False, False]])
def test_a_sex_without_candidates_stops_at_once(function, male):
    z = genotype_bytes([[1.0], [0.0], [-1.0]])
    result = solver_call(function, z, 3, 1, [1.0, 2.0, 3.0], male=male)
    assert result == {"c": [0.0, 0.0, 0.0], "support": [], "gain": 0.0, "quad": 0.0,
                      "iterations": 0, "products": 0, "status": "MaxIter"}


# ---------------------------------------------------------------------------------------------
# Optimality, checked against the KKT conditions with G formed explicitly

N, M, RIDGE = 12, 40, 0.01
MALE = [i % 2 == 0 for i in range(N)]
CAPS = [0.15] * N


@pytest.mark.parametrize("function", SOLVERS)
@pytest.mark.parametrize("k, seed", [(0.05, 20240611), (0.3, 20240611), (0.1, 7)])
def test_solution_is_optimal(function, k, seed):
    z, s, b = random_instance(seed, N, M)
    male = MALE if "sexed" in function else None
    caps = CAPS if "capped" in function else None
    result = solver_call(function, z.tobytes(), N, M, b.tolist(), male=male, caps=caps, s=s,
                         ridge=RIDGE, k=k)
    free = check_optimal(result, kinship(z, s, RIDGE), b, k, male=male, caps=caps)
    assert free >= 1


def test_a_solve_is_deterministic_bit_for_bit():
    z, s, b = random_instance(11, 30, 60)
    runs = [
        _tarn.solve_sexed_capped(z.tobytes(), 30, 60, s, RIDGE, b.tolist(),
                                 [i % 3 == 0 for i in range(30)], [0.2] * 30, 0.05)
        for _ in range(2)
    ]
    first, second = (struct.pack(f"={len(run['c'])}d", *run["c"]) for run in runs)
    assert first == second
    assert runs[0] == runs[1]


# ---------------------------------------------------------------------------------------------
# The interpreter lock is released for the core call


def test_another_thread_runs_while_a_solve_is_in_the_core():
    z, s, b = random_instance(3, 200, 400)
    arguments = (z.tobytes(), 200, 400, s, RIDGE, b.tolist(), 0.02)
    started = threading.Event()
    finished = threading.Event()
    results = []

    def work():
        started.set()
        results.append(_tarn.solve(*arguments))
        finished.set()

    # With no forced switches the main thread can run only when the worker gives the lock up
    # itself: inside solve, or once it has finished.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        finished_when_main_ran = finished.is_set()
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    assert finished_when_main_ran is False
    assert results == [_tarn.solve(*arguments)]


def test_concurrent_solves_match_sequential_ones():
    instances = [random_instance(seed, 40, 80) for seed in (1, 2, 3, 4)]
    calls = [(z.tobytes(), 40, 80, s, RIDGE, b.tolist(), 0.05) for z, s, b in instances]
    expected = [_tarn.solve(*arguments) for arguments in calls]
    results = [None] * len(calls)

    def work(index):
        results[index] = _tarn.solve(*calls[index])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(calls))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == expected
