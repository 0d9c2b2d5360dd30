"""One measurement per process, so that each peak resident size (ru_maxrss) belongs to one
measurement alone. bench.py runs `python worker.py <what> '<json arguments>'` and reads the one
JSON object printed last.

Memory is reported as the process's peak resident size minus its resident size once the
imports were done, before any input was loaded: what the measured work and its inputs cost.
"""

from __future__ import annotations

import gc
import json
import os
import resource
import sys
import time

# NumPy's BLAS starts a thread per processor when it is imported. The concurrent measurement
# counts the process's threads and does no BLAS work, so it asks for one and the count shows the
# module's threads and the callers alone; the other measurements keep the default (the peer
# forms G with BLAS).
if sys.argv[1:2] == ["concurrent"]:
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _tarn  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))


def resident_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def load_bytes(path: str) -> bytes:
    # One read into one bytes object of the file's size: the caller's genotype bytes, made once.
    with open(path, "rb", buffering=0) as f:
        return f.read()


def candidate_values(z: bytes, n: int, m: int, s: float, seed: int) -> list[float]:
    """b for a panel that came without one (a PLINK trio): the same recipe as datagen."""
    rng = np.random.default_rng(seed)
    effects = rng.standard_normal(m) / np.sqrt(s) if s > 0 else np.zeros(m)
    view = np.frombuffer(z, dtype=np.float64).reshape(n, m)
    return (view @ effects + 0.5 * rng.standard_normal(n)).tolist()


def summary(result: dict) -> dict:
    return {
        "status": result["status"],
        "iterations": result["iterations"],
        "products": result["products"],
        "support": len(result["support"]),
        "gain": result["gain"],
        "quad": result["quad"],
    }


def solve(a: dict) -> dict:
    base = resident_bytes()
    z = load_bytes(a["z_path"])
    b = np.load(a["b_path"]).tolist()
    start = time.perf_counter()
    result = _tarn.solve(z, a["n"], a["m"], a["s"], a["ridge"], b, a["k"], a["max_iter"])
    wall = time.perf_counter() - start
    return {"wall_s": wall, "peak_bytes": peak_bytes() - base, **summary(result)}


def copy(a: dict) -> dict:
    """solve with max_iter=0 (the genotype copy, one sparse product, the result) against a
    plain copy of the same bytes into fresh memory."""
    z = load_bytes(a["z_path"])
    b = np.load(a["b_path"]).tolist()
    plain, solve0 = [], []
    for _ in range(a["reps"]):
        start = time.perf_counter()
        duplicate = np.frombuffer(z, dtype=np.uint8).copy()
        plain.append(time.perf_counter() - start)
        del duplicate
        gc.collect()
        start = time.perf_counter()
        _tarn.solve(z, a["n"], a["m"], a["s"], a["ridge"], b, a["k"], 0)
        solve0.append(time.perf_counter() - start)
    return {"plain_copy_s": sorted(plain), "solve_max_iter_0_s": sorted(solve0)}


def read_plink(a: dict) -> dict:
    base = resident_bytes()
    start = time.perf_counter()
    panel = _tarn.read_plink(a["prefix"])
    wall = time.perf_counter() - start
    out = {"wall_s": wall, "peak_bytes": peak_bytes() - base, "n": panel["n"], "m": panel["m"]}
    if a.get("check"):
        import numpy_bed

        z, p, s, ids = numpy_bed.decode(a["prefix"])
        out["identical"] = (
            panel["z"] == z.tobytes()
            and np.array_equal(np.array(panel["p"]).view(np.uint64), p.view(np.uint64))
            and np.float64(panel["s"]).view(np.uint64) == np.float64(s).view(np.uint64)
            and panel["ids"] == ids
        )
    return out


def numpy_decode(a: dict) -> dict:
    import numpy_bed

    base = resident_bytes()
    start = time.perf_counter()
    z, p, s, ids = numpy_bed.decode(a["prefix"])
    wall = time.perf_counter() - start
    return {"wall_s": wall, "peak_bytes": peak_bytes() - base, "n": z.shape[0], "m": z.shape[1]}


def peer(a: dict) -> dict:
    """G formed with NumPy, the QCQP handed to CVXPY with Clarabel."""
    import cvxpy as cp

    z = load_bytes(a["z_path"])
    b = np.load(a["b_path"])
    n, m = a["n"], a["m"]
    zm = np.frombuffer(z, dtype=np.float64).reshape(n, m)
    start = time.perf_counter()
    g = zm @ zm.T
    g *= 1.0 / a["s"]
    g[np.diag_indices(n)] += a["ridge"]
    form_s = time.perf_counter() - start

    start = time.perf_counter()
    c = cp.Variable(n)
    problem = cp.Problem(
        cp.Maximize(b @ c),
        [cp.sum(c) == 1, c >= 0, cp.quad_form(c, cp.psd_wrap(g)) <= a["k"]],
    )
    problem.solve(solver=cp.CLARABEL, **a.get("solver_options", {}))
    solve_s = time.perf_counter() - start
    value = c.value
    return {
        "form_s": form_s,
        "solve_s": solve_s,
        "status": problem.status,
        "objective": float(b @ value),
        "quad": float(value @ g @ value),
        "support": int(np.sum(value > 1e-6)),
    }


def scale(a: dict) -> dict:
    """read_plink then solve, as a user would run them, in one process."""
    base = resident_bytes()
    start = time.perf_counter()
    panel = _tarn.read_plink(a["prefix"])
    read_s = time.perf_counter() - start
    read_peak = peak_bytes() - base
    z, n, m, s = panel["z"], panel["n"], panel["m"], panel["s"]
    del panel
    b = candidate_values(z, n, m, s, a["seed"])
    start = time.perf_counter()
    result = _tarn.solve(z, n, m, s, a["ridge"], b, a["k"], a["max_iter"])
    solve_s = time.perf_counter() - start
    return {
        "n": n,
        "m": m,
        "read_s": read_s,
        "read_peak_bytes": read_peak,
        "solve_s": solve_s,
        "peak_bytes": peak_bytes() - base,
        **summary(result),
    }


def concurrent(a: dict) -> dict:
    """T solve calls made at once from T threads against the same calls in turn."""
    import concurrent_callers

    return concurrent_callers.measure(load_bytes(a["z_path"]), a)


if __name__ == "__main__":
    what, arguments = sys.argv[1], json.loads(sys.argv[2])
    print(json.dumps(globals()[what](arguments)), flush=True)
