# SPDX-License-Identifier: Apache-2.0
"""Fixtures: the device's library and command, keys made once per run."""

from __future__ import annotations

import os
import stat
from typing import Dict

import pytest
from hypothesis import HealthCheck, settings
from cryptography.hazmat.primitives.asymmetric import rsa as crsa

import devcrypt
import peers

# Generated cases are the same on every run (a failure reproduces), and a
# loaded machine does not fail a run by slowness.
settings.register_profile("devcrypt", derandomize=True, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture])
settings.load_profile("devcrypt")

KEY = bytes.fromhex("2B7E151628AED2A6ABF7158809CF4F3C")
IV = bytes.fromhex("000102030405060708090A0B0C0D0E0F")


@pytest.fixture(scope="session")
def clib() -> peers.Library:
    return peers.Library(peers.find_library())


@pytest.fixture()
def store(tmp_path) -> str:
    """A store directory of the test's own, named for the library and the command."""
    d = tmp_path / "store"
    d.mkdir(mode=0o700)
    old = os.environ.get("DEVCRYPT_STORE_DIR")
    os.environ["DEVCRYPT_STORE_DIR"] = str(d)
    yield str(d)
    if old is None:
        os.environ.pop("DEVCRYPT_STORE_DIR", None)
    else:
        os.environ["DEVCRYPT_STORE_DIR"] = old


def put_store(store: str, entries: Dict[int, str]) -> None:
    for number, text in entries.items():
        path = os.path.join(store, str(number))
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, stat.S_IRUSR | stat.S_IWUSR)


@pytest.fixture()
def tool(store) -> peers.Tool:
    return peers.Tool(peers.find_tool(), store)


_KEYS: Dict[int, devcrypt.RsaKey] = {}


def key_of(bits: int) -> devcrypt.RsaKey:
    """One key a size for the run, made by cryptography."""
    if bits not in _KEYS:
        try:
            made = crsa.generate_private_key(65537, bits)
        except ValueError:  # a cryptography release that refuses the size
            _KEYS[bits] = devcrypt.generate(bits)
        else:
            _KEYS[bits] = devcrypt.RsaKey.from_cryptography(made)
    return _KEYS[bits]
