"""Import surface of `_tarn`: the five functions, __all__, docstrings and signatures."""

import ctypes
import importlib.util
import inspect
import types

import pytest

import _tarn

NAMES = ["solve", "read_plink", "solve_sexed", "solve_capped", "solve_sexed_capped"]

SOLVER_PARAMETERS = {
    "solve": ["z", "n", "m", "s", "ridge", "b", "k", "max_iter", "tol"],
    "solve_capped": ["z", "n", "m", "s", "ridge", "b", "caps", "k", "max_iter", "tol"],
    "solve_sexed": ["z", "n", "m", "s", "ridge", "b", "male", "k", "max_iter", "tol"],
    "solve_sexed_capped": ["z", "n", "m", "s", "ridge", "b", "male", "caps", "k", "max_iter",
                           "tol"],
}

SUMMARIES = {
    "solve": "Simplex TARN: maximise bᵀc s.t. Σc = 1, c ≥ 0, cᵀGc ≤ k.",
    "solve_sexed": "Sexed TARN: the same with Σ_males = Σ_females = ½.",
    "solve_capped": "Simplex TARN with per-candidate caps 0 ≤ c ≤ u.",
    "solve_sexed_capped": "Sexed TARN with per-candidate caps.",
}


def fresh_module():
    """A second module object from the same shared object, not yet executed."""
    found = importlib.util.find_spec("_tarn")
    return found, importlib.util.module_from_spec(found)


def test_all_lists_the_five_functions_in_table_order():
    assert _tarn.__all__ == NAMES
    assert type(_tarn.__all__) is list


def test_module_holds_nothing_but_all_and_the_functions():
    own = {name for name in vars(_tarn) if not name.startswith("__")}
    assert own == set(NAMES)
    # Import machinery attributes aside, the module itself adds __all__ and nothing else.
    assert "__all__" in vars(_tarn)
    assert not any(isinstance(value, type) for value in vars(_tarn).values())


def test_module_docstring_is_empty_not_none():
    assert _tarn.__doc__ == ""


@pytest.mark.parametrize("name", NAMES)
def test_each_function_is_a_builtin_bound_to_the_module_name(name):
    function = getattr(_tarn, name)
    assert isinstance(function, types.BuiltinFunctionType)
    assert function.__module__ == _tarn.__name__ == "_tarn"
    assert function.__name__ == name
    assert function.__qualname__ == name


@pytest.mark.parametrize("name", sorted(SOLVER_PARAMETERS))
def test_solver_signatures_and_defaults(name):
    signature = inspect.signature(getattr(_tarn, name))
    assert list(signature.parameters) == SOLVER_PARAMETERS[name]
    kinds = {parameter.kind for parameter in signature.parameters.values()}
    assert kinds == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    defaults = {
        parameter.name: parameter.default
        for parameter in signature.parameters.values()
        if parameter.default is not inspect.Parameter.empty
    }
    assert defaults == {"max_iter": 10000, "tol": 1e-9}
    assert type(defaults["max_iter"]) is int


def test_read_plink_signature():
    signature = inspect.signature(_tarn.read_plink)
    assert list(signature.parameters) == ["prefix"]
    assert signature.parameters["prefix"].default is inspect.Parameter.empty


@pytest.mark.parametrize("name", sorted(SUMMARIES))
def test_solver_docstring_is_the_summary_alone(name):
    assert getattr(_tarn, name).__doc__ == SUMMARIES[name]


def test_read_plink_docstring_is_summary_and_a_three_line_paragraph():
    lines = _tarn.read_plink.__doc__.split("\n")
    assert lines[0] == (
        "Read a PLINK 1 trio (`<prefix>.bed`/`.bim`/`.fam`) into centred genotypes."
    )
    assert lines[1] == ""
    paragraph = lines[2:]
    assert len(paragraph) == 3 and all(paragraph)
    text = " ".join(paragraph)
    for point in ("row-major", "native-endian", "IEEE-754", "`bytes`", "np.frombuffer",
                  "Python list"):
        assert point in text
    assert not _tarn.read_plink.__doc__.endswith("\n")


def run_exec_slot_again(module):
    """Runs the definition's exec slot once more on `module`. The import machinery will not (it
    marks a module as executed), but PyModule_ExecDef runs the slots whenever it is asked."""
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    assert api.PyModule_ExecDef(module, api.PyModule_GetDef(module)) == 0


def test_running_the_exec_slot_twice_appends_the_names_again():
    loader_of, module = fresh_module()
    loader_of.loader.exec_module(module)
    first = {name: getattr(module, name) for name in NAMES}
    run_exec_slot_again(module)
    assert module.__all__ == NAMES + NAMES
    for name in NAMES:
        assert getattr(module, name) is not first[name]
        assert getattr(module, name).__name__ == name


def test_exec_slot_refuses_an_all_that_is_not_a_list():
    loader_of, module = fresh_module()
    module.__all__ = ("already", "here")
    with pytest.raises(TypeError) as info:
        loader_of.loader.exec_module(module)
    assert str(info.value) == "'tuple' object is not an instance of 'list'"
    assert not hasattr(module, "solve")
    assert module.__all__ == ("already", "here")


def test_exec_slot_appends_to_a_list_subclass_already_there():
    class Names(list):
        pass

    loader_of, module = fresh_module()
    module.__all__ = Names(["mine"])
    loader_of.loader.exec_module(module)
    assert type(module.__all__) is Names
    assert module.__all__ == ["mine"] + NAMES
