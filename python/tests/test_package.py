# SPDX-License-Identifier: Apache-2.0
"""The installed package: its version is the project's, it ships its type
marker, and every error it defines is a DevcryptError."""

from __future__ import annotations

import importlib.metadata
import inspect
import os
import re

import devcrypt
import devcrypt.errors


def _project_version() -> str:
    version = os.environ.get("DEVCRYPT_VERSION")
    if version:
        return version
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "CMakeLists.txt")) as f:
        return re.search(r"^project\(devcrypt VERSION ([0-9.]+)", f.read(), re.M).group(1)


def test_version_is_the_projects():
    assert devcrypt.__version__ == _project_version()
    assert importlib.metadata.version("devcrypt") == devcrypt.__version__


def test_type_marker_is_installed():
    assert os.path.isfile(os.path.join(os.path.dirname(devcrypt.__file__), "py.typed"))


def test_every_error_is_a_devcrypt_error():
    errors = [c for _, c in inspect.getmembers(devcrypt.errors, inspect.isclass) if issubclass(c, Exception)]
    assert {c.__name__ for c in errors} >= {"WrongKeyOrDamagedError", "NotAKeyError", "NotHexError", "SizeError"}
    for cls in errors:
        assert issubclass(cls, devcrypt.DevcryptError)
        assert not issubclass(cls, ValueError)
        assert getattr(devcrypt, cls.__name__) is cls
