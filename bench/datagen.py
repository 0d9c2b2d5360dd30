"""Deterministic inputs of the benchmark, cached on disk under the data directory.

- A genotype-like panel: Z (n x m centred allele counts, written as row-major native doubles,
  the byte layout that the solver functions take), its scale s and candidate values b that
  depend on the genotypes, all drawn from one seed.
- A PLINK 1 binary trio simulated by PLINK 1.9 itself (``plink1.9 --simulate``), so that the
  reader is timed on files it did not write.

Files are written under a temporary name and renamed once complete, so an interrupted run
leaves nothing that a later run would take for finished.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
from pathlib import Path

import numpy as np

# Bumped whenever the generator changes, so that cached files of an older recipe are redone.
RECIPE = 1
# Rows generated per step: bounds the generator's own memory to about 64 MiB of doubles.
CHUNK_ENTRIES = 8 * 1024 * 1024


def panel(data_dir: Path, n: int, m: int, seed: int) -> dict:
    """Z, b and s for an n x m panel; returns the metadata (paths, n, m, s)."""
    data_dir = data_dir.resolve()
    data_dir.mkdir(parents=True, exist_ok=True)
    stem = data_dir / f"panel_{n}x{m}_seed{seed}"
    meta_path = stem.with_suffix(".json")
    if meta_path.exists():
        meta = json.loads(meta_path.read_text())
        if meta.get("recipe") == RECIPE:
            return meta

    rng = np.random.default_rng(seed)
    # First-allele frequencies of common markers; every individual carries Binomial(2, p)
    # copies (two Bernoulli draws), centred by 2p.
    p = rng.uniform(0.05, 0.5, size=m)
    twice_p = p + p
    s = float(np.sum(2.0 * p * (1.0 - p)))
    # Candidate values: a polygenic score over all markers plus noise, so that the best
    # candidates share alleles and are related, as they are in a breeding population.
    effects = rng.standard_normal(m) / np.sqrt(s)
    b = np.empty(n)

    z_path = stem.with_suffix(".f64")
    partial = z_path.with_suffix(".f64.partial")
    rows_per_chunk = max(1, CHUNK_ENTRIES // max(m, 1))
    with open(partial, "wb") as out:
        for r0 in range(0, n, rows_per_chunk):
            r1 = min(n, r0 + rows_per_chunk)
            shape = (r1 - r0, m)
            copies = (rng.random(shape) < p).astype(np.float64)
            copies += rng.random(shape) < p
            copies -= twice_p
            b[r0:r1] = copies @ effects + 0.5 * rng.standard_normal(r1 - r0)
            out.write(np.ascontiguousarray(copies).tobytes())
    os.replace(partial, z_path)
    b_path = stem.with_suffix(".b.npy")
    np.save(b_path, b)

    meta = {
        "recipe": RECIPE,
        "n": n,
        "m": m,
        "seed": seed,
        "s": s,
        "z_path": str(z_path),
        "b_path": str(b_path),
    }
    meta_path.write_text(json.dumps(meta, indent=1))
    return meta


def plink_trio(data_dir: Path, n: int, m: int, seed: int, missing: float = 0.01) -> str:
    """The prefix of an n x m PLINK 1 trio simulated by PLINK 1.9 (null markers, allele
    frequencies drawn from [0.05, 0.95], a share `missing` of genotypes missing)."""
    data_dir = data_dir.resolve()
    data_dir.mkdir(parents=True, exist_ok=True)
    prefix = data_dir / f"trio_{n}x{m}_seed{seed}"
    done = prefix.with_suffix(".done")
    if done.exists():
        return str(prefix)
    plink = os.environ.get("PLINK", "plink1.9")
    if shutil.which(plink) is None:
        raise SystemExit(
            f"{plink} not found: install the Debian package plink1.9 (bench/run.sh does) "
            "or set PLINK to a PLINK 1.9 binary"
        )
    work = data_dir / f"trio_{n}x{m}_seed{seed}.work"
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir()
    (work / "sim.sim").write_text(f"{m} snp 0.05 0.95 1.00 1.00\n")
    subprocess.run(
        [plink, "--simulate", str(work / "sim.sim"), "acgt",
         "--simulate-ncases", str(n // 2), "--simulate-ncontrols", str(n - n // 2),
         "--simulate-missing", str(missing), "--seed", str(seed),
         "--make-bed", "--out", str(work / "sim")],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    for ext in ("bed", "bim", "fam"):
        os.replace(work / f"sim.{ext}", prefix.with_suffix(f".{ext}"))
    shutil.rmtree(work)
    done.write_text("")
    return str(prefix)
