"""Writes example_values.txt: the candidate values b that examples/quickstart.py draws for the
bundled example panel (200 candidates), one per line in the shortest text that reads back to
the same double. The C++ tests read them from here rather than re-deriving Python's generator.

Run from anywhere with any Python 3: python3 tests/data/make_example_values.py
"""

import os
import random

CANDIDATES = 200  # examples/sim.fam
SEED = 20240611  # examples/quickstart.py

draw = random.Random(SEED)
values = [draw.gauss(0.0, 1.0) for _ in range(CANDIDATES)]
path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "example_values.txt")
with open(path, "w", encoding="ascii") as out:
    out.writelines(f"{value!r}\n" for value in values)
