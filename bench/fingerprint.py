"""Fingerprints of results, to show that an optimisation changed none of them.

Runs the four solver functions and read_plink on deterministic inputs (odd shapes around the
products' chunk lengths, the benchmark's panels and trios when they are on disk) and prints one
SHA-256 per case over the exact bits of every result field. Run it with the module before and
after a change and compare:

    python bench/fingerprint.py > before.json   # module built from the old source
    python bench/fingerprint.py > after.json    # module built from the new source
    diff before.json after.json                 # no output: every result is bit for bit the same
"""

from __future__ import annotations

import argparse
import hashlib
import json
import struct
import sys
from pathlib import Path

import numpy as np

import _tarn

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))

from bench import LARGE_SUPPORT_K  # noqa: E402

# Passes are capped (a MaxIter outcome fingerprints as well as a Solved one) so that a variant
# that cycles on some input cannot hold the run for minutes.
# Shapes that straddle the chunk lengths of the products and of the copies (64, 256, 1024 and
# their neighbours), tiny ones, and one with fewer markers than candidates.
SHAPES = [(1, 1), (2, 3), (5, 2), (8, 17), (37, 101), (65, 257), (300, 1025), (1025, 300),
          (1023, 129), (2049, 64), (700, 3000)]
# Panels of a quarter gigabyte and more, where the products take their prefetching route, with
# columns shorter and longer than 4000 candidates; only a few passes each, to keep them quick.
BIG_SHAPES = [(3001, 11200), (4500, 8000), (5001, 6800)]
# Small bounds run to the end: supports of 150 and more members, reached through many drop steps
# and re-seeds, where the Gram cache keeps most of its block from pass to pass.
LARGE_SUPPORTS = [(700, 3000, 0.01), (1500, 1000, 0.003)]


def digest(result: dict) -> str:
    h = hashlib.sha256()
    for key in sorted(result):
        value = result[key]
        h.update(key.encode())
        if isinstance(value, (bytes, bytearray)):
            h.update(value)
        elif isinstance(value, float):
            h.update(struct.pack("<d", value))
        elif isinstance(value, list) and value and isinstance(value[0], float):
            h.update(np.asarray(value, dtype=np.float64).tobytes())
        else:
            h.update(repr(value).encode())
    return h.hexdigest()


def genotypes(rng: np.random.Generator, n: int, m: int) -> tuple[bytes, float]:
    p = rng.uniform(0.05, 0.5, size=m)
    z = (rng.random((n, m)) < p).astype(np.float64) + (rng.random((n, m)) < p) - (p + p)
    return z.tobytes(), float(np.sum(2.0 * p * (1.0 - p)))


def solve_all(name: str, z: bytes, n: int, m: int, s: float, b: np.ndarray,
              rng: np.random.Generator, out: dict, max_iter: int) -> None:
    male = (np.arange(n) % 3 == 0).tolist()
    caps = rng.uniform(0.02, 0.2, size=n).tolist()
    b_list = b.tolist()
    for k in (0.02, 0.05, 0.3):
        for ridge in (0.0, 1e-3):
            args = dict(z=z, n=n, m=m, s=s, ridge=ridge, b=b_list, k=k, max_iter=max_iter)
            tag = f"{name} k={k} ridge={ridge}"
            out[f"solve {tag}"] = digest(_tarn.solve(**args))
            out[f"solve_capped {tag}"] = digest(_tarn.solve_capped(caps=caps, **args))
            out[f"solve_sexed {tag}"] = digest(_tarn.solve_sexed(male=male, **args))
            out[f"solve_sexed_capped {tag}"] = digest(
                _tarn.solve_sexed_capped(male=male, caps=caps, **args))
            out[f"solve max_iter=0 {tag}"] = digest(_tarn.solve(**{**args, "max_iter": 0}))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=str(ROOT / "build" / "bench-data"))
    args = parser.parse_args()
    data = Path(args.data)
    out: dict[str, str] = {}

    for n, m in SHAPES:
        rng = np.random.default_rng(n * 100003 + m)
        z, s = genotypes(rng, n, m)
        b = rng.standard_normal(n)
        solve_all(f"{n}x{m}", z, n, m, s, b, rng, out, max_iter=300)

    for n, m in BIG_SHAPES:
        rng = np.random.default_rng(n * 100003 + m)
        z, s = genotypes(rng, n, m)
        b = rng.standard_normal(n).tolist()
        male = (np.arange(n) % 3 == 0).tolist()
        for max_iter in (0, 4):
            args = dict(z=z, n=n, m=m, s=s, ridge=1e-3, b=b, k=0.05, max_iter=max_iter)
            out[f"solve {n}x{m} max_iter={max_iter}"] = digest(_tarn.solve(**args))
            out[f"solve_sexed {n}x{m} max_iter={max_iter}"] = digest(
                _tarn.solve_sexed(male=male, **args))

    for n, m, k in LARGE_SUPPORTS:
        rng = np.random.default_rng(n * 100003 + m)
        z, s = genotypes(rng, n, m)
        b = rng.standard_normal(n).tolist()
        male = (np.arange(n) % 3 == 0).tolist()
        caps = rng.uniform(0.002, 0.02, size=n).tolist()
        args = dict(z=z, n=n, m=m, s=s, ridge=1e-3, b=b, k=k, max_iter=3000)
        tag = f"{n}x{m} k={k}"
        out[f"solve large support {tag}"] = digest(_tarn.solve(**args))
        out[f"solve_capped large support {tag}"] = digest(_tarn.solve_capped(caps=caps, **args))
        out[f"solve_sexed large support {tag}"] = digest(_tarn.solve_sexed(male=male, **args))
        out[f"solve_sexed_capped large support {tag}"] = digest(
            _tarn.solve_sexed_capped(male=male, caps=caps, **args))

    # The benchmark's own panels, when a run has made them.
    for meta_path in sorted(data.glob("panel_*.json")):
        meta = json.loads(meta_path.read_text())
        if meta["n"] * meta["m"] > 10**8:
            continue  # the big ones take minutes per variant; the products are covered above
        z = Path(meta["z_path"]).read_bytes()
        b = np.load(meta["b_path"])
        rng = np.random.default_rng(meta["seed"])
        solve_all(meta_path.stem, z, meta["n"], meta["m"], meta["s"], b, rng, out, max_iter=100)
        k = LARGE_SUPPORT_K.get((meta["n"], meta["m"]))
        if k is not None:
            out[f"solve {meta_path.stem} large support k={k}"] = digest(_tarn.solve(
                z=z, n=meta["n"], m=meta["m"], s=meta["s"], ridge=1e-3, b=b.tolist(), k=k,
                max_iter=10000))

    trios = [ROOT / "tests" / "data" / "plink_sim" / "sim", ROOT / "examples" / "sim"]
    trios += sorted(p.with_suffix("") for p in data.glob("trio_*.bed"))
    for prefix in trios:
        if not prefix.with_suffix(".bed").exists():
            continue
        n = sum(1 for line in open(prefix.with_suffix(".fam"), "rb") if line.strip())
        m = sum(1 for line in open(prefix.with_suffix(".bim"), "rb") if line.strip())
        if n * m <= 6 * 10**8:  # the scale trio (8e8 entries) would need 13 GB here
            out[f"read_plink {prefix.name}"] = digest(_tarn.read_plink(str(prefix)))

    print(json.dumps(out, indent=1, sort_keys=True))


if __name__ == "__main__":
    main()
