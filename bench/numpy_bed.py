"""A straightforward PLINK 1 .bed decoder in NumPy: the reference that read_plink is timed
against and checked with, bit for bit.

It computes what the reader promises: per marker the first-allele frequency p over the called
genotypes (sum of dosages / (2 count), +0.0 when nothing is called), z = x - (p + p) with +0.0
for a missing genotype, and s = 2 sum (1 - p) p folded in marker order. The format subset is
the one PLINK writes (SNP-major, whitespace-separated text); it checks no faults.
"""

from __future__ import annotations

from functools import reduce

import numpy as np

# Dosage of the first allele by 2-bit code; code 1 is missing.
_DOSAGE = np.array([2, 0, 1, 0], dtype=np.int64)
_CALLED = np.array([1, 0, 1, 1], dtype=np.int64)
# Markers decoded per step: bounds the temporaries to about this many bytes of doubles.
_STEP_BYTES = 64 * 1024 * 1024


def _non_blank_lines(path: str) -> list[bytes]:
    with open(path, "rb") as f:
        return [line for line in f.read().splitlines() if line.strip()]


def decode(prefix: str) -> tuple[np.ndarray, np.ndarray, float, list[str]]:
    """(z as an n x m row-major float64 array, p, s, ids) of the trio `prefix`."""
    ids = [line.split()[1].decode() for line in _non_blank_lines(prefix + ".fam")]
    n = len(ids)
    m = len(_non_blank_lines(prefix + ".bim"))
    raw = np.fromfile(prefix + ".bed", dtype=np.uint8)
    if raw[:3].tolist() != [0x6C, 0x1B, 0x01]:
        raise ValueError(f"{prefix}.bed: not a SNP-major PLINK .bed")
    block = (n + 3) // 4
    blocks = raw[3:].reshape(m, block)

    z = np.empty((n, m), dtype=np.float64)
    p = np.empty(m, dtype=np.float64)
    shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
    step = max(1, _STEP_BYTES // (8 * n))
    for j0 in range(0, m, step):
        j1 = min(m, j0 + step)
        # codes[k, i]: the 2-bit code of individual i at marker j0 + k.
        codes = ((blocks[j0:j1, :, None] >> shifts) & 3).reshape(j1 - j0, 4 * block)[:, :n]
        called = _CALLED[codes].sum(axis=1)
        dosage_sum = _DOSAGE[codes].sum(axis=1)
        count = called.astype(np.float64)
        with np.errstate(invalid="ignore", divide="ignore"):
            freq = dosage_sum.astype(np.float64) / (count + count)
        freq[called == 0] = 0.0
        p[j0:j1] = freq
        twice = freq + freq
        # The centred value of each code for each marker; 0.0 - 2p (not -2p) keeps +0.0 at p = 0.
        table = np.stack([2.0 - twice, np.zeros_like(twice), 1.0 - twice, 0.0 - twice], axis=1)
        flat = codes + 4 * np.arange(j1 - j0, dtype=np.intp)[:, None]
        z[:, j0:j1] = table.ravel()[flat].T
    s_half = reduce(lambda a, q: a + (1.0 - q) * q, p.tolist(), 0.0)
    return z, p, s_half + s_half, ids
