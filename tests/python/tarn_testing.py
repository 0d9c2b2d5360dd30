"""Helpers shared by the tests of the extension module `_tarn`."""

import os
import struct
import subprocess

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


def status_field(name):
    """A field of this process's /proc/self/status, in its unit (kB for sizes, a count for
    threads). The tests' children call it too, so it needs nothing beyond the standard library."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            key, _, value = line.partition(":")
            if key == name:
                return int(value.split()[0])
    raise KeyError(name)


def centred_panel(n, m, seed, ridge):
    """Centred dosages of a random n x m panel as genotype bytes, their scale s, and the
    quadratic term c'Gc of the uniform contribution at this ridge, from which bounds k are set."""
    import numpy as np

    rng = np.random.default_rng(seed)
    dosages = rng.integers(0, 3, size=(n, m)).astype(float)
    p = dosages.mean(axis=0) / 2
    z = dosages - 2 * p
    s = float(2 * np.sum(p * (1 - p)))
    uniform = np.full(n, 1.0 / n)
    uniform_quad = float(uniform @ (z @ (z.T @ uniform)) / s + ridge * uniform @ uniform)
    return z.tobytes(), s, uniform_quad


def run_side_by_side(commands, timeout, env=None):
    """Runs the commands at once; the exit status, standard output and standard error of each.
    A command that has not ended within `timeout` seconds is killed and fails the test."""
    processes = [
        subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
        for command in commands
    ]
    outcomes = []
    try:
        for process in processes:
            try:
                stdout, stderr = process.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                import pytest  # here only: the tests' children import this module too

                pytest.fail(f"a child did not finish within {timeout} s")
            outcomes.append((process.returncode, stdout, stderr))
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()
    return outcomes
