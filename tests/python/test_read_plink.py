"""read_plink: the reader's faults as ValueError, the result dict, its genotype byte layout, the
round trip into the solvers, and the internal-failure exception."""

import errno
import os
import pathlib
import struct

import pytest

import _tarn
from kkt_oracle import check_optimal, kinship
from tarn_testing import DATA_DIR, genotype_bytes, write_trio

np = pytest.importorskip("numpy")

KEYS = ["z", "n", "m", "p", "s", "ids"]

# 2-bit genotype codes of the .bed, the first individual of each byte in its lowest bits.
HOM_FIRST, MISSING, HET, HOM_SECOND = 0b00, 0b01, 0b10, 0b11


def block(*codes, padding=0):
    """One marker's block for up to four individuals; `padding` fills the unused bits."""
    byte = 0
    for position, code in enumerate(codes):
        byte |= code << (2 * position)
    for position in range(len(codes), 4):
        byte |= (padding & 0b11) << (2 * position)
    return byte


# ---------------------------------------------------------------------------------------------
# Faults: ValueError with the reader's text, no note


def io_text(path, error_number):
    return (f"genotype file I/O error: {path}: {os.strerror(error_number)} "
            f"(os error {error_number})")


def test_a_missing_trio_names_the_fam(raises_exactly, tmp_path):
    prefix = str(tmp_path / "absent")
    raises_exactly(ValueError, io_text(prefix + ".fam", errno.ENOENT), None,
                   _tarn.read_plink, prefix)


FAULTS = [
    # (what is wrong, the .bed's header, .bim lines, message after the prefix)
    ("missing .bim", b"\x6c\x1b\x01", None, lambda p: io_text(p + ".bim", errno.ENOENT)),
    ("wrong magic", b"\x00\x00\x01", ["1 a 0 1 A C"],
     lambda p: f"malformed genotype file: {p}.bed: not a PLINK .bed file (magic 0x00 0x00)"),
    ("individual-major", b"\x6c\x1b\x00", ["1 a 0 1 A C"],
     lambda p: (f"malformed genotype file: {p}.bed: individual-major .bed is not supported; "
                "rewrite it with PLINK >= 1.9")),
    ("size", b"\x6c\x1b\x01", ["1 a 0 1 A C", "1 b 0 2 A C"],
     lambda p: (f"malformed genotype file: {p}.bed: is 4 bytes, but n=1 (.fam) and m=2 (.bim) "
                "imply 5")),
]


@pytest.mark.parametrize("header, bim_lines, message", [case[1:] for case in FAULTS],
                         ids=[case[0] for case in FAULTS])
def test_reader_faults_become_value_errors(raises_exactly, tmp_path, header, bim_lines,
                                           message):
    prefix = str(tmp_path / "trio")
    write_trio(prefix, ["f i 0 0 1 -9"], bim_lines or [], [block(HET)], header=header)
    if bim_lines is None:
        os.remove(prefix + ".bim")
    raises_exactly(ValueError, message(prefix), None, _tarn.read_plink, prefix)


@pytest.mark.parametrize("prefix", [pathlib.Path("examples/sim"), b"examples/sim"])
def test_only_str_prefixes_are_accepted(raises_exactly, prefix):
    raises_exactly(TypeError, f"'{type(prefix).__qualname__}' object is not an instance of 'str'",
                   "prefix", _tarn.read_plink, prefix)


# ---------------------------------------------------------------------------------------------
# The result dict


def test_one_heterozygous_individual(tmp_path):
    prefix = str(tmp_path / "one")
    write_trio(prefix, ["fam ind 0 0 1 -9"], ["1 snp 0 1 A C"], [block(HET, padding=0b11)])
    panel = _tarn.read_plink(prefix)
    assert list(panel) == KEYS
    assert panel == {"z": bytes(8), "n": 1, "m": 1, "p": [0.5], "s": 0.5, "ids": ["ind"]}
    assert type(panel["z"]) is bytes


def two_by_three(tmp_path):
    """Two individuals, three markers, with the expected centred genotypes."""
    prefix = str(tmp_path / "two")
    write_trio(
        prefix,
        ["f1 alpha 0 0 1 -9", "f1 beta 0 0 2 -9"],
        ["1 m0 0 1 A C", "1 m1 0 2 A C", "1 m2 0 3 A C"],
        [
            block(HOM_FIRST, HOM_SECOND, padding=0b11),  # dosages 2, 0: p = 1/2
            block(HOM_FIRST, HET),  # dosages 2, 1: p = 3/4
            block(HET, MISSING, padding=0b01),  # dosage 1, missing: p = 1/2
        ],
    )
    p = [0.5, 0.75, 0.5]
    z = [[2 - 1.0, 2 - 1.5, 1 - 1.0], [0 - 1.0, 1 - 1.5, 0.0]]
    return prefix, z, p


def test_genotypes_come_back_row_major(tmp_path):
    prefix, z, p = two_by_three(tmp_path)
    panel = _tarn.read_plink(prefix)
    assert list(panel) == KEYS
    assert panel["z"] == genotype_bytes(z)
    # Entry (1, 0) in bytes 24..31, entry (0, 1) in bytes 8..15.
    assert struct.unpack("=d", panel["z"][24:32]) == (-1.0,)
    assert struct.unpack("=d", panel["z"][8:16]) == (0.5,)
    assert (panel["n"], panel["m"], panel["p"], panel["ids"]) == (2, 3, p, ["alpha", "beta"])
    assert panel["s"] == 2 * sum(q * (1 - q) for q in p)
    assert all(type(value) is float for value in panel["p"])
    assert np.frombuffer(panel["z"]).reshape(2, 3).tolist() == z


def test_each_call_returns_fresh_objects(tmp_path):
    prefix, _, _ = two_by_three(tmp_path)
    first, second = _tarn.read_plink(prefix), _tarn.read_plink(prefix)
    assert first == second
    assert first["p"] is not second["p"] and first["ids"] is not second["ids"]


# ---------------------------------------------------------------------------------------------
# The round trip: what read_plink returns is what the solvers take


def solve_panel(panel, b, k, ridge=0.01):
    result = _tarn.solve(panel["z"], panel["n"], panel["m"], panel["s"], ridge, b, k)
    z = np.frombuffer(panel["z"]).reshape(panel["n"], panel["m"])
    check_optimal(result, kinship(z, panel["s"], ridge), b, k)
    return result


def test_round_trip_on_a_hand_made_trio(tmp_path):
    prefix, z, _ = two_by_three(tmp_path)
    panel = _tarn.read_plink(prefix)
    solve_panel(panel, [1.0, 0.9], 0.5, ridge=0.25)


PLINK_PREFIX = os.path.join(DATA_DIR, "plink_sim", "sim")


def plink_dosages():
    """PLINK's own --recode A output: the copies of the first allele, NaN where missing."""
    with open(PLINK_PREFIX + ".raw", encoding="ascii") as raw:
        header, *rows = [line.split() for line in raw]
    assert header[:6] == ["FID", "IID", "PAT", "MAT", "SEX", "PHENOTYPE"]
    ids = [row[1] for row in rows]
    dosages = np.array([[np.nan if v == "NA" else float(v) for v in row[6:]] for row in rows])
    return ids, dosages


@pytest.mark.skipif(not os.path.exists(PLINK_PREFIX + ".raw"),
                    reason="the PLINK-written trio tests/data/plink_sim/sim is not there yet")
def test_round_trip_on_a_trio_written_by_plink():
    ids, dosages = plink_dosages()
    panel = _tarn.read_plink(PLINK_PREFIX)
    n, m = dosages.shape
    assert (panel["n"], panel["m"], panel["ids"]) == (n, m, ids)
    p = np.nanmean(dosages, axis=0) / 2
    np.testing.assert_allclose(panel["p"], p, rtol=0, atol=1e-15)
    expected = np.where(np.isnan(dosages), 0.0, dosages - 2 * p)
    z = np.frombuffer(panel["z"]).reshape(n, m)
    np.testing.assert_allclose(z, expected, rtol=0, atol=1e-15)
    assert panel["s"] == pytest.approx(2 * np.sum(p * (1 - p)), rel=1e-14)

    b = np.random.default_rng(20240611).normal(size=n).tolist()
    result = solve_panel(panel, b, 0.1)
    assert len(result["support"]) >= 2


# ---------------------------------------------------------------------------------------------
# An internal failure: the reader cannot allocate the matrix


@pytest.mark.huge_memory
def test_a_matrix_too_large_to_allocate_is_an_internal_failure(tmp_path, capsys):
    # 2**22 individuals x 2**23 markers need 2**48 bytes of doubles, more than any process can
    # map. The .bed has the matching size, but as a sparse file it occupies no disk.
    n, m = 2**22, 2**23
    prefix = str(tmp_path / "huge")
    with open(prefix + ".fam", "wb") as fam:
        fam.write(b"f i\n" * n)
    with open(prefix + ".bim", "wb") as bim:
        bim.write(b"1 s\n" * m)
    with open(prefix + ".bed", "wb") as bed:
        bed.write(b"\x6c\x1b\x01")
        try:
            bed.truncate(3 + m * (n // 4))
        except OSError as error:
            pytest.skip(f"no sparse file of 8 TiB here: {error}")
    capsys.readouterr()

    with pytest.raises(BaseException) as info:
        _tarn.read_plink(prefix)
    failure = info.value
    failure_class = type(failure)
    assert failure_class.__bases__ == (BaseException,)
    assert not isinstance(failure, Exception)
    assert failure_class.__module__ == "_tarn"
    assert failure_class not in vars(_tarn).values()
    assert len(failure.args) == 1 and type(failure.args[0]) is str and failure.args[0]
    assert capsys.readouterr().err.splitlines() == [f"_tarn: internal failure: {failure.args[0]}"]

    # The interpreter lock was taken back and nothing is left pending: the module goes on
    # working, and a second failure raises the same class, made once.
    write_trio(prefix + "_small", ["f i"], ["1 s"], [block(HET)])
    assert _tarn.read_plink(prefix + "_small")["p"] == [0.5]
    with pytest.raises(failure_class):
        _tarn.read_plink(prefix)
    capsys.readouterr()
