#!/usr/bin/env python3
"""Writes the seed corpora of the two fuzz targets into tests/fuzz/corpus/.

Each seed is encoded exactly as the target decodes it (see the comments at the top of
fuzz_read_panel.cpp and fuzz_solvers.cpp). The seeds are fixed: small valid trios (the PLINK-made
trio of tests/data among them) and one of each fault the reader reports, and small solver
problems of every layout, from well-posed ones that end Solved to NaN-ridden and infeasible ones.
Rerunning the script reproduces the committed files; run it after changing an encoding.
"""
import math
import os
import random
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CORPUS = os.path.join(HERE, "corpus")

# ---------------------------------------------------------------------------------------------
# read_panel: flags, .fam length, .bim length (u16 little-endian), .fam, .bim, .bed

REGULAR, MISSING, DIRECTORY, LINK = 0, 1, 2, 3
NUL_IN_PREFIX = 0x40
MAGIC = b"\x6c\x1b\x01"


def trio(fam, bim, bed, fam_as=REGULAR, bim_as=REGULAR, bed_as=REGULAR, nul=False):
    flags = fam_as | (bim_as << 2) | (bed_as << 4) | (NUL_IN_PREFIX if nul else 0)
    return bytes([flags]) + struct.pack("<HH", len(fam), len(bim)) + fam + bim + bed


def fam_lines(n):
    return b"".join(b"F%d I%d 0 0 1 -9\n" % (i, i) for i in range(n))


def bim_lines(m):
    return b"".join(b"1 rs%d 0 %d A C\n" % (j, 100 + j) for j in range(m))


def bed_of(codes_by_marker, n, filler=0):
    """codes_by_marker: per marker, n 2-bit codes; `filler` goes into the bits after n."""
    out = bytearray(MAGIC)
    for codes in codes_by_marker:
        block = bytearray((n + 3) // 4)
        for i in range(len(block) * 4):
            code = codes[i] if i < n else filler
            block[i // 4] |= code << (2 * (i % 4))
        out += block
    return bytes(out)


def read_panel_seeds():
    sim = os.path.join(ROOT, "tests", "data", "plink_sim", "sim")
    parts = []
    for ext in ("fam", "bim", "bed"):
        with open(sim + "." + ext, "rb") as handle:
            parts.append(handle.read())
    rng = random.Random(20240611)
    five_by_two = bed_of([[0, 2, 3, 1, 2], [1, 1, 1, 1, 1]], 5, filler=3)
    return {
        "plink_sim": trio(*parts),
        "one_by_one": trio(b"F1 I1\n", b"1 rs1 0 1 A C\n", MAGIC + b"\x02"),
        "one_by_one_code_bits_above": trio(b"F1 I1", b"1 rs1", MAGIC + b"\xfe"),
        "five_by_two_all_missing_marker": trio(fam_lines(5), bim_lines(2), five_by_two),
        "crlf_blank_lines_unicode_space": trio(
            b"\r\nF1 I1\r\n \t\r\nF2\xc2\xa0I2\r\nF3\xe3\x80\x80I3 x y z w v\r\n\xef\xbb\xbfF4 I4",
            b"\n1 rs1\r\n\n1\xe2\x80\x83rs2\n",
            bed_of([[0, 2, 3, 2], [3, 3, 0, 1]], 4)),
        "random_8_by_9": trio(fam_lines(8), bim_lines(9),
                              bed_of([[rng.randrange(4) for _ in range(8)] for _ in range(9)], 8)),
        "fam_one_field_line_3": trio(b"\n \t\nF1\n", bim_lines(1), MAGIC + b"\x00"),
        "fam_invalid_utf8": trio(b"F1 I1\n \xff \n", bim_lines(1), MAGIC + b"\x00"),
        "fam_blank_only": trio(b" \n\t\n", bim_lines(1), MAGIC + b"\x00"),
        "bim_one_field": trio(fam_lines(1), b"1 rs1\nrs2\n", MAGIC + b"\x00\x00"),
        "bim_empty": trio(fam_lines(1), b"", MAGIC + b"\x00"),
        "bed_wrong_size": trio(fam_lines(5), bim_lines(2), b"\x00\x00\x01" + bytes(5)),
        "bed_bad_magic": trio(fam_lines(1), bim_lines(1), b"\x00\x00\x01\x00"),
        "bed_individual_major": trio(fam_lines(1), bim_lines(1), b"\x6c\x1b\x00\x00"),
        "bed_missing": trio(fam_lines(1), bim_lines(1), b"", bed_as=MISSING),
        "fam_missing": trio(b"", bim_lines(1), MAGIC + b"\x00", fam_as=MISSING),
        "fam_directory": trio(b"", bim_lines(1), MAGIC + b"\x00", fam_as=DIRECTORY),
        "bed_link": trio(fam_lines(2), bim_lines(1), MAGIC + b"\x0e", bed_as=LINK),
        "prefix_with_nul": trio(fam_lines(1), bim_lines(1), MAGIC + b"\x00", nul=True),
    }


# ---------------------------------------------------------------------------------------------
# solvers: mode, n, m, layout, [broken: rows, caps length, male length], rows of Z, s, ridge,
# b, k, tol, max_iter, caps, male, repeat

SPECIAL = [0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -2.0, math.nan, -math.nan, math.inf, -math.inf,
           sys.float_info.max, -sys.float_info.max, sys.float_info.min, 5e-324, -5e-324, 1e-9,
           -1e-9, 1e-15, 1e15, 1e300, -1e300, 1e-300, 0.25, 1e-12, 1.0 - 2.0**-53,
           1.0 + 2.0**-52, 3.0, 10.0, 1e6, 0.1, 2.0**-52]
RAW_SELECTOR = 32
GRID_ZERO, GRID_STEPS = 152, 16
BROKEN = 0xF0
COLUMN_MAJOR, PADDED, ROW_MAJOR, ROW_PADDED, STRIDED = 0, 1, 2, 3, 4


def bits(x):
    return struct.pack("<d", x)


def value(x):
    for index, special in enumerate(SPECIAL):
        if bits(special) == bits(x):
            return bytes([index])
    grid = x * GRID_STEPS + GRID_ZERO
    if grid == int(grid) and 48 <= grid <= 255 and bits(x) != bits(-0.0):
        return bytes([int(grid)])
    return bytes([RAW_SELECTOR]) + bits(x)


def problem(z, s, ridge, b, k, tol, max_iter, caps, male, layout=COLUMN_MAJOR, repeat=0,
            duplicates=None, broken=None):
    """z: n rows of m values; duplicates: {row: earlier row it copies}; broken: (rows, caps
    length, male length) for the broken-precondition mode, with z, caps and male that long."""
    n = len(b)
    m = len(z[0]) if z else 0
    out = bytearray([BROKEN if broken else 0, n, m, layout])
    if broken:
        out += bytes(broken)
    for i, row in enumerate(z):
        if duplicates and i in duplicates:
            out += bytes([1 | (duplicates[i] << 1)])
            continue
        out += b"\x00"
        for x in row:
            out += value(x)
    if n == 0 and m == 0 and layout == COLUMN_MAJOR:
        out += struct.pack("<Q", 2**64 - 1)
    for x in (s, ridge, *b, k, tol):
        out += value(x)
    out += bytes([max_iter])
    for x in caps:
        out += value(x)
    out += bytes(male)
    out += bytes([repeat])
    return bytes(out)


def genotype_problem(n, m, seed):
    """Centred dosages of markers with frequencies in [0.05, 0.95), their scale, and b."""
    rng = random.Random(seed)
    freqs = [0.05 + 0.9 * rng.random() for _ in range(m)]
    z = [[0.0] * m for _ in range(n)]
    for j, p in enumerate(freqs):
        for i in range(n):
            dosage = (rng.random() < p) + (rng.random() < p)
            z[i][j] = dosage - 2 * p
    s = 2 * sum(p * (1 - p) for p in freqs)
    b = [round(rng.gauss(0, 1) * 16) / 16 for _ in range(n)]
    return z, s, b


def solver_seeds():
    seeds = {}
    seeds["empty_any_width"] = problem([], 1.0, 0.0, [], 0.5, 1e-9, 200, [], [])
    seeds["one_candidate"] = problem([[1.0]], 1.0, 0.0, [0.5], 2.0, 1e-9, 10, [1.0], [1])
    for n, m, seed, k, layout in [(6, 8, 1, 0.5, COLUMN_MAJOR), (6, 8, 1, 5.0, PADDED),
                                  (9, 12, 2, 0.3, ROW_MAJOR), (12, 12, 3, 0.2, COLUMN_MAJOR),
                                  (12, 4, 4, 1.0, ROW_PADDED), (4, 12, 5, 0.05, STRIDED)]:
        z, s, b = genotype_problem(n, m, seed)
        male = [i % 2 for i in range(n)]
        caps = [0.25 + 0.125 * (i % 3) for i in range(n)]
        name = "genotypes_%dx%d_k%s_layout%d" % (n, m, str(k).replace(".", "p"), layout)
        seeds[name] = problem(z, s, 1e-6, b, k, 1e-9, 200, caps, male, layout=layout,
                              repeat=seed % 5)
    z, s, b = genotype_problem(8, 6, 6)
    seeds["duplicate_rows_no_ridge"] = problem(z, s, 0.0, b, 0.4, 1e-9, 200, [0.5] * 8,
                                               [1, 0] * 4, duplicates={3: 1, 5: 1, 7: 2})
    seeds["one_sex_only"] = problem(z, s, 1e-6, b, 0.4, 1e-9, 200, [0.5] * 8, [1] * 8)
    seeds["caps_below_one"] = problem(z, s, 1e-6, b, 0.4, 1e-9, 200, [0.1] * 8, [0, 1] * 4)
    seeds["non_finite_values"] = problem(
        [[math.nan, 1.0, -0.0], [math.inf, -1.0, 0.5], [0.0, 2.0, -2.0], [1e300, 1e-300, 1.0]],
        1.0, -0.0, [math.nan, math.inf, 1.0, -math.inf], 1.0, -1.0, 50,
        [math.nan, 1.0, -1.0, math.inf], [1, 0, 7, 0])
    seeds["zero_scale_negative_tol"] = problem(z, 0.0, 1.0, b, 2.0, -1e-9, 30, [1.0] * 8,
                                               [1, 1, 0, 0] * 2)
    seeds["max_iter_zero"] = problem(z, s, 1e-6, b, 0.4, 1e-9, 0, [0.5] * 8, [0, 1] * 4)
    seeds["broken_short_lists"] = problem(z[:7], s, 1e-6, b, 0.4, 1e-9, 50, [0.5] * 6,
                                          [0, 1, 0, 1, 0], broken=(7, 6, 5))
    seeds.update(SOLVER_CRASHES)
    return seeds


# Inputs on which the fuzzer once found a fault, kept byte for byte as it wrote them.
SOLVER_CRASHES = {
    # A view with fewer rows than candidates and no markers: the at-cap contribution read
    # G c_U past its end for a member of U beyond the view (tests/cpp/regression_test.cpp).
    "regression_at_cap_view_short_n3": bytes.fromhex(
        "f9370004f84e347461726e3135496e7465726e616c610100000003"),
    "regression_at_cap_view_short_n8": bytes.fromhex(
        "ffff00898989898989898989898989898989890ab28989898989898989898900000200000010c800"),
    # n = 0 with markers, the view without storage: the sparse sums' prefetch formed an address
    # from the null data pointer.
    "regression_prefetch_empty_view": bytes.fromhex(
        "f9373149000000000000000000000000000000000000000000000000000000000000fbffffff6e03"),
}


def write(directory, seeds):
    path = os.path.join(CORPUS, directory)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name, data in sorted(seeds.items()):
        with open(os.path.join(path, name), "wb") as handle:
            handle.write(data)


if __name__ == "__main__":
    write("read_panel", read_panel_seeds())
    write("solvers", solver_seeds())
