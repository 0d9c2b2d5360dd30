"""Binding of the five functions' arguments and the conversion of each one.

Binding errors carry the module's own TypeError texts and no note; a failed conversion keeps
the type and text of what raised it and gets the note "while processing '<parameter>'" where
the interpreter has exception notes.
"""

import errno
import math
import os
import operator
import struct

import pytest

import _tarn
from tarn_testing import genotype_bytes, raised

np = pytest.importorskip("numpy")

# A valid instance: n = 2 candidates, m = 3 markers, G = I (ridge 1, Z all zeros).
Z = genotype_bytes([[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]])
BASE = {"z": Z, "n": 2, "m": 3, "s": 1.0, "ridge": 1.0, "b": [1.0, 2.0], "k": 1.0}
EXTRA = {"male": [True, False], "caps": [1.0, 1.0]}
PARAMETERS = {
    "solve": ["z", "n", "m", "s", "ridge", "b", "k"],
    "solve_capped": ["z", "n", "m", "s", "ridge", "b", "caps", "k"],
    "solve_sexed": ["z", "n", "m", "s", "ridge", "b", "male", "k"],
    "solve_sexed_capped": ["z", "n", "m", "s", "ridge", "b", "male", "caps", "k"],
}


def positional(function, **changes):
    """The required arguments of a solver function by position, some of them replaced."""
    values = dict(BASE, **EXTRA)
    values.update(changes)
    return [values[name] for name in PARAMETERS[function]]


def call(function, *args, **kwargs):
    return getattr(_tarn, function)(*args, **kwargs)


# ---------------------------------------------------------------------------------------------
# Binding: the module's own texts, no note

BINDING_CASES = [
    # (function, positional arguments, keyword arguments, message)
    ("read_plink", [], {}, "read_plink() missing 1 required positional argument: 'prefix'"),
    ("read_plink", ["a", "b"], {},
     "read_plink() takes 1 positional arguments but 2 were given"),
    ("read_plink", ["a"], {"prefix": "a"},
     "read_plink() got multiple values for argument 'prefix'"),
    ("read_plink", [], {"path": "a"}, "read_plink() got an unexpected keyword argument 'path'"),
    ("solve", positional("solve") + [10, 1e-9, 0], {},
     "solve() takes from 7 to 9 positional arguments but 10 were given"),
    ("solve_sexed_capped", positional("solve_sexed_capped") + [10, 1e-9, 0], {},
     "solve_sexed_capped() takes from 9 to 11 positional arguments but 12 were given"),
    ("solve", [Z, 2, 3], {},
     "solve() missing 4 required positional arguments: 's', 'ridge', 'b', and 'k'"),
    ("solve", [Z], {},
     "solve() missing 6 required positional arguments: 'n', 'm', 's', 'ridge', 'b', and 'k'"),
    ("solve_capped", positional("solve_capped")[:6], {},
     "solve_capped() missing 2 required positional arguments: 'caps' and 'k'"),
    ("solve", positional("solve")[:6], {},
     "solve() missing 1 required positional argument: 'k'"),
    # Keywords fill some of the required slots; only the empty ones are listed.
    ("solve", [Z, 2, 3], {"b": [1.0, 2.0], "k": 1.0},
     "solve() missing 2 required positional arguments: 's' and 'ridge'"),
    ("solve", positional("solve"), {"Tol": 1e-9},
     "solve() got an unexpected keyword argument 'Tol'"),
    ("solve", positional("solve"), {"\ud800": 1},
     "solve() got an unexpected keyword argument '\ud800'"),
    ("solve", positional("solve"), {"z": Z}, "solve() got multiple values for argument 'z'"),
    ("solve_sexed", positional("solve_sexed"), {"male": [True, False]},
     "solve_sexed() got multiple values for argument 'male'"),
    # Too many positional arguments is reported before any keyword...
    ("solve", positional("solve") + [10, 1e-9, 0], {"Tol": 1e-9},
     "solve() takes from 7 to 9 positional arguments but 10 were given"),
    # ...and a keyword that names no parameter before missing arguments.
    ("solve", [Z, 2, 3], {"Tol": 1e-9}, "solve() got an unexpected keyword argument 'Tol'"),
]


@pytest.mark.parametrize("function, args, kwargs, message", BINDING_CASES)
def test_binding_errors(raises_exactly, function, args, kwargs, message):
    raises_exactly(TypeError, message, None, call, function, *args, **kwargs)


def test_every_parameter_may_be_given_by_keyword():
    by_keyword = _tarn.solve_sexed_capped(**BASE, **EXTRA, max_iter=0, tol=1e-9)
    by_position = _tarn.solve_sexed_capped(*positional("solve_sexed_capped"), 0, 1e-9)
    assert by_keyword == by_position


# ---------------------------------------------------------------------------------------------
# Conversion failures: the conversion's own exception, with the note for the parameter


class FloatRaises:
    def __float__(self):
        raise ValueError("no float here")


class IterationRaises:
    def __getitem__(self, index):
        raise LookupError("broken sequence")

    def __len__(self):
        return 2


class NamedWithSurrogate:
    pass


NamedWithSurrogate.__qualname__ = "a\ud800b"


class QualnameRaises(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise RuntimeError("no name")
        return super().__getattribute__(name)


class QualnameNotStr(type):
    def __getattribute__(cls, name):
        if name == "__qualname__":
            return 5
        return super().__getattribute__(name)


UnnamedRaising = QualnameRaises("UnnamedRaising", (), {})
UnnamedNotStr = QualnameNotStr("UnnamedNotStr", (), {})

# Objects that present themselves as NumPy boolean scalars by their type's module and name.
FakeBoolNoMethod = type("bool_", (), {"__module__": "numpy"})
FakeBoolReturnsInt = type("bool", (), {"__module__": "numpy", "__bool__": lambda self: 1})


def _bool_raises(self):
    raise ArithmeticError("undecided")


FakeBoolRaises = type("bool_", (), {"__module__": "numpy", "__bool__": _bool_raises})

STR_REFUSED = "a str is not converted into a list"

CONVERSION_CASES = [
    # (function, parameter, value, expected exception type, expected text)
    # z: bytes and its subclasses only
    ("solve", "z", bytearray(Z), TypeError, "'bytearray' object is not an instance of 'bytes'"),
    ("solve", "z", None, TypeError, "'None' is not an instance of 'bytes'"),
    ("solve", "z", memoryview(Z), TypeError,
     "'memoryview' object is not an instance of 'bytes'"),
    ("solve", "z", np.zeros(6), TypeError, "'ndarray' object is not an instance of 'bytes'"),
    ("solve", "z", NamedWithSurrogate(), TypeError,
     "'a\ufffdb' object is not an instance of 'bytes'"),
    ("solve", "z", UnnamedRaising(), TypeError,
     "'<failed to extract type name>' object is not an instance of 'bytes'"),
    ("solve", "z", UnnamedNotStr(), TypeError,
     "'<failed to extract type name>' object is not an instance of 'bytes'"),
    # n, m: unsigned machine words through __index__
    ("solve", "n", 3.0, *raised(operator.index, 3.0)),
    ("solve", "n", "2", *raised(operator.index, "2")),
    ("solve", "n", -1, OverflowError, "can't convert negative int to unsigned"),
    ("solve", "n", 2**64, OverflowError, "int too big to convert"),
    ("solve", "m", None, *raised(operator.index, None)),
    # doubles: whatever PyFloat_AsDouble accepts (math.fsum converts its items the same way)
    ("solve", "s", None, *raised(math.fsum, [None])),
    ("solve", "s", "1.0", *raised(math.fsum, ["1.0"])),
    ("solve", "ridge", FloatRaises(), ValueError, "no float here"),
    ("solve", "k", 10**400, *raised(math.fsum, [10**400])),
    ("solve", "tol", None, *raised(math.fsum, [None])),
    # max_iter: 0 to 4294967295
    ("solve", "max_iter", -1, OverflowError, "number too small to fit in target type"),
    ("solve", "max_iter", 2**32, OverflowError, "number too large to fit in target type"),
    ("solve", "max_iter", 2**63, OverflowError, "Python int too large to convert to C long"),
    ("solve", "max_iter", None, *raised(operator.index, None)),
    ("solve", "max_iter", 1.5, *raised(operator.index, 1.5)),
    # lists of doubles
    ("solve", "b", {1.0, 2.0}, TypeError, "'set' object is not an instance of 'Sequence'"),
    ("solve", "b", {0: 1.0, 1: 2.0}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ("solve", "b", (x for x in [1.0, 2.0]), TypeError,
     "'generator' object is not an instance of 'Sequence'"),
    ("solve", "b", "12", TypeError, STR_REFUSED),
    ("solve", "b", [1.0, "x"], *raised(math.fsum, ["x"])),
    ("solve", "b", IterationRaises(), LookupError, "broken sequence"),
    ("solve_capped", "caps", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("solve_capped", "caps", "11", TypeError, STR_REFUSED),
    ("solve_capped", "caps", [1.0, FloatRaises()], ValueError, "no float here"),
    # lists of bools
    ("solve_sexed", "male", [1, 0], TypeError, "'int' object is not an instance of 'bool'"),
    ("solve_sexed", "male", [True, None], TypeError, "'None' is not an instance of 'bool'"),
    ("solve_sexed", "male", "10", TypeError, STR_REFUSED),
    ("solve_sexed", "male", np.array([1, 0]), TypeError,
     f"'{np.int64(1).__class__.__qualname__}' object is not an instance of 'bool'"),
    ("solve_sexed", "male", [True, FakeBoolNoMethod()], TypeError,
     "object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion"),
    ("solve_sexed", "male", [FakeBoolReturnsInt(), False], TypeError,
     "'int' object is not an instance of 'bool'"),
    ("solve_sexed", "male", [FakeBoolRaises(), False], ArithmeticError, "undecided"),
    ("solve_sexed_capped", "male", None, TypeError, "'None' is not an instance of 'Sequence'"),
    ("solve_sexed_capped", "caps", {1.0}, TypeError,
     "'set' object is not an instance of 'Sequence'"),
    # prefix: str and its subclasses only
    ("read_plink", "prefix", 5, TypeError, "'int' object is not an instance of 'str'"),
    ("read_plink", "prefix", "x\ud800", *raised(str.encode, "x\ud800", "utf-8")),
]


@pytest.mark.parametrize(
    "function, parameter, value, exception_type, text",
    CONVERSION_CASES,
    ids=[f"{case[0]}-{case[1]}-{index}" for index, case in enumerate(CONVERSION_CASES)],
)
def test_conversion_errors(raises_exactly, function, parameter, value, exception_type, text):
    if function == "read_plink":
        kwargs = {"prefix": value}
    else:
        kwargs = dict(BASE, max_iter=0)
        kwargs.update({name: EXTRA[name] for name in PARAMETERS[function] if name in EXTRA})
        kwargs[parameter] = value
    raises_exactly(exception_type, text, parameter, call, function, **kwargs)


def test_the_first_failing_parameter_alone_is_reported(raises_exactly):
    # Both n and b are wrong; conversion stops at n.
    raises_exactly(*raised(operator.index, 2.5), "n", _tarn.solve,
                   **dict(BASE, n=2.5, b={1.0}))


class NeverIterated(str):
    def __iter__(self):
        raise AssertionError("a str must be refused, not iterated")


@pytest.mark.parametrize("function, parameter", [
    ("solve", "b"), ("solve_capped", "caps"), ("solve_sexed", "male"),
])
def test_a_str_subclass_is_refused_without_being_iterated(raises_exactly, function, parameter):
    kwargs = dict(BASE, **{name: EXTRA[name] for name in PARAMETERS[function] if name in EXTRA})
    kwargs[parameter] = NeverIterated("10")
    raises_exactly(TypeError, STR_REFUSED, parameter, call, function, **kwargs)


# ---------------------------------------------------------------------------------------------
# Conversions that succeed. With max_iter = 0 the outcome is the start vector: support is
# [argmax b] and gain is b at that candidate, which shows what the conversions produced.


def start_of(result):
    assert result["status"] == "MaxIter" and result["iterations"] == 0
    return result["support"], result["gain"]


class Bytes(bytes):
    pass


class LengthRaises:
    """A sequence (it has __getitem__) whose __len__ fails but which iterates normally."""

    def __init__(self, items):
        self.items = items

    def __getitem__(self, index):
        return self.items[index]

    def __len__(self):
        raise RuntimeError("no length")


class LengthLies(LengthRaises):
    """Reports an absurd length: only a hint, the items decide."""

    def __len__(self):
        return 2**62


@pytest.mark.parametrize("b, expected", [
    ([1.0, 2.0], ([1], 2.0)),
    ((3.0, -1.0), ([0], 3.0)),
    (b"\x01\x02", ([1], 2.0)),
    (bytearray(b"\x05\x02"), ([0], 5.0)),
    (np.array([0.5, 0.25]), ([0], 0.5)),
    (LengthRaises([1.0, 4.0]), ([1], 4.0)),
    (LengthLies([7.0, 4.0]), ([0], 7.0)),
    ([True, 2], ([1], 2.0)),
])
def test_sequences_convert_item_by_item(b, expected):
    assert start_of(_tarn.solve(**dict(BASE, b=b, max_iter=0))) == expected


def test_range_converts_to_its_values():
    z = genotype_bytes([[0.0]] * 3)
    result = _tarn.solve(z, 3, 1, 1.0, 1.0, range(3), 1.0, 0)
    assert start_of(result) == ([2], 2.0)


def test_a_failed_length_query_does_not_stay_pending():
    _tarn.solve(**dict(BASE, b=LengthRaises([1.0, 2.0]), max_iter=0))
    # A pending exception would surface at the next call that checks for one.
    assert _tarn.solve(**dict(BASE, max_iter=0))["status"] == "MaxIter"


def test_bytes_subclass_is_accepted_as_z():
    assert _tarn.solve(**dict(BASE, z=Bytes(Z), max_iter=0)) == _tarn.solve(
        **dict(BASE, max_iter=0))


@pytest.mark.parametrize("n", [True, np.int64(1), np.uint8(1)])
def test_n_converts_through_index(n):
    z = genotype_bytes([[0.0, 0.0, 0.0]])
    assert start_of(_tarn.solve(z, n, 3, 1.0, 1.0, [3.5], 1.0, 0)) == ([0], 3.5)


def test_m_of_every_unsigned_64_bit_value_converts_when_n_is_zero():
    result = _tarn.solve(b"", 0, 2**64 - 1, 1.0, 1.0, [], 1.0)
    assert result["status"] == "MaxIter" and result["c"] == []


@pytest.mark.parametrize("max_iter, status, iterations", [
    (0, "MaxIter", 0),
    (True, "Solved", 1),
    (np.int32(5), "Solved", 1),
    (4294967295, "Solved", 1),
])
def test_max_iter_bounds_are_accepted(max_iter, status, iterations):
    # One candidate with G_00 = 1 <= k: solved after one pass.
    z = genotype_bytes([[0.0]])
    result = _tarn.solve(z, 1, 1, 1.0, 1.0, [1.0], 1.0, max_iter)
    assert (result["status"], result["iterations"]) == (status, iterations)


def capped_start_support(cap, **tol):
    """With max_iter = 0 the capped start vector holds min(cap, 1) at the start candidate, and
    the MaxIter support lists it only when that value exceeds tol."""
    z = genotype_bytes([[0.0]])
    return _tarn.solve_capped(z, 1, 1, 1.0, 1.0, [1.0], [cap], 1.0, 0, **tol)["support"]


def test_omitted_tol_is_exactly_one_e_minus_nine():
    assert struct.pack("<d", 1e-9).hex() == "95d626e80b2e113e"  # 0x3E112E0BE826D695
    assert capped_start_support(1e-9) == []
    assert capped_start_support(math.nextafter(1e-9, 1.0)) == [0]
    assert capped_start_support(1e-9, tol=1e-9) == []


def test_negative_tol_is_passed_on_unchanged():
    # Every zero contribution exceeds tol = -1.0, so every candidate is in the support.
    result = _tarn.solve(**dict(BASE, max_iter=0, tol=-1.0))
    assert result["support"] == [0, 1]


@pytest.mark.parametrize("male", [
    [True, False],
    np.array([True, False]),
    [np.bool_(True), np.bool_(False)],
    (True, np.False_),
])
def test_male_accepts_bools_and_numpy_booleans(male):
    # The sexed start puts one half on the best male and one half on the best female.
    z = genotype_bytes([[0.0], [0.0], [0.0]])
    result = _tarn.solve_sexed(z, 3, 1, 1.0, 1.0, [1.0, 2.0, 3.0], list(male) + [False], 1.0, 0)
    assert result["c"] == [0.5, 0.0, 0.5]


def test_male_converts_numpy_false_as_false():
    z = genotype_bytes([[0.0], [0.0]])
    result = _tarn.solve_sexed(z, 2, 1, 1.0, 1.0, [1.0, 2.0], np.array([False, False]), 1.0, 0)
    # No male: the sexed solve ends at once, with zero contributions.
    assert result["c"] == [0.0, 0.0] and result["support"] == []


@pytest.mark.parametrize("prefix, reason", [
    ("a\x00b", "file name contained an unexpected NUL byte"),
    (type("Prefix", (str,), {})("no/such/dir/x"), f"{os.strerror(errno.ENOENT)} (os error 2)"),
])
def test_prefix_converts_str_and_subclasses_keeping_nul(raises_exactly, prefix, reason):
    # The conversion succeeds; the reader then fails to open the .fam, named in full.
    raises_exactly(ValueError, f"genotype file I/O error: {prefix}.fam: {reason}", None,
                   _tarn.read_plink, prefix)


# ---------------------------------------------------------------------------------------------
# Binding as a property: any mix of positional and keyword arguments


def missing_message(function, names):
    quoted = [f"'{name}'" for name in names]
    if len(quoted) == 1:
        listed = quoted[0]
    elif len(quoted) == 2:
        listed = " and ".join(quoted)
    else:
        listed = ", ".join(quoted[:-1]) + ", and " + quoted[-1]
    noun = "argument" if len(names) == 1 else "arguments"
    return f"{function}() missing {len(names)} required positional {noun}: {listed}"


def test_any_split_between_position_and_keyword_binds_the_same(raises_exactly):
    hypothesis = pytest.importorskip("hypothesis")
    strategies = hypothesis.strategies

    function = "solve_sexed_capped"
    required = PARAMETERS[function]
    names = required + ["max_iter", "tol"]
    # Both differ from their defaults in what they yield: with max_iter = 0 the outcome is the
    # start vector (1/2 on each of the two candidates), listed as support only when tol < 1/2.
    values = dict(BASE, **EXTRA, max_iter=0, tol=0.6)
    defaults = {"max_iter": 10000, "tol": 1e-9}

    @hypothesis.settings(derandomize=True, database=None, deadline=None, max_examples=300)
    @hypothesis.given(
        given_positionally=strategies.integers(0, len(names)),
        keyword_mask=strategies.lists(strategies.booleans(), min_size=len(names),
                                      max_size=len(names)),
    )
    def check(given_positionally, keyword_mask):
        args = [values[name] for name in names[:given_positionally]]
        kwargs = {name: values[name]
                  for name, chosen in zip(names[given_positionally:],
                                          keyword_mask[given_positionally:])
                  if chosen}
        missing = [name for name in required[given_positionally:] if name not in kwargs]
        if missing:
            raises_exactly(TypeError, missing_message(function, missing), None,
                           _tarn.solve_sexed_capped, *args, **kwargs)
            return
        passed = set(names[:given_positionally]) | set(kwargs)
        effective = {name: values[name] if name in passed else defaults[name] for name in names}
        assert _tarn.solve_sexed_capped(*args, **kwargs) == outcomes[
            (effective["max_iter"], effective["tol"])]

    outcomes = {
        (max_iter, tol): _tarn.solve_sexed_capped(**dict(values, max_iter=max_iter, tol=tol))
        for max_iter in (0, 10000) for tol in (0.6, 1e-9)
    }
    assert outcomes[(0, 0.6)]["support"] == [] and outcomes[(0, 1e-9)]["support"] == [0, 1]
    assert outcomes[(10000, 1e-9)]["status"] == "Solved"

    check()
