"""Quick start for `_tarn`: read a PLINK panel and choose contributions four ways.

Install the module first (`pip install .` from the repository root), then run

    python examples/quickstart.py

The bundled panel examples/sim.{bed,bim,fam} holds 200 simulated candidates genotyped at
1000 markers. The script needs nothing beyond the module and the standard library.
"""

import os
import random

import _tarn

PREFIX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sim")

K = 0.05  # bound on the group's relationship c'Gc
RIDGE = 1e-6  # added to the diagonal of G = Z Z' / s
CAP = 0.07  # largest share of one candidate, for the capped variants


def fam_sexes(path):
    """The .fam's fifth column: True for a male (1), False otherwise."""
    with open(path, encoding="utf-8") as fam:
        return [line.split()[4] == "1" for line in fam if line.strip()]


def show(title, result, ids, male=None):
    print(f"\n== {title}: {result['status']} after {result['iterations']} passes, "
          f"{result['products']} products with G")
    print(f"   gain b'c = {result['gain']:.4f}, relationship c'Gc = {result['quad']:.4f}"
          f" (bound {K})")
    if male is not None:
        males = sum(c for c, is_male in zip(result["c"], male) if is_male)
        print(f"   males contribute {males:.4f}, females {sum(result['c']) - males:.4f}")
    chosen = sorted(result["support"], key=lambda i: -result["c"][i])
    print(f"   {len(chosen)} candidates chosen:")
    for row in range(0, len(chosen), 4):
        cells = [f"{ids[i]:>8} {result['c'][i]:.4f}" for i in chosen[row:row + 4]]
        print("   " + "   ".join(cells))


# 1. Read the trio. "z" holds the centred genotypes as n*m native doubles, row by row, ready
#    to hand to the solvers as they are (numpy.frombuffer(panel["z"]) views them without a copy).
panel = _tarn.read_plink(PREFIX)
n, m, ids = panel["n"], panel["m"], panel["ids"]
print(f"read {n} candidates x {m} markers from {PREFIX}.bed/.bim/.fam, s = {panel['s']:.2f}")
genotypes = (panel["z"], n, m, panel["s"], RIDGE)

# 2. One value per candidate, for example estimated breeding values. Here: a fixed-seed draw.
draw = random.Random(20240611)
b = [draw.gauss(0.0, 1.0) for _ in range(n)]

# 3. Sexes from the .fam when it records both; the simulated panel records every candidate as
#    female, so there the example alternates.
male = fam_sexes(PREFIX + ".fam")
if all(male) or not any(male):
    male = [i % 2 == 0 for i in range(n)]
print(f"{sum(male)} males, {n - sum(male)} females")

caps = [CAP] * n

# 4. The four variants. Every argument may also be given by keyword.
show("solve", _tarn.solve(*genotypes, b, K), ids)
show("solve_capped", _tarn.solve_capped(*genotypes, b, caps, K), ids)
show("solve_sexed", _tarn.solve_sexed(*genotypes, b, male, K), ids, male)
show("solve_sexed_capped", _tarn.solve_sexed_capped(*genotypes, b, male, caps, k=K), ids, male)
