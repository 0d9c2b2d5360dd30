"""The benchmark driver: runs every measurement, prints the table and writes the results file.

Run it through bench/run.sh, which builds what it needs first:

    bash bench/run.sh            # full run, writes bench/RESULTS.md
    bash bench/run.sh --quick    # tiny sizes, no peer and no scale run (CI's smoke run)

Every figure that a target speaks of is a ratio of two timings taken in the same run, so the
targets hold or fail on this machine's own memory system rather than on absolute seconds.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import shlex
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

import datagen  # noqa: E402

SEED = 1
RIDGE = 1e-3
# Bound on c'Gc. With G's diagonal near 1 and small off-diagonal entries, the optimum spreads
# over a support of a few dozen candidates, as in a breeding programme.
K = 0.05
MAX_ITER = 10000
# Smaller bounds choose more parents: these give final supports of 150 to 300 members on the
# benchmark's panels, where each pass carries a large Gram block and products with many
# non-zeros.
LARGE_SUPPORT_K = {(2000, 20000): 0.0089, (10000, 50000): 0.0075, (400, 3000): 0.02}
# Budget of a large-support solve, in products of the support's size plus the genotype copy.
LARGE_SUPPORT_TARGET = 1.5
PEER_AGREEMENT = 1e-6
# Peak memory is judged only where n*m*8 dwarfs what the interpreter, NumPy and the allocator
# hold anyway; smaller panels (the quick run's) show the figure without a verdict.
SMALLEST_JUDGED_BYTES = 256 * 2**20


class Config:
    def __init__(self, quick: bool):
        self.quick = quick
        if quick:
            self.core_sizes = [(400, 3000)]
            self.core_reps = 3
            self.solve_sizes = [(400, 3000)]
            self.solve_reps = 2
            self.copy_reps = 3
            self.peer_sizes = []
            self.large_sizes = [(400, 3000)]
            self.large_reps = 2
            self.large_peer_sizes = []
            self.read_sizes = [(200, 1000)]
            self.read_reps = 2
            self.scale = None
            # (n, m, numbers of callers, values of k)
            self.concurrent = [(400, 3000, [2, 4], [K, LARGE_SUPPORT_K[(400, 3000)]])]
            self.concurrent_reps = 2
        else:
            self.core_sizes = [(10000, 50000), (2000, 20000)]
            self.core_reps = 5
            self.solve_sizes = [(10000, 50000), (2000, 20000)]
            self.solve_reps = 5
            self.copy_reps = 3
            self.peer_sizes = [(2000, 20000), (1000, 10000)]
            self.large_sizes = [(2000, 20000), (10000, 50000)]
            self.large_reps = 3
            self.large_peer_sizes = [(2000, 20000)]
            self.read_sizes = [(10000, 50000), (2000, 20000)]
            self.read_reps = 3
            self.scale = (40000, 20000)
            # A panel that one call keeps in the last-level cache of a large server processor
            # and T calls cannot, one that T calls can, and one that no call can.
            self.concurrent = [(2000, 20000, [8, 16], [K, LARGE_SUPPORT_K[(2000, 20000)]]),
                               (600, 4000, [8, 16], [K]),
                               (10000, 50000, [2], [K])]
            self.concurrent_reps = 3


def size_label(n: int, m: int) -> str:
    return f"{n}x{m}"


def run_json_lines(command: list[str]) -> list[dict]:
    completed = subprocess.run(command, check=True, capture_output=True, text=True)
    return [json.loads(line) for line in completed.stdout.splitlines() if line.startswith("{")]


def run_worker(what: str, arguments: dict) -> dict:
    command = [sys.executable, str(HERE / "worker.py"), what, json.dumps(arguments)]
    completed = subprocess.run(command, capture_output=True, text=True)
    if completed.returncode != 0:
        sys.stderr.write(completed.stderr)
        raise SystemExit(f"worker {what} failed with exit code {completed.returncode}")
    return json.loads(completed.stdout.strip().splitlines()[-1])


def best(values: list[float]) -> float:
    """The fastest of repeated timings: on a machine shared with other work, the run that was
    disturbed least, and the figure that reproduces best from one run to the next."""
    return min(values)


def machine() -> dict:
    meminfo = Path("/proc/meminfo").read_text().splitlines()
    total_kib = next(int(line.split()[1]) for line in meminfo if line.startswith("MemTotal"))
    model = "unknown"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    thp = "unknown"
    thp_path = Path("/sys/kernel/mm/transparent_hugepage/enabled")
    if thp_path.exists():
        thp = thp_path.read_text().strip()
    try:
        commit = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                                capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(ROOT), "status", "--porcelain"],
                               capture_output=True, text=True).stdout.strip()
        if dirty:
            commit += " with uncommitted changes"
    except OSError:
        commit = "unknown"
    return {
        "cores": len(os.sched_getaffinity(0)),
        "memory_gib": total_kib / 1024 / 1024,
        "cpu": model,
        "kernel": platform.release(),
        "python": platform.python_version(),
        "thp": thp,
        "commit": commit,
    }


def last_level_cache_bytes() -> int:
    """The size of the largest cache the kernel lists for processor 0; 0 when it lists none."""
    sizes = []
    for entry in Path("/sys/devices/system/cpu/cpu0/cache").glob("index*/size"):
        text = entry.read_text().strip()
        scale = {"K": 2**10, "M": 2**20, "G": 2**30}.get(text[-1:], 1)
        sizes.append(int(text.rstrip("KMG")) * scale)
    return max(sizes, default=0)


def concurrent_bound(z_bytes: int, callers: int, cache: int) -> str:
    """What bounds T calls at once against the same calls in turn, by where the panels sit."""
    shared = ("the calls share one memory system, so where products dominate, the calls at once "
              "can at best match them in turn")
    if cache == 0 or not z_bytes < cache < callers * z_bytes:
        return shared
    return (f"{shared}; and one call's panel ({z_bytes / 2**20:.0f} MiB) fits the "
            f"{cache / 2**20:.0f} MiB last-level cache, where in turn it and the rows of its "
            f"support stay from one product to the next, while the {callers} panels of the "
            "calls at once do not: their products, and the scattered reads of the sparse ones, "
            "come from memory (on a panel larger than the cache, the calls at once are faster)")


class Table:
    """Rows of (what, size, figure, target, verdict, bound) for the terminal and the file."""

    def __init__(self):
        self.rows: list[tuple[str, str, str, str, str, str]] = []
        self.broken: list[str] = []

    def add(self, what, size, figure, target="", ok=None, bound=""):
        verdict = "" if ok is None else ("met" if ok else "MISSED")
        self.rows.append((what, size, figure, target, verdict, bound))

    def check(self, what, size, figure, ok):
        """A correctness check rather than a speed target: a failure fails the run."""
        self.rows.append((what, size, figure, "identical", "ok" if ok else "WRONG", ""))
        if not ok:
            self.broken.append(f"{what} ({size})")

    def text(self) -> str:
        header = ("measurement", "size", "figure", "target", "", "")
        widths = [max(len(r[i]) for r in self.rows + [header]) for i in range(5)]
        lines = []
        for row in [header] + self.rows:
            lines.append("  ".join(row[i].ljust(widths[i]) for i in range(5)).rstrip())
        return "\n".join(lines)

    def markdown(self) -> str:
        lines = ["| measurement | size | figure | target | verdict |", "|---|---|---|---|---|"]
        for what, size, figure, target, verdict, _ in self.rows:
            lines.append(f"| {what} | {size} | {figure} | {target} | {verdict} |")
        return "\n".join(lines)

    def bounds(self) -> list[str]:
        return [f"- {r[0]} ({r[1]}): {r[5]}" for r in self.rows if r[4] == "MISSED" and r[5]]


def judged(ok: bool, z_bytes: int):
    return ok if z_bytes >= SMALLEST_JUDGED_BYTES else None


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f} ms" if seconds < 10 else f"{seconds:.1f} s"


def gib(nbytes: float) -> str:
    return f"{nbytes / 2**30:.2f} GiB"


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--core-bench", required=True)
    parser.add_argument("--data", default=str(ROOT / "build" / "bench-data"))
    parser.add_argument("--out", default=None)
    parser.add_argument("--command", default="bash bench/run.sh")
    args = parser.parse_args()
    config = Config(args.quick)
    data_dir = Path(args.data)
    out_path = Path(args.out) if args.out else (
        ROOT / "build" / "bench-quick" / "RESULTS.md" if args.quick else HERE / "RESULTS.md")

    started = time.time()
    info = machine()
    load_before = os.getloadavg()
    table = Table()
    log = lambda text: print(text, flush=True)  # noqa: E731
    log(f"== tarn benchmark ({'quick' if args.quick else 'full'}): {info['cores']} cores, "
        f"{info['memory_gib']:.1f} GiB, load {load_before[0]:.1f}")

    # (1), (2): the streaming pass and the products, in the C++ driver.
    core: dict[tuple[int, int], dict] = {}
    for n, m in config.core_sizes:
        log(f"-- core products {size_label(n, m)}")
        lines = run_json_lines([args.core_bench, "--n", str(n), "--m", str(m), "--seed",
                                str(SEED), "--reps", str(config.core_reps)])
        by_key = {}
        for line in lines:
            by_key[(line["name"], line.get("threads"))] = line
        core[(n, m)] = by_key
        workers = by_key[("setup", None)]["workers"]
        stream = by_key[("stream", workers)]["min_s"]
        size = size_label(n, m)
        table.add("streaming pass over Z, all workers (the limit)", size, ms(stream))
        for path, target in (("sparse", 1.3), ("dense", 2.6)):
            name = f"matvec_{path}"
            for threads in sorted({1, 2, workers}):
                t = by_key[(name, threads)]["min_s"]
                speedup = by_key[(name, 1)]["min_s"] / t
                ratio = t / stream
                label = f"g_matvec {path} path{' (nnz 64)' if path == 'sparse' else ''}, " \
                        f"{threads} thread{'s' if threads > 1 else ''}"
                figure = f"{ms(t)} = {ratio:.2f} x pass, {speedup:.2f} x 1 thread"
                if threads == workers:
                    scattered = min(1.0, 64 * 64 / (8 * n))
                    bound = (f"one pass over Z for Z W, plus the sparse sums' scattered reads: "
                             f"one cache line per non-zero per marker, {scattered:.0%} of Z's "
                             f"lines at this n, fetched without streaming"
                             if path == "sparse" else
                             "two passes over Z (Z^T V, then Z W), each bounded by the pass")
                    if n * m * 8 < 512 * 2**20:
                        bound += ("; and Z is small enough to sit largely in the last-level "
                                  "cache, so the pass runs at cache speed")
                    table.add(label, size, figure, f"<= {target} x pass", ratio <= target, bound)
                else:
                    table.add(label, size, figure)
        bitwise = by_key[("bitwise_across_threads", None)]
        table.check("g_matvec bits identical for 1, 2, all threads", size,
                    f"sparse {bitwise['sparse']}, dense {bitwise['dense']}",
                    bitwise["sparse"] and bitwise["dense"])

    def core_at(n: int, m: int) -> dict:
        if (n, m) in core:
            return core[(n, m)]
        # Sizes the C++ driver did not run take the figures of the nearest one it did.
        return min(core.items(), key=lambda item: abs(item[0][0] * item[0][1] - n * m))[1]

    def per_byte(key: tuple[str, int], n: int, m: int) -> float:
        entry = core_at(n, m)[key]
        return entry["min_s"] / entry["bytes"] * (n * m * 8)

    panels = {}
    for n, m in sorted(set(config.solve_sizes) | set(config.peer_sizes) | set(config.large_sizes)
                       | {(n, m) for n, m, _, _ in config.concurrent}):
        log(f"-- data: panel {size_label(n, m)}")
        panels[(n, m)] = datagen.panel(data_dir, n, m, SEED)

    # (3): mat_from_bytes against a plain copy, and (4): solve end to end.
    solves: dict[tuple[int, int], dict] = {}
    copies: dict[tuple[int, int], float] = {}
    for n, m in config.solve_sizes:
        size = size_label(n, m)
        meta = panels[(n, m)]
        base = {"z_path": meta["z_path"], "b_path": meta["b_path"], "n": n, "m": m,
                "s": meta["s"], "ridge": RIDGE, "k": K, "max_iter": MAX_ITER}
        log(f"-- mat_from_bytes {size}")
        copy = run_worker("copy", {**base, "reps": config.copy_reps})
        workers = core_at(n, m)[("setup", None)]["workers"]
        one_product = per_byte(("matvec_sparse_1", workers), n, m)
        plain = best(copy["plain_copy_s"])
        from_bytes = max(best(copy["solve_max_iter_0_s"]) - one_product, 0.0)
        copies[(n, m)] = from_bytes
        table.add("mat_from_bytes (solve max_iter=0 minus one product)", size,
                  f"{ms(from_bytes)} = {from_bytes / plain:.2f} x plain copy ({ms(plain)})",
                  "<= 2 x plain copy", from_bytes <= 2 * plain,
                  "both pay the first touch of n*m*8 fresh bytes")

        log(f"-- solve {size}")
        runs = [run_worker("solve", base) for _ in range(config.solve_reps)]
        wall = best([r["wall_s"] for r in runs])
        first = runs[0]
        solves[(n, m)] = {**first, "wall_s": wall}
        sparse = per_byte(("matvec_sparse", workers), n, m)
        budget = 1.3 * first["products"] * sparse + from_bytes
        plain_budget = first["products"] * sparse + from_bytes
        table.add("solve end to end: wall", size,
                  f"{ms(wall)}; {first['products']} products, support {first['support']}, "
                  f"{first['status']}", f"<= {ms(budget)}", wall <= budget,
                  "beside its products, each pass runs the closed form on the calling thread and "
                  "hands the pool the Gram cache's new row, and each product hands it two jobs and "
                  "waits for both; with other processes on the machine a descheduled worker "
                  "holds up the end of a job, which weighs most where products are short")
        table.add("solve: time per product (wall minus copy)", size,
                  f"{ms((wall - from_bytes) / max(first['products'], 1))} = "
                  f"{(wall - from_bytes) / max(plain_budget - from_bytes, 1e-12):.2f} x one "
                  f"sparse product")
        peak = max(r["peak_bytes"] for r in runs)
        z_bytes = n * m * 8
        table.add("solve peak memory (caller's bytes included)", size,
                  f"{gib(peak)} = caller's bytes + {peak / z_bytes - 1:.2f} x n*m*8",
                  "<= bytes + 1.1 x n*m*8", judged(peak <= 2.1 * z_bytes, z_bytes),
                  "the caller's bytes and the one owned copy")

    # (4b): solves whose final support has 150 to 300 members. Their products carry as many
    # non-zeros as the support, so the product they are held against is timed with that many.
    large: dict[tuple[int, int], dict] = {}
    for n, m in config.large_sizes:
        size = size_label(n, m)
        meta = panels[(n, m)]
        k = LARGE_SUPPORT_K[(n, m)]
        base = {"z_path": meta["z_path"], "b_path": meta["b_path"], "n": n, "m": m,
                "s": meta["s"], "ridge": RIDGE, "k": k, "max_iter": MAX_ITER}
        log(f"-- large-support solve {size} (k {k:g})")
        runs = [run_worker("solve", base) for _ in range(config.large_reps)]
        wall = best([r["wall_s"] for r in runs])
        first = runs[0]
        large[(n, m)] = {**first, "wall_s": wall, "k": k}
        workers = core_at(n, m)[("setup", None)]["workers"]
        if (n, m) not in copies:
            copy = run_worker("copy", {**base, "reps": config.copy_reps})
            copies[(n, m)] = max(best(copy["solve_max_iter_0_s"]) -
                                 per_byte(("matvec_sparse_1", workers), n, m), 0.0)
        from_bytes = copies[(n, m)]
        support = first["support"]
        # More repetitions than the other C++ figures: this one product sets the budget of a
        # whole solve, and its best time settles only after a dozen or so.
        timed = run_json_lines([args.core_bench, "--n", str(n), "--m", str(m), "--seed",
                                str(SEED), "--reps", str(3 * config.core_reps), "--sparse-nnz",
                                f"{support},64"])
        product = {line["nnz"]: line["min_s"] for line in timed
                   if line["name"] == "matvec_sparse_nnz"}
        wide = product[min(support, n)]
        budget = LARGE_SUPPORT_TARGET * (first["products"] * wide + from_bytes)
        table.add("large-support solve: wall", size,
                  f"{ms(wall)}; k {k:g}, {first['iterations']} passes, {first['products']} "
                  f"products, support {support}, {first['status']}",
                  f"<= {ms(budget)}", judged(wall <= budget, n * m * 8),
                  "beside its products, every pass factorises the support's Gram block and "
                  "scans the candidates once per member for pricing on the calling thread, and "
                  "hands the pool the Gram cache's new row")
        ratio = wall / (first["products"] * wide + from_bytes)
        # Judged only on panels of a quarter gigabyte and more: on smaller ones a product takes
        # well under a millisecond, and the fixed costs of a pass are the whole story.
        table.add("large-support solve: wall / (products x one sparse product + copy)", size,
                  f"{ratio:.2f} (one sparse product with {min(support, n)} non-zeros "
                  f"{ms(wide)}, with 64 {ms(product[64])}; copy {ms(from_bytes)})",
                  f"<= {LARGE_SUPPORT_TARGET:g}",
                  judged(ratio <= LARGE_SUPPORT_TARGET, n * m * 8))

    # (4c): T Python threads each making one solve call at once, against the same T calls made
    # one after another, in one process; at the default k and at a large support.
    cache = last_level_cache_bytes()
    for n, m, caller_counts, ks in config.concurrent:
        size = size_label(n, m)
        meta = panels[(n, m)]
        z_bytes = n * m * 8
        for k in ks:
            for callers in caller_counts:
                log(f"-- concurrent callers {size} (k {k:g}, T {callers})")
                result = run_worker("concurrent", {
                    "z_path": meta["z_path"], "b_path": meta["b_path"], "n": n, "m": m,
                    "s": meta["s"], "ridge": RIDGE, "k": k, "max_iter": MAX_ITER,
                    "callers": callers, "reps": config.concurrent_reps, "seed": SEED})
                at_once = best(result["concurrent_s"])
                in_turn = best(result["sequential_s"])
                ratio = at_once / in_turn
                products = sum(call["products"] for call in result["calls"])
                supports = sorted(call["support"] for call in result["calls"])
                label = f"concurrent callers, T {callers}, k {k:g}"
                table.add(f"{label}: wall at once / in turn", size,
                          f"{ratio:.2f} ({ms(at_once)} at once, {ms(in_turn)} in turn; "
                          f"{products} products, supports {supports[0]} to {supports[-1]})",
                          "<= 1.0", judged(ratio <= 1.0, z_bytes),
                          concurrent_bound(z_bytes, callers, cache))
                table.check(f"{label}: results identical to the calls in turn", size,
                            f"at once {result['identical']}, in turn again "
                            f"{result['sequential_repeatable']}",
                            result["identical"] and result["sequential_repeatable"])
                pool = result["pool"]
                limit = pool + callers + 4
                table.add(f"{label}: peak OS threads of the process", size,
                          f"{result['peak_threads']} (pool {pool}, {callers} callers; "
                          f"{result['threads_at_rest']} after one call on the main thread)",
                          f"<= pool + T + 4 = {limit}", result["peak_threads"] <= limit,
                          "the pool's workers, the callers, the main thread and the monitor "
                          "make pool + T + 2; more are workers that callers brought of their "
                          "own rather than sharing one pool")

    # (5): the peer, G formed with NumPy and the QCQP solved by CVXPY with Clarabel.
    speedups = []
    for n, m in config.peer_sizes:
        size = size_label(n, m)
        meta = panels[(n, m)]
        log(f"-- peer {size} (CVXPY + Clarabel)")
        peer = run_worker("peer", {"z_path": meta["z_path"], "b_path": meta["b_path"], "n": n,
                                   "m": m, "s": meta["s"], "ridge": RIDGE, "k": K})
        ours = solves.get((n, m))
        if ours is None:
            base = {"z_path": meta["z_path"], "b_path": meta["b_path"], "n": n, "m": m,
                    "s": meta["s"], "ridge": RIDGE, "k": K, "max_iter": MAX_ITER}
            runs = [run_worker("solve", base) for _ in range(config.solve_reps)]
            ours = {**runs[0], "wall_s": best([r["wall_s"] for r in runs])}
        peer_total = peer["form_s"] + peer["solve_s"]
        speedup = peer_total / ours["wall_s"]
        speedups.append((n, speedup))
        agreement = abs(ours["gain"] - peer["objective"]) / abs(peer["objective"])
        table.add("peer: NumPy G + CVXPY/Clarabel, total", size,
                  f"{ms(peer_total)} (G {ms(peer['form_s'])}, solve {ms(peer['solve_s'])}, "
                  f"{peer['status']})")
        table.add("solve faster than the peer", size,
                  f"{speedup:.1f} x ({ms(ours['wall_s'])})", ">= 20 x", speedup >= 20,
                  "the peer's work grows as n^3 (its interior-point steps on a dense n x n G) "
                  "and ours as n*m per product, so the lead shrinks with n; at small n the "
                  "fixed costs of each pass (closed form, Gram cache, waking the workers "
                  "twice per product) weigh more")
        table.add("objective agreement with the peer", size,
                  f"{agreement:.1e} relative (ours {ours['gain']:.10g}, peer "
                  f"{peer['objective']:.10g})", f"<= {PEER_AGREEMENT:g}",
                  agreement <= PEER_AGREEMENT, "the peer's interior-point tolerance")
    if len(speedups) >= 2:
        ordered = sorted(speedups)
        growing = all(a[1] < b[1] for a, b in zip(ordered, ordered[1:]))
        table.add("lead over the peer grows with n", "",
                  ", ".join(f"n={n}: {s:.1f} x" for n, s in ordered), "growing", growing)

    # (5b): the peer where supports are large: it forms the same G whatever k is, so its time
    # hardly moves, while each of our passes carries a larger support.
    for n, m in config.large_peer_sizes:
        size = size_label(n, m)
        meta = panels[(n, m)]
        ours = large[(n, m)]
        log(f"-- peer {size} at k {ours['k']:g} (CVXPY + Clarabel)")
        peer = run_worker("peer", {"z_path": meta["z_path"], "b_path": meta["b_path"], "n": n,
                                   "m": m, "s": meta["s"], "ridge": RIDGE, "k": ours["k"]})
        peer_total = peer["form_s"] + peer["solve_s"]
        agreement = abs(ours["gain"] - peer["objective"]) / abs(peer["objective"])
        table.add("peer at a large support: NumPy G + CVXPY/Clarabel, total", size,
                  f"{ms(peer_total)} (G {ms(peer['form_s'])}, solve {ms(peer['solve_s'])}, "
                  f"{peer['status']}, support {peer['support']} above 1e-6)")
        table.add("large-support solve faster than the peer", size,
                  f"{peer_total / ours['wall_s']:.1f} x ({ms(ours['wall_s'])}, support "
                  f"{ours['support']})")
        table.add("objective agreement with the peer at a large support", size,
                  f"{agreement:.1e} relative (ours {ours['gain']:.10g}, peer "
                  f"{peer['objective']:.10g})", f"<= {PEER_AGREEMENT:g}",
                  agreement <= PEER_AGREEMENT, "the peer's interior-point tolerance")

    # (6): read_plink against the NumPy decoder and the one-pass write.
    for n, m in config.read_sizes:
        size = size_label(n, m)
        log(f"-- data: PLINK trio {size} (plink1.9 --simulate)")
        prefix = datagen.plink_trio(data_dir, n, m, SEED)
        log(f"-- read_plink {size}")
        checked = run_worker("read_plink", {"prefix": prefix, "check": True})
        runs = [run_worker("read_plink", {"prefix": prefix})
                for _ in range(config.read_reps - 1)] + [checked]
        wall = best([r["wall_s"] for r in runs])
        peak = max(r["peak_bytes"] for r in runs)
        core_reader = run_json_lines([args.core_bench, "--plink", prefix, "--reps",
                                      str(config.read_reps)])[-1]["min_s"]
        numpy_runs = [run_worker("numpy_decode", {"prefix": prefix})
                      for _ in range(max(1, config.read_reps - 1))]
        numpy_wall = best([r["wall_s"] for r in numpy_runs])
        numpy_peak = max(r["peak_bytes"] for r in numpy_runs)
        # The reader writes its matrix on one thread into fresh memory with huge-page advice.
        write_limit = per_byte(("fresh_write_huge", 1), n, m)
        z_bytes = n * m * 8
        table.check("read_plink identical to the NumPy decoder (z, p, s, ids)", size,
                    str(checked["identical"]), checked["identical"])
        table.add("read_plink wall", size,
                  f"{ms(wall)} = {numpy_wall / wall:.2f} x faster than NumPy "
                  f"({ms(numpy_wall)}); {wall / write_limit:.2f} x one-pass write "
                  f"({ms(write_limit)})")
        table.add("  of which the core reader (read_panel)", size,
                  f"{ms(core_reader)} = {core_reader / write_limit:.2f} x one-pass write; "
                  f"the bytes object {ms(max(wall - core_reader, 0.0))}")
        table.add("read_plink peak memory", size, f"{gib(peak)} = {peak / z_bytes:.2f} x n*m*8",
                  "<= 2.1 x n*m*8", judged(peak <= 2.1 * z_bytes, z_bytes),
                  "the matrix and the bytes object exist together while the bytes are filled")
        table.add("NumPy decoder peak memory", size,
                  f"{gib(numpy_peak)} = {numpy_peak / z_bytes:.2f} x n*m*8")

    # (7): the scale run, read from a trio and solved end to end.
    if config.scale:
        n, m = config.scale
        size = size_label(n, m)
        log(f"-- data: PLINK trio {size} (plink1.9 --simulate)")
        prefix = datagen.plink_trio(data_dir, n, m, SEED)
        log(f"-- scale: read_plink + solve {size}")
        result = run_worker("scale", {"prefix": prefix, "seed": SEED, "ridge": RIDGE, "k": K,
                                      "max_iter": MAX_ITER})
        z_bytes = n * m * 8
        table.add("scale: read_plink", size,
                  f"{ms(result['read_s'])}, peak {gib(result['read_peak_bytes'])}")
        table.add("scale: solve", size,
                  f"{ms(result['solve_s'])}; {result['products']} products "
                  f"({ms(result['solve_s'] / max(result['products'], 1))} each incl. copy), "
                  f"support {result['support']}, {result['status']}")
        table.add("scale: peak memory of the process", size,
                  f"{gib(result['peak_bytes'])} = {result['peak_bytes'] / z_bytes:.2f} x n*m*8",
                  "<= bytes + 1.1 x n*m*8", judged(result["peak_bytes"] <= 2.1 * z_bytes, z_bytes),
                  "the caller's bytes and the one owned copy")

    elapsed = time.time() - started
    load_after = os.getloadavg()
    log("")
    log(table.text())
    missed = [r for r in table.rows if r[4] == "MISSED"]
    log(f"\n{len(missed)} speed, memory or thread-count target(s) missed; "
        f"{len(table.broken)} correctness check(s) failed; {elapsed:.0f} s; results in {out_path}")

    out_path.parent.mkdir(parents=True, exist_ok=True)
    command = args.command + (" --quick" if args.quick else "")
    lines = [
        "# Benchmark results",
        "",
        f"Written by `{command}` on {datetime.date.today().isoformat()} "
        f"({'quick smoke run' if args.quick else 'full run'}, {elapsed:.0f} s).",
        "",
        "## Machine",
        "",
        f"- {info['cores']} cores ({info['cpu']}), {info['memory_gib']:.1f} GiB memory",
        f"- Linux {info['kernel']}, Python {info['python']}, transparent huge pages: "
        f"{info['thp']}, last-level cache {last_level_cache_bytes() / 2**20:.0f} MiB",
        f"- load average {load_before[0]:.1f} at the start, {load_after[0]:.1f} at the end "
        "(other work shared the machine where these are well above 0; the parallel products "
        "suffer most from it)",
        f"- source: {info['commit']}",
        "",
        "## How the figures were taken",
        "",
        "- Every ratio compares two timings of the same run on the same machine.",
        "- Every timing is the best of its repetitions (the least disturbed by other work on "
        "the machine).",
        "- C++ figures (streaming pass, products, fresh writes): core_bench, the best of "
        f"{config.core_reps} repetitions after one warm-up, on a genotype-like Z stored column "
        "by column as the solver functions hold it; thread counts set with "
        "tarn::parallel::set_worker_count.",
        "- mat_from_bytes: `_tarn.solve(..., max_iter=0)` (the copy, one sparse product with a "
        "single non-zero, the result dict) minus that product as core_bench times it; the plain "
        "copy is NumPy copying the same bytes into fresh memory, in the same process.",
        "- solve, read_plink, the NumPy decoder, the peer and the scale run: each in its own "
        "process; peak memory is the process's peak resident size (ru_maxrss) minus its "
        "resident size before the inputs were loaded, so it includes the caller's bytes.",
        f"- Solver settings: ridge {RIDGE:g}, k {K:g}, max_iter {MAX_ITER}, tol 1e-9; inputs from "
        f"seed {SEED} (bench/datagen.py), PLINK trios from `plink1.9 --simulate`.",
        "- Large-support solves: the same settings with the smaller k of each row; the one "
        "sparse product they are held against is core_bench's product with as many non-zeros "
        "as the final support (a bound on each product of the solve), on all workers.",
        "- Concurrent callers: in one process (`bench/worker.py concurrent`), the panel loaded "
        "once and T values of b, the panel's own and T - 1 seeded perturbations of it (noise of "
        "standard deviation 0.1); after one `max_iter=0` call that starts the workers, the T "
        "`_tarn.solve` calls made one after another on the main thread and made at once from T "
        "threads started together behind a barrier (wall from its release to the last join), "
        f"the two in alternating order, best of {config.concurrent_reps} each. The results at "
        "once must equal those in turn bit for bit (status, support, c, gain, quad, iterations, "
        "products). A monitor thread samples the process's OS threads (/proc/self/status) "
        "every millisecond while the callers run; the pool size beside it is OMP_NUM_THREADS "
        "when set, else the affinity set limited by any CPU quota. NumPy's BLAS is held to one "
        "thread in that process, so its threads are not counted.",
        "",
        "## Figures",
        "",
        table.markdown(),
        "",
        "## Results unchanged",
        "",
        "The optimisations that these figures led to leave every result bit for bit as it was, "
        "for every thread count: `bench/fingerprint.py` hashes the exact bits of the four "
        "solvers' and read_plink's results on shapes around every chunk length and on the "
        "benchmark's own panels and trios; its output from the module built before a change "
        "and after it must be identical (`diff` prints nothing). The run above also checks "
        "that g_matvec gives the same bits on 1, 2 and all workers, and that read_plink agrees "
        "with the NumPy decoder bit for bit.",
        "",
    ]
    bounds = table.bounds()
    if bounds:
        lines += ["## Targets missed, and what bounds them", ""] + bounds + [""]
    out_path.write_text("\n".join(lines))
    # Speed is reported, never enforced (the figures depend on the machine and its load); a
    # wrong result fails the run.
    if table.broken:
        raise SystemExit("correctness check failed: " + "; ".join(table.broken))


if __name__ == "__main__":
    main()
