# SPDX-License-Identifier: Apache-2.0
"""Signatures the device's ``rsa_verify`` accepts: RSA PKCS #1 v1.5 over a
SHA-256 digest, as many bytes as the modulus."""

from __future__ import annotations

import hashlib
from typing import BinaryIO, Union

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, utils
from cryptography.hazmat.primitives.asymmetric import rsa as crsa

from .errors import NotAKeyError, SizeError
from .rsa import RsaKey

__all__ = ["digest_of", "sign", "sign_digest", "verify", "verify_digest"]

Data = Union[bytes, bytearray, memoryview, BinaryIO]
AnyKey = Union[RsaKey, crsa.RSAPrivateKey, crsa.RSAPublicKey]

_PIECE = 1 << 20


def _key(key: AnyKey) -> RsaKey:
    return key if isinstance(key, RsaKey) else RsaKey.from_cryptography(key)


def digest_of(data: Data) -> bytes:
    """SHA-256 of bytes, or of a binary file read to its end in pieces."""
    if isinstance(data, (bytes, bytearray, memoryview)):
        return hashlib.sha256(data).digest()
    h = hashlib.sha256()
    while piece := data.read(_PIECE):
        h.update(piece)
    return h.digest()


def _check_digest(digest: bytes) -> bytes:
    digest = bytes(digest)
    if len(digest) != 32:
        raise SizeError(f"a SHA-256 digest is 32 bytes, not {len(digest)}")
    return digest


def sign_digest(key: AnyKey, digest: bytes) -> bytes:
    """The signature of a 32-byte SHA-256 digest: K bytes."""
    k = _key(key)
    if not k.has_private:
        raise NotAKeyError("signing needs the private exponent")
    if k.size < 62:
        raise SizeError("the modulus is too small for a PKCS #1 v1.5 SHA-256 signature")
    return k.private_key().sign(_check_digest(digest), padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))


def sign(key: AnyKey, data: Data) -> bytes:
    """The signature of bytes or of a binary stream (its SHA-256 digest)."""
    return sign_digest(key, digest_of(data))


def verify_digest(key: AnyKey, digest: bytes, signature: bytes) -> bool:
    """True when ``signature`` (K bytes) signs ``digest`` under ``key``."""
    k = _key(key)
    digest = _check_digest(digest)
    if len(signature) != k.size:
        return False
    try:
        k.public_key().verify(bytes(signature), digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
    except InvalidSignature:
        return False
    return True


def verify(key: AnyKey, data: Data, signature: bytes) -> bool:
    """True when ``signature`` signs the bytes or stream ``data``."""
    return verify_digest(key, digest_of(data), signature)
