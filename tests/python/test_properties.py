"""Properties of the five functions, checked on generated inputs.

1. Whatever Python object reaches whichever parameter, the call returns a result dict or raises
   one of the exceptions a caller can be told about: TypeError, OverflowError, ValueError,
   UnicodeEncodeError, or what the caller's own method raised. A conversion error carries the
   note naming the parameter; the bodies' own ValueErrors carry none. Nothing crashes.
2. For any well-typed call (small n and m, arbitrary bytes and doubles, any sign of k and tol)
   the outcome keeps its invariants, is the same bit for bit when the call is repeated, and
   leaves the caller's objects as they were.
3. A caller's method that drops the caller's own references to the arguments while the call
   converts them cannot pull an object out from under the conversion.
"""

import _thread
import array
import gc
import math
import operator
import re
import struct
import sys
import threading

import pytest

import _tarn
from tarn_testing import HAS_NOTES, bits, genotype_bytes

np = pytest.importorskip("numpy")
hypothesis = pytest.importorskip("hypothesis")
st = hypothesis.strategies

SOLVERS = ["solve", "solve_capped", "solve_sexed", "solve_sexed_capped"]
PARAMETERS = {
    "solve": ["z", "n", "m", "s", "ridge", "b", "k", "max_iter", "tol"],
    "solve_capped": ["z", "n", "m", "s", "ridge", "b", "caps", "k", "max_iter", "tol"],
    "solve_sexed": ["z", "n", "m", "s", "ridge", "b", "male", "k", "max_iter", "tol"],
    "solve_sexed_capped": ["z", "n", "m", "s", "ridge", "b", "male", "caps", "k", "max_iter",
                           "tol"],
    "read_plink": ["prefix"],
}
RESULT_KEYS = ["c", "support", "gain", "quad", "iterations", "products", "status"]

# A valid call of every solver: n = 2 candidates, m = 3 markers, G = I.
VALID = {"z": genotype_bytes([[0.0] * 3] * 2), "n": 2, "m": 3, "s": 1.0, "ridge": 1.0,
         "b": [1.0, 2.0], "male": [True, False], "caps": [1.0, 1.0], "k": 1.0, "max_iter": 50,
         "tol": 1e-9}

# The texts of the solver bodies' own checks, raised without a note.
BODY_ERROR = re.compile(r"(b|male|caps) has length \d+, expected \d+|n\*m\*8 overflows"
                        r"|genotype buffer is \d+ bytes, expected n\*m\*8 = \d+")
READER_ERROR = re.compile(r"(genotype file I/O error|malformed genotype file): ", re.S)

# Fixed profiles: the same examples on every run, and no example database left behind.
ARBITRARY = hypothesis.settings(
    derandomize=True, database=None, deadline=None, max_examples=300,
    suppress_health_check=list(hypothesis.HealthCheck))
VALID_INPUTS = hypothesis.settings(ARBITRARY, max_examples=250)


def call(function, arguments):
    return getattr(_tarn, function)(**{name: arguments[name] for name in PARAMETERS[function]})


# ---------------------------------------------------------------------------------------------
# Objects that a caller may pass


class CallerError(Exception):
    """What the caller's own conversion methods raise."""


class CallerInterrupt(BaseException):
    """A caller's exception outside the Exception hierarchy, which must pass unchanged too."""


def outcome(result):
    """A method's behaviour: return `result`, or raise it when it is an exception class."""
    if isinstance(result, type) and issubclass(result, BaseException):
        raise result("raised by the caller")
    return result


class Index:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        return outcome(self.result)

    def __repr__(self):
        return f"Index({self.result!r})"


class Float:
    def __init__(self, result):
        self.result = result

    def __float__(self):
        return outcome(self.result)

    def __repr__(self):
        return f"Float({self.result!r})"


class Sequence:
    """A sequence by __getitem__, with a chosen __len__ and an item that may raise."""

    def __init__(self, items, length, fail_at):
        self.items, self.length, self.fail_at = items, length, fail_at

    def __len__(self):
        return outcome(self.length)

    def __getitem__(self, index):
        if index == self.fail_at:
            raise CallerError("item")
        return self.items[index]

    def __repr__(self):
        return f"Sequence({self.items!r}, {self.length!r}, {self.fail_at!r})"


class BadIter(Sequence):
    """A sequence whose __iter__ raises, returns something that is no iterator, or returns a
    generator that raises after its first item."""

    def __iter__(self):
        if self.fail_at == "midway":
            return self.midway()
        return outcome(self.fail_at)

    def midway(self):
        yield from self.items
        raise CallerError("midway")


class Reentrant:
    """Converts by calling into the module again, from inside the conversion."""

    def __float__(self):
        return _tarn.solve(**{name: VALID[name] for name in PARAMETERS["solve"]})["gain"]

    def __repr__(self):
        return "Reentrant()"


class Bytes(bytes):
    pass


class Str(str):
    def __str__(self):
        raise CallerError("__str__")


class Int(int):
    def __index__(self):
        raise CallerError("never asked: an int subclass converts as an int")


def numpy_bool_impostor(behaviour):
    """A type that names itself numpy.bool_, so that it is converted through its __bool__."""
    namespace = {"__module__": "numpy", "__repr__": lambda self: f"impostor<{behaviour}>"}
    if behaviour == "returns True":
        namespace["__bool__"] = lambda self: True
    elif behaviour == "returns 1":
        namespace["__bool__"] = lambda self: 1
    elif behaviour == "raises":
        namespace["__bool__"] = lambda self: outcome(CallerError)
    elif behaviour == "static":
        namespace["__bool__"] = staticmethod(lambda: False)
    elif behaviour == "not callable":
        namespace["__bool__"] = 5
    # "missing": no __bool__ at all
    return type("bool_", (), namespace)()


class QualnameMeta(type):
    """A metaclass whose __qualname__ cannot be read, so that messages fall back."""

    def __getattribute__(cls, name):
        if name == "__qualname__":
            raise CallerError("__qualname__")
        return super().__getattribute__(name)


Unnamed = QualnameMeta("Unnamed", (), {})


class Surrogate:
    def __repr__(self):  # the default would carry the surrogate into the test report
        return "Surrogate()"


# A type's __name__ must encode, its __qualname__ need not.
Surrogate.__qualname__ = "Surrogate\udcff"


finite_and_odd_floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.0, -0.0, math.nan, -math.inf, math.inf, -1.0, 5e-324,
                     1.7976931348623157e308]))
any_int = st.one_of(
    st.integers(-(2**70), 2**70),
    st.sampled_from([0, 1, -1, 2**32 - 1, 2**32, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1,
                     10**30, True, False]))
# Code points drawn as numbers: every one may come, lone surrogates and NUL more often.
any_text = st.lists(
    st.one_of(st.integers(0, 0x10FFFF), st.integers(0xD800, 0xDFFF), st.just(0)).map(chr),
    max_size=8).map("".join)
length_results = st.one_of(
    st.integers(0, 4), st.sampled_from([-1, 2**62, sys.maxsize, 2**64, 1.5, "2", None,
                                        CallerError, CallerInterrupt]))
method_results = st.one_of(
    any_int, finite_and_odd_floats, st.sampled_from([None, "1", 1j, Int(3), CallerError,
                                                     CallerInterrupt, ValueError]))

numpy_arrays = st.one_of(
    st.lists(finite_and_odd_floats, max_size=4).map(lambda x: np.array(x, dtype=np.float64)),
    st.lists(finite_and_odd_floats, max_size=4).map(lambda x: np.array(x, dtype=np.float32)),
    st.lists(st.integers(-128, 127), max_size=4).map(lambda x: np.array(x, dtype=np.int8)),
    st.lists(st.integers(0, 2**64 - 1), max_size=4).map(lambda x: np.array(x, dtype=np.uint64)),
    st.lists(st.booleans(), max_size=4).map(np.array),
    st.lists(any_text, max_size=3).map(lambda x: np.array(x, dtype=object)),
    st.lists(st.integers(0, 0xD7FF).map(chr), max_size=3).map(
        lambda x: np.array(x, dtype=str)),
    st.sampled_from([np.zeros((2, 3)), np.array(1.5), np.array("abc"), np.array([1 + 2j, 3]),
                     np.array([None, 1.0], dtype=object), np.zeros(0)]),
)
numpy_scalars = st.one_of(
    finite_and_odd_floats.map(np.float64),
    st.integers(-(2**63), 2**63 - 1).map(np.int64),
    st.integers(0, 2**64 - 1).map(np.uint64),
    st.booleans().map(np.bool_),
    st.sampled_from([np.float32(0.5), np.complex128(1 + 1j), np.str_("s"), np.bytes_(b"\0" * 48),
                     np.int8(-1), np.datetime64("2020-01-01")]),
)
caller_objects = st.one_of(
    method_results.map(Index),
    method_results.map(Float),
    st.builds(Sequence, st.lists(st.one_of(finite_and_odd_floats, st.booleans()), max_size=3),
              length_results, st.integers(-1, 3)),
    st.builds(BadIter, st.just([True]), st.just(2),
              st.sampled_from([CallerError, CallerInterrupt, 5, None, "midway"])),
    st.sampled_from(["returns True", "returns 1", "raises", "static", "not callable", "missing"]
                    ).map(numpy_bool_impostor),
    st.sampled_from([Reentrant(), Unnamed(), Surrogate(), Str("x"), Int(2), Bytes(48),
                     Bytes(b"\xff" * 48)]),
)
scalars = st.one_of(
    st.none(), st.booleans(), any_int, finite_and_odd_floats, any_text,
    st.binary(max_size=56), st.binary(max_size=56).map(bytearray),
    st.binary(max_size=56).map(memoryview), st.complex_numbers(max_magnitude=10),
    st.lists(finite_and_odd_floats, max_size=3).map(lambda x: array.array("d", x)),
    st.integers(0, 4).map(range), numpy_scalars, numpy_arrays, caller_objects,
)
hashable = st.one_of(st.none(), st.booleans(), any_int, finite_and_odd_floats, any_text)


def generator(items):
    return (item for item in items)


anything = st.recursive(
    scalars,
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.lists(children, max_size=4).map(tuple),
        st.lists(children, max_size=4).map(generator),
        st.lists(children, max_size=4).map(iter),
        st.frozensets(hashable, max_size=3),
        st.sets(hashable, max_size=3),
        st.dictionaries(hashable, children, max_size=3),
    ),
    max_leaves=8,
)

# Objects that convert, or come close: most of them reach the body and the core.
doubles = st.one_of(
    finite_and_odd_floats, st.integers(-3, 3), st.booleans(), finite_and_odd_floats.map(Float),
    st.integers(-3, 3).map(Index), finite_and_odd_floats.map(np.float64),
    st.sampled_from([np.float32(0.25), np.int64(2), np.uint8(1), Reentrant()]))
indices = st.one_of(st.integers(0, 4), st.booleans(), st.integers(0, 4).map(Index),
                    st.sampled_from([np.int64(2), np.uint8(3), Int(2)]))
sequence_kinds = st.sampled_from([list, tuple, np.array, lambda x: Sequence(x, 2, None),
                                  lambda x: Sequence(x, CallerError, None)])


def sequences_of(items):
    return st.builds(lambda kind, values: kind(values), sequence_kinds,
                     st.lists(items, min_size=1, max_size=3))


CONVERTIBLE = {
    "z": st.one_of(st.binary(min_size=48, max_size=48),
                   st.binary(min_size=48, max_size=48).map(Bytes),
                   st.sampled_from([b"\x00" * 40, b"\xff" * 48])),
    "n": indices, "m": indices, "s": doubles, "ridge": doubles, "k": doubles, "tol": doubles,
    "max_iter": st.one_of(st.integers(0, 300), st.booleans(), st.integers(0, 9).map(Index)),
    "b": st.one_of(sequences_of(doubles), st.sampled_from([b"\x01\x02", bytearray(2), range(2)])),
    "caps": sequences_of(doubles),
    "male": sequences_of(st.one_of(st.booleans(), st.booleans().map(np.bool_),
                                   st.sampled_from([numpy_bool_impostor("returns True"),
                                                    numpy_bool_impostor("static")]))),
}

CALLER_EXCEPTIONS = (CallerError, CallerInterrupt)
# ValueError also comes from the caller's methods here (these tests' objects raise it, and so
# does NumPy's __float__ of a string), and then carries the note.
CONVERSION_EXCEPTIONS = (TypeError, OverflowError, ValueError, UnicodeEncodeError)


def check_refusal(error, function, parameter):
    """`error` is one a caller can be told about, with the right note or none. `parameter` is
    the one that received an arbitrary object, or None when any of them may have."""
    hypothesis.event(f"raised {type(error).__name__}")
    notes = getattr(error, "__notes__", None)
    body_error = type(error) is ValueError and notes is None and (
        READER_ERROR.match(str(error)) if function == "read_plink"
        else BODY_ERROR.fullmatch(str(error)))
    if body_error:
        return
    assert type(error) in CONVERSION_EXCEPTIONS + CALLER_EXCEPTIONS, repr(error)
    if not HAS_NOTES:
        assert notes is None
        return
    expected = PARAMETERS[function] if parameter is None else [parameter]
    assert notes in [[f"while processing '{name}'"] for name in expected], (repr(error), notes)


def check_result(function, result):
    hypothesis.event(f"returned {result['status']}")
    assert list(result) == RESULT_KEYS
    assert result["status"] in ("Solved", "MaxIter")


# ---------------------------------------------------------------------------------------------
# 1. Arbitrary objects


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("function", SOLVERS)
@ARBITRARY
@hypothesis.given(data=st.data())
def test_any_object_in_one_parameter(function, data):
    parameter = data.draw(st.sampled_from(PARAMETERS[function]), label="parameter")
    value = data.draw(st.one_of(anything, CONVERTIBLE[parameter]), label="value")
    arguments = dict(VALID, **{parameter: value})
    try:
        result = call(function, arguments)
    except BaseException as error:  # noqa: BLE001 - every exception is checked
        check_refusal(error, function, parameter)
    else:
        check_result(function, result)


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("function", SOLVERS)
@hypothesis.settings(ARBITRARY, max_examples=75)
@hypothesis.given(data=st.data())
def test_any_objects_in_every_parameter(function, data):
    values = [data.draw(st.one_of(anything, CONVERTIBLE[name]), label=name)
              for name in PARAMETERS[function]]
    try:
        result = getattr(_tarn, function)(*values)
    except BaseException as error:  # noqa: BLE001 - every exception is checked
        check_refusal(error, function, None)
    else:
        check_result(function, result)


@pytest.mark.filterwarnings("ignore")
@ARBITRARY
@hypothesis.given(value=st.one_of(anything, any_text.map(Str), any_text.map(np.str_)))
def test_any_object_as_prefix(tmp_path_factory, value):
    # A str is put below an empty directory, so that whatever it spells names no file; the
    # characters that matter (NUL, lone surrogates) stay in it.
    if isinstance(value, str):
        value = type(value)(str(tmp_path_factory.getbasetemp()) + "/none/" + value)
    try:
        result = _tarn.read_plink(value)
    except BaseException as error:  # noqa: BLE001 - every exception is checked
        check_refusal(error, "read_plink", "prefix")
    else:
        raise AssertionError(f"read a trio at {value!r}: {result!r}")


@pytest.mark.parametrize("function", SOLVERS + ["read_plink"])
@hypothesis.settings(ARBITRARY, max_examples=100)
@hypothesis.given(name=any_text)
def test_any_keyword_that_names_no_parameter(raises_exactly, function, name):
    hypothesis.assume(name not in PARAMETERS[function])
    arguments = {parameter: VALID.get(parameter, "x") for parameter in PARAMETERS[function]}
    arguments[name] = 1
    raises_exactly(TypeError, f"{function}() got an unexpected keyword argument '{name}'", None,
                   getattr(_tarn, function), **arguments)


# ---------------------------------------------------------------------------------------------
# 2. Well-typed calls: the outcome's invariants


def doubles_bytes(count):
    """`count` doubles as genotype bytes: raw bit patterns (NaN payloads included), special
    values, or centred dosages that make a well-posed problem."""
    dosages = st.lists(st.integers(0, 2), min_size=count, max_size=count).map(
        lambda d: [value - sum(d) / max(count, 1) for value in d])
    return st.one_of(
        st.binary(min_size=8 * count, max_size=8 * count),
        st.lists(finite_and_odd_floats, min_size=count, max_size=count).map(
            lambda x: struct.pack(f"={count}d", *x)),
        dosages.map(lambda x: struct.pack(f"={count}d", *x)),
    )


def sized(elements, n):
    return st.lists(elements, min_size=n, max_size=n)


positive = st.floats(min_value=1e-3, max_value=10.0)


@st.composite
def solver_call(draw):
    n = draw(st.integers(0, 6), label="n")
    m = draw(st.integers(0, 5), label="m")
    well_posed = draw(st.booleans(), label="well_posed")
    number = positive if well_posed else finite_and_odd_floats
    arguments = {
        "z": draw(doubles_bytes(n * m)), "n": n, "m": m, "s": draw(number),
        "ridge": draw(st.floats(0.0, 1.0) if well_posed else finite_and_odd_floats),
        "b": draw(sized(st.floats(-5, 5) if well_posed else finite_and_odd_floats, n)),
        "male": draw(sized(st.booleans(), n)),
        "caps": draw(sized(st.floats(0.0, 1.0) if well_posed else finite_and_odd_floats, n)),
        "k": draw(number), "max_iter": draw(st.integers(0, 200), label="max_iter"),
        "tol": draw(st.one_of(st.just(1e-9), finite_and_odd_floats), label="tol"),
    }
    return arguments


def check_invariants(function, arguments, result):
    n, tol, max_iter = arguments["n"], arguments["tol"], arguments["max_iter"]
    c, support = result["c"], result["support"]
    assert list(result) == RESULT_KEYS
    assert all(type(value) is float for value in c)
    assert all(type(index) is int for index in support)
    assert type(result["gain"]) is float and type(result["quad"]) is float
    assert type(result["iterations"]) is int and type(result["products"]) is int
    assert 0 <= result["products"] <= 2**32 - 1
    assert len(c) == n
    assert support == sorted(set(support))
    assert all(0 <= index < n for index in support)
    assert result["status"] in ("Solved", "MaxIter")
    assert result["iterations"] <= max_iter

    sexed = "sexed" in function
    male = arguments["male"]
    if n == 0 or (sexed and (all(male) or not any(male))):
        # The immediate stop: no pass, no product, zero contributions.
        assert bits(result) == bits({"c": [0.0] * n, "support": [], "gain": 0.0, "quad": 0.0,
                                     "iterations": 0, "products": 0, "status": "MaxIter"})
    elif result["status"] == "MaxIter":
        assert result["iterations"] == max_iter
        assert support == [j for j in range(n) if c[j] > tol]
    else:
        assert result["iterations"] >= 1
        members = set(support)
        assert all(c[j] == 0.0 for j in range(n) if j not in members)


@pytest.mark.parametrize("function", SOLVERS)
@VALID_INPUTS
@hypothesis.given(data=st.data())
def test_outcome_invariants_on_valid_inputs(function, data):
    arguments = data.draw(solver_call(), label="arguments")
    passed = {name: arguments[name] for name in PARAMETERS[function]}
    snapshot = bits({name: list(value) if isinstance(value, list) else value
                     for name, value in passed.items()})
    result = getattr(_tarn, function)(**passed)
    hypothesis.event(f"returned {result['status']}")
    check_invariants(function, arguments, result)
    # The same call again gives the same outcome bit for bit, and the caller's objects are
    # as they were.
    assert bits(getattr(_tarn, function)(**passed)) == bits(result)
    assert bits(passed) == snapshot


# ---------------------------------------------------------------------------------------------
# 3. A caller that drops its own references while the call converts the arguments
#
# _thread.start_new_thread and operator.methodcaller hand the keyword dict they hold to the
# function as it is. A caller's conversion method can reach that dict (here through
# gc.get_referrers) and empty it, so that the call holds the only references to the objects it
# is still converting or reading, the genotype bytes among them.

# Without the references that the call holds itself, the objects are freed under it: the
# sanitizer build reports the first read, a plain build reads whatever took their place.
WIDE_M = 64


def wide_arguments(function):
    """A valid call whose objects are new, referenced by nothing but the returned dict."""
    arguments = {"z": bytes(16 * WIDE_M), "n": 2, "m": WIDE_M, "s": float("1"), "ridge": 1.0,
                 "b": [float(1), float(2)], "male": [True, False], "caps": [1.0, float("1")],
                 "k": 1.0, "max_iter": 50, "tol": 1e-9}
    return {name: arguments[name] for name in PARAMETERS[function]}


class Emptier:
    """Converts as `value` does, after emptying every dict that holds `target` (by default
    the Emptier itself) under the name `key`."""

    def __init__(self, value, key, target=None):
        self.value, self.key = value, key
        self.target = self if target is None else target

    def empty(self):
        for holder in gc.get_referrers(self.target):
            if isinstance(holder, dict) and holder.get(self.key) is self.target:
                holder.clear()

    def __float__(self):
        self.empty()
        return float(self.value)

    def __index__(self):
        self.empty()
        return int(self.value)


class bool_(Emptier):  # noqa: N801 - named like NumPy's boolean scalar, and converted as one
    __module__ = "numpy"

    def __bool__(self):
        self.empty()
        return bool(self.value)


def emptying_arguments(function, parameter):
    """The arguments of wide_arguments, with `parameter` (or its first item) emptying the
    keyword dict when it is converted."""
    arguments = wide_arguments(function)
    value = arguments[parameter]
    if isinstance(value, list):
        item = (bool_ if parameter == "male" else Emptier)(value[0], parameter, target=value)
        value[0] = item
    else:
        arguments[parameter] = Emptier(value, parameter)
    return arguments


@pytest.mark.parametrize("function, parameter", [
    (function, parameter) for function in SOLVERS for parameter in PARAMETERS[function][1:]
])
def test_a_caller_emptying_the_keyword_dict_mid_call(function, parameter):
    expected = call(function, wide_arguments(function))
    caller = operator.methodcaller(function, **emptying_arguments(function, parameter))
    assert bits(caller(_tarn)) == bits(expected)


@pytest.mark.parametrize("function", SOLVERS)
def test_a_thread_target_emptying_its_keyword_dict(monkeypatch, function):
    # The thread's result is not to be had, but an exception would reach sys.unraisablehook.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    arguments = emptying_arguments(function, "tol")
    references = sys.getrefcount(arguments)
    _thread.start_new_thread(getattr(_tarn, function), (), arguments)
    # The thread holds the dict until the function has returned, or raised.
    pause = threading.Event()
    while sys.getrefcount(arguments) > references:
        pause.wait(0.001)
    assert arguments == {} and unraisable == []
