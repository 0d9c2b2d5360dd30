"""Figures behind the README's sections "What a status promises" and "What it does not do".

Run with the module installed (any venv that has `_tarn`, NumPy and SciPy):

    python bench/status_figures.py

PLINK 1.9 (`plink1.9`, or the binary that the variable PLINK names) simulates every panel
except the bundled examples/sim into a temporary directory that is removed at the end;
scripts/setup_system.sh installs it. All seeds are fixed, so a rerun prints the same figures.
This is not a test: it measures, and CI does not run it. It takes about three minutes on a
quiet 8-core machine, and up to ten when other work shares it.

Every problem posed here is feasible, by construction rather than by a search. Z is centred, so
Zᵀ1 = 0 and uniform contributions (1/n each) give cᵀGc = ridge/n; no c does better, since
cᵀGc ≥ ridge·Σc² ≥ ridge/n. Every panel has an even n with males and females alternating, so
the uniform c also gives each sex ½, and every cap is at least 1/n, so it also meets the caps.
The least reachable k is therefore k_least = ridge/n in all four variants (the script checks this
against the uniform c's cᵀGc with G formed explicitly), and at k_least every candidate is chosen.
The bound is inactive from k_free on: cᵀGc at the c that maximises bᵀc under the sums and caps
alone (a linear programme, solved with SciPy). Problems are posed at
k = k_least + f·(k_free − k_least) for the fractions f in K_FRACTIONS.

It prints two parts.

Part 1, what a Solved result meets. For each family of problems: how many of the runs ended
Solved, and over those the largest |Σc − 1| (solve, solve_capped), the largest |Σ_male − ½| and
|Σ_female − ½| (solve_sexed, solve_sexed_capped), the largest (quad − k)/|k| (positive: above
the bound), the smallest contribution and the largest excess of a contribution over its cap.
Sums are exact sums (math.fsum) of the returned contributions. The families:
  - ordinary: realistic panels (the bundled 200 × 1000 example, a 300 × 150 panel with more
    candidates than markers, a 400 × 50,000 panel), b drawn at random and as a genotype
    score, caps 0.02 and 0.05, ridges 1e-6, 1e-3 and 0.1 (on the large panel only the
    genotype score, ridges 1e-6 and 0.1 and five values of k).
    Their Solved results are split by support: below both n and m, or near-singular (every
    candidate chosen, or at least as many chosen as there are markers: the support's block of
    G is then singular up to the ridge);
  - tiny ridge, full support: panels of 6 to 40 candidates at ridge 1e-6 with k near k_least;
  - duplicated genotypes: candidates with identical genotype rows, of opposite sexes and of
    the same sex, with the largest values of b;
  - tied b: b all equal and b in two levels, on panels of 6 to 40 candidates.

Part 2, panels with fewer markers than the support. On 120-candidate panels with 10, 20, 40,
80, 120 and 1000 markers: the capped variants over caps 0.02 to 0.25, the uncapped ones for
contrast, each over the k grid, ridges 1e-6, 1e-3 and 0.1 and two draws of b. It prints the
share of runs that end MaxIter per number of markers, variant and ridge, and for 20 markers per
cap and per fraction f; how many MaxIter results hold the start vector (the start candidate, or
the start pair, at min(cap, share), and nothing else); and what max_iter = 200,000 changes in
the MaxIter runs (status, any bit of c), with how many of them had used up the default 10,000
passes.
"""

from __future__ import annotations

import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
from scipy.optimize import linprog

import _tarn

ROOT = Path(__file__).resolve().parent.parent
VARIANTS = ("solve", "solve_capped", "solve_sexed", "solve_sexed_capped")
CAPPED = ("solve_capped", "solve_sexed_capped")
RIDGES = (1e-6, 1e-3, 0.1)
K_FRACTIONS = (1e-4, 1e-3, 0.01, 0.03, 0.1, 0.2, 0.35, 0.5, 0.7, 1.0)
LOW_M_CAPS = (0.02, 0.03, 0.05, 0.08, 0.12, 0.18, 0.25)
LOW_M_MARKERS = (10, 20, 40, 80, 120, 1000)
LONG_BUDGET = 200_000


@dataclass
class Panel:
    name: str
    z: bytes
    n: int
    m: int
    s: float
    p: np.ndarray     # allele frequencies: Z + 2p are the allele counts
    gram: np.ndarray  # Z Zᵀ / s, without the ridge
    male: list

    @property
    def rows(self) -> np.ndarray:
        return np.frombuffer(self.z).reshape(self.n, self.m)


def simulate_trio(work: Path, n: int, m: int, seed: int) -> str:
    """An n × m PLINK 1 trio simulated by PLINK 1.9, 1 % of genotypes missing."""
    prefix = work / f"sim_{n}x{m}_{seed}"
    (work / f"sim_{n}x{m}_{seed}.sim").write_text(f"{m} snp 0.05 0.95 1.00 1.00\n")
    plink = os.environ.get("PLINK", "plink1.9")
    if shutil.which(plink) is None:
        raise SystemExit(f"{plink} not found: install the Debian package plink1.9")
    subprocess.run(
        [plink, "--simulate", f"{prefix}.sim", "acgt", "--simulate-ncases", str(n // 2),
         "--simulate-ncontrols", str(n - n // 2), "--simulate-missing", "0.01",
         "--seed", str(seed), "--make-bed", "--out", str(prefix)],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return str(prefix)


def panel_from_rows(name: str, counts: np.ndarray) -> Panel:
    """A panel from allele counts (n × m), centred and scaled as read_plink does."""
    p = counts.mean(axis=0) / 2.0
    z = np.ascontiguousarray(counts - 2.0 * p)
    s = float(np.sum(2.0 * p * (1.0 - p)))
    n, m = z.shape
    return Panel(name, z.tobytes(), n, m, s, p, z @ z.T / s, [i % 2 == 0 for i in range(n)])


def read_panel(name: str, prefix: str) -> Panel:
    # The simulated .fam files record every candidate as female: the sexes alternate instead.
    raw = _tarn.read_plink(prefix)
    n, m = raw["n"], raw["m"]
    z = np.frombuffer(raw["z"]).reshape(n, m)
    return Panel(name, raw["z"], n, m, raw["s"], np.asarray(raw["p"]), z @ z.T / raw["s"],
                 [i % 2 == 0 for i in range(n)])


def genotype_score(panel: Panel, seed: int) -> np.ndarray:
    """b as a polygenic score plus noise, so that the best candidates share alleles."""
    rng = np.random.default_rng(seed)
    score = panel.rows @ (rng.standard_normal(panel.m) / math.sqrt(panel.s))
    return score + 0.5 * rng.standard_normal(panel.n)


def random_b(panel: Panel, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).standard_normal(panel.n)


def k_least(panel: Panel, ridge: float) -> float:
    """ridge/n, checked against the uniform c's cᵀGc with G formed."""
    uniform = np.full(panel.n, 1.0 / panel.n)
    reached = float(uniform @ panel.gram @ uniform) + ridge * float(uniform @ uniform)
    least = ridge / panel.n
    if abs(reached - least) > 1e-9 * least + 1e-15:
        raise SystemExit(f"{panel.name}: uniform c reaches {reached}, not ridge/n = {least}")
    return least


def k_free(panel: Panel, ridge: float, b, caps, sexed: bool) -> float:
    """cᵀGc at the c that maximises bᵀc under the sums and caps, the bound left out."""
    n = panel.n
    upper = np.ones(n) if caps is None else np.minimum(caps, 1.0)
    if sexed:
        male = np.array(panel.male, dtype=float)
        lhs, rhs = np.vstack([male, 1.0 - male]), [0.5, 0.5]
    else:
        lhs, rhs = np.ones((1, n)), [1.0]
    best = linprog(-np.asarray(b), A_eq=lhs, b_eq=rhs, bounds=list(zip(np.zeros(n), upper)),
                   method="highs")
    if best.status != 0:
        raise SystemExit(f"{panel.name}: the linear programme failed: {best.message}")
    c = best.x
    return float(c @ panel.gram @ c) + ridge * float(c @ c)


def solve(panel: Panel, variant: str, ridge: float, b, caps, k: float,
          max_iter: int = 10_000) -> dict:
    args = [panel.z, panel.n, panel.m, panel.s, ridge, list(map(float, b))]
    if "sexed" in variant:
        args.append(panel.male)
    if "capped" in variant:
        args.append(list(map(float, caps)))
    return getattr(_tarn, variant)(*args, k, max_iter)


def k_grid(panel, variant, ridge, b, caps, fractions=K_FRACTIONS):
    least = k_least(panel, ridge)
    free = k_free(panel, ridge, b, caps, "sexed" in variant)
    return [(f, least + f * (free - least)) for f in fractions]


# Part 1 ------------------------------------------------------------------------------------


@dataclass
class Accuracy:
    """The worst figures over the Solved results of one family of runs."""
    runs: int = 0
    solved: int = 0
    sum_miss: float = -math.inf   # |Σc − 1|, unsexed variants
    sex_miss: float = -math.inf   # max over both sexes of |Σ − ½|, sexed variants
    excess: float = -math.inf     # (quad − k)/|k|
    least_c: float = math.inf
    over_cap: float = -math.inf   # max c_j − cap_j, capped variants
    worst_sexes: str = ""         # where sex_miss was found
    worst_excess: str = ""        # where excess was found

    def add_run(self, panel: Panel, variant: str, ridge: float, result: dict, k: float,
                caps) -> None:
        self.runs += 1
        if result["status"] != "Solved":
            return
        self.solved += 1
        c = result["c"]
        if "sexed" in variant:
            misses = [math.fsum(x for x, male in zip(c, panel.male) if male == sex) - 0.5
                      for sex in (True, False)]
            if max(map(abs, misses)) > self.sex_miss:
                self.sex_miss = max(map(abs, misses))
                self.worst_sexes = (
                    f"{variant}, ridge {ridge:g}, {len(result['support'])} of {panel.n} chosen: "
                    f"males {misses[0]:+.1e}, females {misses[1]:+.1e}")
        else:
            self.sum_miss = max(self.sum_miss, abs(math.fsum(c) - 1.0))
        excess = (result["quad"] - k) / abs(k)
        if excess > self.excess:
            self.excess = excess
            self.worst_excess = (f"{variant}, ridge {ridge:g}, {len(result['support'])} of "
                                 f"{panel.n} chosen, k {k:.2e}")
        self.least_c = min(self.least_c, min(c))
        if caps is not None:
            self.over_cap = max(self.over_cap, max(x - u for x, u in zip(c, caps)))


def show_accuracy_header() -> None:
    print(f"{'family':<50} {'runs':>5} {'Solved':>6} {'|Σc-1|':>8} {'|Σsex-½|':>8} "
          f"{'(q-k)/|k|':>9} {'min c':>9} {'max c-cap':>9}")


def show_accuracy(label: str, acc: Accuracy) -> None:
    def cell(value: float, width: int) -> str:
        return f"{'-':>{width}}" if math.isinf(value) else f"{value:>{width}.1e}"
    print(f"{label:<50} {acc.runs:>5} {acc.solved:>6} {cell(acc.sum_miss, 8)} "
          f"{cell(acc.sex_miss, 8)} {cell(acc.excess, 9)} {cell(acc.least_c, 9)} "
          f"{cell(acc.over_cap, 9)}")
    # Where a family comes near a limit, say where.
    if acc.sex_miss > 1e-7:
        print(f"    largest |Σsex-½|: {acc.worst_sexes}")
    if acc.excess > 1e-6:
        print(f"    largest (q-k)/|k|: {acc.worst_excess}")


def near_singular(panel: Panel, result: dict) -> bool:
    """Every candidate chosen, or at least as many as there are markers: the support's block of
    G is then singular up to the ridge (Zᵀ1 = 0, and G without the ridge has rank at most m)."""
    size = len(result["support"])
    return size == panel.n or size >= panel.m


def ordinary(panel: Panel, fractions, ridges=RIDGES, draws=("random", "score")) -> None:
    """Every variant, ridge, caps and b on the k grid: all runs, then the Solved ones split by
    support, then the MaxIter ones counted by variant."""
    kept, singular, every = Accuracy(), Accuracy(), Accuracy()
    maxiter = {variant: 0 for variant in VARIANTS}
    for variant in VARIANTS:
        for caps_value in ((0.02, 0.05) if variant in CAPPED else (None,)):
            caps = None if caps_value is None else np.full(panel.n, caps_value)
            for draw in draws:
                b = random_b(panel, 11) if draw == "random" else genotype_score(panel, 12)
                for ridge in ridges:
                    for _, k in k_grid(panel, variant, ridge, b, caps, fractions):
                        result = solve(panel, variant, ridge, b, caps, k)
                        every.add_run(panel, variant, ridge, result, k, caps)
                        maxiter[variant] += result["status"] == "MaxIter"
                        if result["status"] == "Solved":
                            family = singular if near_singular(panel, result) else kept
                            family.add_run(panel, variant, ridge, result, k, caps)
    show_accuracy(f"{panel.name}: all", every)
    show_accuracy("  Solved, support below n and m", kept)
    show_accuracy("  Solved, support n, or m and more", singular)
    if any(maxiter.values()):
        print("  MaxIter: " + ", ".join(f"{v} {e}" for v, e in maxiter.items() if e))


def tiny_ridge_full_support(panels) -> None:
    """Ridge 1e-6 and k near k_least, where every candidate is chosen."""
    acc, full, ridge = Accuracy(), 0, 1e-6
    for panel in panels:
        for variant in VARIANTS:
            caps = np.full(panel.n, 0.5) if variant in CAPPED else None
            for seed in range(4):
                b = random_b(panel, seed)
                for _, k in k_grid(panel, variant, ridge, b, caps, (1e-4, 1e-3, 1e-2)):
                    result = solve(panel, variant, ridge, b, caps, k)
                    full += result["status"] == "Solved" and len(result["support"]) == panel.n
                    acc.add_run(panel, variant, ridge, result, k, caps)
    show_accuracy(f"ridge 1e-6, k near k_least ({full} Solved choose all)", acc)


def with_duplicates(panel: Panel, pairs) -> Panel:
    """The panel with row j replaced by row i for each (i, j), then centred again."""
    counts = panel.rows + 2.0 * panel.p  # a missing genotype stays at its column's mean
    for i, j in pairs:
        counts[j] = counts[i]
    return panel_from_rows(f"{panel.name} dup", counts)


def duplicated_genotypes(panels) -> None:
    """Twins with the largest values of b: 0 and 1 of opposite sexes (the sexes alternate), 2
    and 4 of the same sex."""
    acc, both_chosen = Accuracy(), 0
    for panel in panels:
        twin = with_duplicates(panel, [(0, 1), (2, 4)])
        for seed in range(3):
            b = random_b(twin, seed)
            b[[0, 1, 2, 4]] = b.max() + np.array([1.0, 1.0 - 0.1 * seed, 1.0, 1.0])
            for variant in VARIANTS:
                caps = np.full(twin.n, 0.3) if variant in CAPPED else None
                for ridge in RIDGES:
                    for _, k in k_grid(twin, variant, ridge, b, caps):
                        result = solve(twin, variant, ridge, b, caps, k)
                        support = set(result["support"])
                        both_chosen += result["status"] == "Solved" and (
                            {0, 1} <= support or {2, 4} <= support)
                        acc.add_run(twin, variant, ridge, result, k, caps)
    show_accuracy(f"duplicated genotypes ({both_chosen} Solved choose twins)", acc)


def tied_b(panels) -> None:
    for name, make_b in (("b all equal", lambda n: np.ones(n)),
                         ("b two levels, alternating", lambda n: np.arange(n) % 2 * 1.0),
                         ("b two levels, first half 1", lambda n: (np.arange(n) < n // 2) * 1.0)):
        acc = Accuracy()
        for panel in panels:
            b = make_b(panel.n)
            for variant in VARIANTS:
                caps = np.full(panel.n, max(0.1, 2.0 / panel.n)) if variant in CAPPED else None
                for ridge in RIDGES:
                    for _, k in k_grid(panel, variant, ridge, b, caps):
                        result = solve(panel, variant, ridge, b, caps, k)
                        acc.add_run(panel, variant, ridge, result, k, caps)
        show_accuracy(name, acc)


# Part 2 ------------------------------------------------------------------------------------


def start_vector(panel: Panel, variant: str, b, caps) -> np.ndarray:
    """c before the first accept step: the start candidate (the first with the largest b), or
    with a sex split the start pair (one such candidate per sex), at min(cap, share)."""
    c = np.zeros(panel.n)
    starts = ([max((j for j in range(panel.n) if panel.male[j] == sex), key=lambda j: (b[j], -j))
               for sex in (True, False)] if "sexed" in variant else [int(np.argmax(b))])
    share_each = 1.0 / len(starts)
    for j in starts:
        c[j] = share_each if caps is None else min(caps[j], share_each)
    return c


def share(tally, keep) -> str:
    """The MaxIter share over the tally's entries whose key passes `keep`."""
    runs = sum(r for key, (r, _) in tally.items() if keep(*key))
    ended = sum(e for key, (_, e) in tally.items() if keep(*key))
    return f"{100.0 * ended / runs:5.1f} %"


@dataclass
class MaxIterLook:
    """What the MaxIter results of one group of variants hold, and what a longer run does."""
    ended: int = 0
    at_start: int = 0
    status_changed: int = 0
    c_changed: int = 0
    used_budget: int = 0

    def show(self, label: str) -> None:
        print(f"{label}: {self.ended} MaxIter results, {self.at_start} holding the start "
              f"vector. Rerun with max_iter = {LONG_BUDGET:,}: status changed in "
              f"{self.status_changed}, c changed in {self.c_changed}; {self.used_budget} had "
              "used up the 10,000 passes, the others had stopped on their own.")


def low_marker_sweep(panels_by_m) -> None:
    # (markers, variant, ridge, cap, f) -> [runs, MaxIter]; cap is None when uncapped.
    tally = {}
    looks = {True: MaxIterLook(), False: MaxIterLook()}  # by capped
    for m, panel in panels_by_m.items():
        for variant in VARIANTS:
            for seed in (21, 22):
                b = random_b(panel, seed)
                for cap in (LOW_M_CAPS if variant in CAPPED else (None,)):
                    caps = None if cap is None else np.full(panel.n, cap)
                    for ridge in RIDGES:
                        for f, k in k_grid(panel, variant, ridge, b, caps):
                            result = solve(panel, variant, ridge, b, caps, k)
                            maxiter = result["status"] == "MaxIter"
                            cell = tally.setdefault((m, variant, ridge, cap, f), [0, 0])
                            cell[0] += 1
                            cell[1] += maxiter
                            if not maxiter:
                                continue
                            look = looks[variant in CAPPED]
                            look.ended += 1
                            c = np.array(result["c"])
                            look.at_start += np.array_equal(c, start_vector(panel, variant, b,
                                                                            caps))
                            longer = solve(panel, variant, ridge, b, caps, k, LONG_BUDGET)
                            look.status_changed += longer["status"] != "MaxIter"
                            look.c_changed += not np.array_equal(np.array(longer["c"]), c)
                            # The same products means the loop stopped on its own before
                            # either budget ran out.
                            look.used_budget += longer["products"] != result["products"]

    print(f"{'markers':>7}  {'variant':<19} {'runs':>5} {'MaxIter':>8}   by ridge: "
          + "  ".join(f"{r:>7g}" for r in RIDGES))
    for m in panels_by_m:
        for variant in VARIANTS:
            runs = sum(r for key, (r, _) in tally.items() if key[:2] == (m, variant))
            by_ridge = "  ".join(
                share(tally, lambda mm, v, r, *_: (mm, v, r) == (m, variant, ridge))
                for ridge in RIDGES)
            overall = share(tally, lambda mm, v, *_: (mm, v) == (m, variant))
            print(f"{m:>7}  {variant:<19} {runs:>5} {overall:>8}             {by_ridge}")

    for label, values, position, variants in (("cap", LOW_M_CAPS, 3, CAPPED),
                                              ("f", K_FRACTIONS, 4, VARIANTS)):
        print(f"\n20 markers, MaxIter share by {label}:")
        print(f"{label:>7}  " + "  ".join(f"{v:>19}" for v in variants))
        for value in values:
            cells = [share(tally, lambda *key: key[0] == 20 and key[1] == variant
                           and key[position] == value) for variant in variants]
            print(f"{value:>7g}  " + "  ".join(f"{cell:>19}" for cell in cells))
    print()
    looks[True].show("capped variants")
    looks[False].show("uncapped variants")


def main() -> int:
    began = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="status_figures_") as scratch:
        work = Path(scratch)
        example = read_panel("examples/sim, 200 x 1000", str(ROOT / "examples" / "sim"))
        large = read_panel("simulated 400 x 50,000", simulate_trio(work, 400, 50_000, 31))
        wide = read_panel("simulated 300 x 150", simulate_trio(work, 300, 150, 32))
        tiny = [read_panel(f"simulated {n} x 1000", simulate_trio(work, n, 1000, 40 + n))
                for n in (6, 8, 12, 20, 40)]
        low_m = {m: read_panel(f"simulated 120 x {m}", simulate_trio(work, 120, m, 50 + m))
                 for m in LOW_M_MARKERS}

        print("Part 1: what a Solved result meets; the limits are |Σc-1| <= 1e-5, "
              "|Σsex-½| <= 5e-6, (q-k)/|k| <= 1e-3\n")
        show_accuracy_header()
        ordinary(example, K_FRACTIONS)
        ordinary(wide, K_FRACTIONS)
        # Every pass factorises the support's block, so large supports cost most, and most on
        # the large panel: a smaller grid keeps the run short.
        ordinary(large, (0.01, 0.05, 0.2, 0.5, 1.0), (1e-6, 0.1), ("score",))
        print("near-singular problems, 6 to 40 candidates x 1000 markers:")
        tiny_ridge_full_support(tiny)
        duplicated_genotypes(tiny[3:])
        tied_b(tiny)

        print(f"\nPart 2: 120 candidates, fewer markers than the support; caps {LOW_M_CAPS[0]} "
              f"to {LOW_M_CAPS[-1]} (capped variants), k from k_least to k_free, two draws "
              "of b\n")
        low_marker_sweep(low_m)
    print(f"\n{time.perf_counter() - began:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
