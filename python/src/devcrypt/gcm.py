# SPDX-License-Identifier: Apache-2.0
"""AES-128-GCM with the device's parameter rules and the command's file layouts.

The device takes a 16-byte key, IVs of any non-zero length and tags of 4 to
16 bytes; its short forms (``aes_gcm_encrypt``, ``aes_gcm_decrypt``) a 12-byte
IV, no additional data and a 16-byte tag. ``cryptography`` takes IVs of 8 to
128 bytes only: other lengths, which the device accepts, raise
:class:`SizeError` here.

File layout (``devcrypt gcm encrypt|decrypt``): the ciphertext followed by the
tag, or the ciphertext alone with the tag as upper-case hex text in a file of
its own.
"""

from __future__ import annotations

import os
import tempfile
from typing import BinaryIO, Optional, Tuple, Union

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .errors import NotHexError, SizeError, WrongKeyOrDamagedError

__all__ = [
    "encrypt",
    "decrypt",
    "seal",
    "open_message",
    "encrypt_short",
    "decrypt_short",
    "encrypt_file",
    "decrypt_file",
]

_PIECE = 1 << 20
PathLike = Union[str, "os.PathLike[str]"]


def _check(key: bytes, iv: bytes, tag_len: int) -> None:
    if len(key) != 16:
        raise SizeError(f"the GCM key must be 16 bytes, not {len(key)}")
    if not 4 <= tag_len <= 16:
        raise SizeError(f"the tag must be 4 to 16 bytes, not {tag_len}")
    if len(iv) == 0:
        raise SizeError("the IV cannot be empty")
    if not 8 <= len(iv) <= 128:
        raise SizeError(f"an IV of {len(iv)} bytes: the device takes it, cryptography only 8 to 128 bytes")


def _encryptor(key: bytes, iv: bytes, aad: bytes):  # type: ignore[no-untyped-def]
    enc = Cipher(algorithms.AES(bytes(key)), modes.GCM(bytes(iv))).encryptor()
    if aad:
        enc.authenticate_additional_data(bytes(aad))
    return enc


def _decryptor(key: bytes, iv: bytes, aad: bytes, tag: bytes):  # type: ignore[no-untyped-def]
    dec = Cipher(algorithms.AES(bytes(key)), modes.GCM(bytes(iv), bytes(tag), min_tag_length=4)).decryptor()
    if aad:
        dec.authenticate_additional_data(bytes(aad))
    return dec


def encrypt(key: bytes, iv: bytes, data: bytes, aad: bytes = b"", tag_len: int = 16) -> Tuple[bytes, bytes]:
    """(ciphertext, tag of ``tag_len`` bytes), as ``aes_gcm_encrypt_mbedtls``."""
    _check(key, iv, tag_len)
    enc = _encryptor(key, iv, aad)
    out = enc.update(bytes(data)) + enc.finalize()
    return out, enc.tag[:tag_len]


def decrypt(key: bytes, iv: bytes, ciphertext: bytes, tag: bytes, aad: bytes = b"") -> bytes:
    """Checks the tag (4 to 16 bytes) and decrypts, as ``aes_gcm_decrypt_mbedtls``."""
    _check(key, iv, len(tag))
    dec = _decryptor(key, iv, aad, tag)
    out = dec.update(bytes(ciphertext))
    try:
        dec.finalize()
    except InvalidTag:
        raise WrongKeyOrDamagedError("the tag does not match: wrong key or damaged message") from None
    return out


def encrypt_short(key: bytes, iv: bytes, data: bytes) -> Tuple[bytes, bytes]:
    """``aes_gcm_encrypt``: a 12-byte IV, no additional data, a 16-byte tag."""
    if len(iv) != 12:
        raise SizeError(f"the short form takes a 12-byte IV, not {len(iv)}")
    return encrypt(key, iv, data)


def decrypt_short(key: bytes, iv: bytes, ciphertext: bytes, tag: bytes) -> bytes:
    """``aes_gcm_decrypt``: a 12-byte IV, no additional data, a 16-byte tag."""
    if len(iv) != 12:
        raise SizeError(f"the short form takes a 12-byte IV, not {len(iv)}")
    if len(tag) != 16:
        raise SizeError(f"the short form takes a 16-byte tag, not {len(tag)}")
    return decrypt(key, iv, ciphertext, tag)


def seal(key: bytes, iv: bytes, data: bytes, aad: bytes = b"", tag_len: int = 16) -> bytes:
    """The command's message: ciphertext followed by the tag."""
    out, tag = encrypt(key, iv, data, aad, tag_len)
    return out + tag


def open_message(key: bytes, iv: bytes, message: bytes, aad: bytes = b"", tag_len: int = 16) -> bytes:
    """Opens a message of :func:`seal`'s layout: its last ``tag_len`` bytes are the tag."""
    if not 4 <= tag_len <= 16:
        raise SizeError(f"the tag must be 4 to 16 bytes, not {tag_len}")
    if len(message) < tag_len:
        raise WrongKeyOrDamagedError("the message is shorter than its tag")
    return decrypt(key, iv, message[: len(message) - tag_len], message[len(message) - tag_len :], aad)


def _tag_from_text(text: str) -> bytes:
    text = "".join(text.split())
    try:
        return bytes.fromhex(text)
    except ValueError:
        raise NotHexError("the tag file is not hexadecimal") from None


def encrypt_file(src: Union[PathLike, BinaryIO], dst: PathLike, key: bytes, iv: bytes, aad: bytes = b"",
                 tag_len: int = 16, tag_file: Optional[PathLike] = None) -> bytes:
    """Encrypts a file in fixed memory into ``dst``: the ciphertext, then the
    tag, or the tag as hex text in ``tag_file``. Returns the tag."""
    _check(key, iv, tag_len)
    enc = _encryptor(key, iv, aad)
    fin = open(src, "rb") if isinstance(src, (str, os.PathLike)) else src
    try:
        with open(dst, "wb") as out:
            while piece := fin.read(_PIECE):
                out.write(enc.update(piece))
            out.write(enc.finalize())
            tag = enc.tag[:tag_len]
            if tag_file is None:
                out.write(tag)
    finally:
        if fin is not src:
            fin.close()
    if tag_file is not None:
        with open(tag_file, "w") as t:
            t.write(tag.hex().upper())
    return tag


def decrypt_file(src: PathLike, dst: PathLike, key: bytes, iv: bytes, aad: bytes = b"", tag_len: int = 16,
                 tag: Optional[bytes] = None, tag_file: Optional[PathLike] = None) -> None:
    """Checks and decrypts a file of :func:`encrypt_file`'s layout in fixed
    memory. Without ``tag`` or ``tag_file`` the last ``tag_len`` bytes are the
    tag. The plaintext goes to a temporary file beside ``dst`` (mode 0600)
    that takes its name only once the tag has checked: a wrong key or a
    damaged file raises :class:`WrongKeyOrDamagedError` and leaves no
    ``dst``."""
    if tag_file is not None:
        with open(tag_file) as t:
            tag = _tag_from_text(t.read())
    size = os.path.getsize(src)
    if tag is None:
        if not 4 <= tag_len <= 16:
            raise SizeError(f"the tag must be 4 to 16 bytes, not {tag_len}")
        if size < tag_len:
            raise WrongKeyOrDamagedError("the file is shorter than its tag")
        with open(src, "rb") as f:
            f.seek(size - tag_len)
            tag = f.read(tag_len)
        size -= tag_len
    _check(key, iv, len(tag))
    dec = _decryptor(key, iv, aad, tag)
    folder = os.path.dirname(os.path.abspath(dst))
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=".gcm-")
    try:
        with open(src, "rb") as fin, os.fdopen(fd, "wb") as out:
            left = size
            while left:
                piece = fin.read(min(_PIECE, left))
                if not piece:
                    raise WrongKeyOrDamagedError("the file changed while it was read")
                left -= len(piece)
                out.write(dec.update(piece))
            try:
                dec.finalize()
            except InvalidTag:
                raise WrongKeyOrDamagedError("the tag does not match: wrong key or damaged file") from None
        os.replace(tmp, dst)
    except BaseException:
        try:
            os.unlink(tmp)
        except FileNotFoundError:
            pass
        raise
