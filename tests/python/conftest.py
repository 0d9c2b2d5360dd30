"""Fixtures for the tests of the extension module `_tarn`.

The module under test is the installed one: the suite is meant to run from outside the
checkout, against `pip install .`.
"""

import pytest

from tarn_testing import HAS_NOTES


def pytest_configure(config):
    config.addinivalue_line(
        "markers",
        "huge_memory: asks for far more memory than exists, on purpose; left out under "
        "AddressSanitizer, whose allocator treats such a request differently",
    )


@pytest.fixture
def raises_exactly():
    """Calls `call(*args, **kwargs)` and checks the exception's exact type, its exact text and
    its note: `note` names the parameter of the note "while processing '<name>'", or is None
    when the exception must carry no note at all."""

    def check(exception_type, text, note, call, *args, **kwargs):
        with pytest.raises(BaseException) as info:
            call(*args, **kwargs)
        error = info.value
        assert type(error) is exception_type, repr(error)
        assert str(error) == text
        expected_notes = [f"while processing '{note}'"] if note and HAS_NOTES else None
        assert getattr(error, "__notes__", None) == expected_notes
        return error

    return check
