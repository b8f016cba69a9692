# SPDX-License-Identifier: Apache-2.0
"""Provisioning: the texts of a device's store entries, and the fallback check.

The device keeps its managed pair in three store entries, each a key text:
419 the public exponent, 420 the private exponent (``""`` for a device that
only checks signatures), 421 the modulus. :meth:`StoreTexts.key_file` gives
them in the key-file form ``devcrypt store import --key-file`` reads.

A build whose store cannot be read uses its fallback pair, whose private
half is published with the source in development builds.
:func:`is_fallback` tells a key that is that pair.
"""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Dict, Union

from cryptography.hazmat.primitives.asymmetric import rsa as crsa

from .errors import NotAKeyError
from .rsa import RsaKey, generate, parse_key_text

__all__ = [
    "ENTRY_PUB",
    "ENTRY_PRI",
    "ENTRY_MOD",
    "DEVELOPMENT_FALLBACK_MOD",
    "DEVELOPMENT_FALLBACK_PRI",
    "StoreTexts",
    "new_device_pair",
    "public_only",
    "is_fallback",
]

ENTRY_PUB = 419
ENTRY_PRI = 420
ENTRY_MOD = 421

#: The development builds' fallback pair (published with the source; a
#: device build sets its own).
DEVELOPMENT_FALLBACK_MOD = (
    "E57A840316F163E4E02AAEF5BE3684538DC1CE05E5BDBD0105EED5B0BB98E6E1"
    "27AA4DE93F449F5A3AC38374D4A16978A0A7BA65230837C8A359B04CB51F1679"
)
DEVELOPMENT_FALLBACK_PRI = (
    "DEA9400A576AA588E0D1C9ADFC809D690D352D989F50B96192C6296630C0ADD3"
    "978BCFC2AC841F79EE58D5815C5F0AB36211D37734E3DAF4D7D381CDC2724961"
)


@dataclass(frozen=True)
class StoreTexts:
    """The three entries' texts of a device's store."""

    pub: str
    pri: str
    mod: str

    @classmethod
    def of(cls, key: RsaKey) -> "StoreTexts":
        mod, pub, pri = key.texts()
        return cls(pub=pub, pri=pri, mod=mod)

    def entries(self) -> Dict[int, str]:
        """Entry number to text."""
        return {ENTRY_PUB: self.pub, ENTRY_PRI: self.pri, ENTRY_MOD: self.mod}

    def key(self) -> RsaKey:
        """The key these texts hold (a public key when ``pri`` is empty)."""
        return RsaKey.from_texts(self.mod, self.pub, self.pri)

    def key_file(self) -> str:
        """The key file ``devcrypt store import --key-file`` reads; without
        a private exponent, a public key (import it with ``--public-only``)."""
        lines = [f"mod = {self.mod}", f"pub = {self.pub}"]
        if self.pri:
            lines.append(f"pri = {self.pri}")
        return "\n".join(lines) + "\n"

    def write_standin_store(self, directory: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the entries as the project's stand-in store keeps them: a
        directory of mode 0700, one file per entry named by its number,
        mode 0600, holding the text without a newline. Each file is written
        beside its name and renamed over it. For development machines and
        images that use the stand-in; a device's own store is its platform's."""
        os.makedirs(directory, mode=0o700, exist_ok=True)
        for number, text in self.entries().items():
            path = os.path.join(directory, str(number))
            tmp = os.path.join(directory, f".{number}.tmp")
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, "w") as f:
                f.write(text)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, path)


def new_device_pair(bits: int = 512) -> StoreTexts:
    """The texts of a new managed pair (the device's pairs are 512 bits)."""
    return StoreTexts.of(generate(bits))


def public_only(key: Union[RsaKey, crsa.RSAPublicKey, crsa.RSAPrivateKey]) -> StoreTexts:
    """The texts of a provisioned public key: the private exponent empty."""
    k = key if isinstance(key, RsaKey) else RsaKey.from_cryptography(key)
    return StoreTexts.of(k.public())


def is_fallback(key: Union[RsaKey, StoreTexts, str], fallback_mod: str = DEVELOPMENT_FALLBACK_MOD) -> bool:
    """True when ``key`` (a key, store texts, or a modulus text) is the
    fallback pair of the build whose fallback modulus is ``fallback_mod``
    (the development value by default). The device tells its fallback pair
    by the modulus, and so does this check (by value: case and leading
    zeros do not matter)."""
    if isinstance(key, RsaKey):
        n = key.n
    elif isinstance(key, StoreTexts):
        n = parse_key_text(key.mod, "modulus")
    elif isinstance(key, str):
        n = parse_key_text(key, "modulus") if key else 0
    else:
        raise NotAKeyError(f"not a key: {type(key).__name__}")
    return n == parse_key_text(fallback_mod, "fallback modulus")
