"""Helpers shared by the tests of the extension module `_tarn`."""

import os
import struct

# Exception notes exist from CPython 3.11 on; before that the module raises the same
# exceptions without them.
HAS_NOTES = hasattr(BaseException, "add_note")

HERE = os.path.dirname(os.path.abspath(__file__))
DATA_DIR = os.path.normpath(os.path.join(HERE, os.pardir, "data"))


def raised(function, *args):
    """The exception type and message of a failing built-in call, to compare against the
    interpreter's own wording, which varies between versions."""
    try:
        function(*args)
    except BaseException as error:  # noqa: BLE001 - any exception is the point
        return type(error), str(error)
    raise AssertionError(f"{function!r}{args!r} did not raise")


def genotype_bytes(rows):
    """Row-major native-endian doubles: the layout the solvers take and read_plink returns."""
    flat = [float(value) for row in rows for value in row]
    return struct.pack(f"={len(flat)}d", *flat)


def write_trio(prefix, fam_lines, bim_lines, bed_blocks, header=b"\x6c\x1b\x01"):
    """Writes a PLINK 1 trio under `prefix`: text lines for .fam and .bim, the .bed as its
    header followed by the marker blocks."""
    with open(f"{prefix}.fam", "w", encoding="utf-8", newline="") as fam:
        fam.write("".join(line + "\n" for line in fam_lines))
    with open(f"{prefix}.bim", "w", encoding="utf-8", newline="") as bim:
        bim.write("".join(line + "\n" for line in bim_lines))
    with open(f"{prefix}.bed", "wb") as bed:
        bed.write(header + bytes(bed_blocks))


def bits(value):
    """A result in a form whose equality is bit-for-bit equality of every float inside it, so
    that NaN equals itself and -0.0 differs from 0.0."""
    if isinstance(value, float):
        return struct.pack("=d", value)
    if isinstance(value, dict):
        return [(key, bits(item)) for key, item in value.items()]
    if isinstance(value, list):
        return [bits(item) for item in value]
    return value


def under_address_sanitizer():
    """Whether this process runs with AddressSanitizer's runtime loaded (scripts/
    sanitize_python.sh preloads it)."""
    with open("/proc/self/maps", "rb") as maps:
        return b"libasan" in maps.read()
