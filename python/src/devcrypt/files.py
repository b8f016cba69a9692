# SPDX-License-Identifier: Apache-2.0
"""The encrypted base64 file format: a streaming reader and writer.

A file is one base64 text (standard alphabet, ``=`` padding, nothing else)
of the AES-128-CBC encryption of the data with PKCS #7 padding. Empty data
is an empty file. The writer works in whole chunks of 384 bytes of data
(512 characters each, no pad) and pads only the last one, so its output is
the same however the data was split among ``write`` calls.
"""

from __future__ import annotations

import binascii
import io
import os
from typing import BinaryIO, Optional, Union

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from .errors import SizeError, WrongKeyOrDamagedError

__all__ = ["FILE_CHUNK", "FileReader", "FileWriter", "read_file", "write_file", "encrypted_size"]

#: Bytes of data per chunk of the device's writers.
FILE_CHUNK = 384

# The reader takes the text in pieces of this many characters: a multiple of
# 4 (whole base64 groups) whose decoding is whole AES blocks. About 1 MiB of
# text and 0.75 MiB of plaintext are held at a time, whatever the file size.
_TEXT_PIECE = 1 << 20
# The writer encodes this many bytes of data at once: whole chunks, so the
# text is that of chunk-by-chunk encoding.
_DATA_PIECE = FILE_CHUNK * 2048

_WHITESPACE = b" \t\r\n\v\f"

PathOrFile = Union[str, "os.PathLike[str]", BinaryIO]


def _check_key(key: bytes, iv: bytes) -> None:
    if len(key) != 16:
        raise SizeError(f"AES-128 key must be 16 bytes, not {len(key)}")
    if len(iv) != 16:
        raise SizeError(f"IV must be 16 bytes, not {len(iv)}")


def encrypted_size(length: int) -> int:
    """Characters of the file for ``length`` bytes of data (0 for none)."""
    if length < 0:
        raise SizeError("a length cannot be negative")
    if length == 0:
        return 0
    return 4 * -(-(16 * (length // 16 + 1)) // 3)


class FileReader(io.BufferedIOBase):
    """Decrypts an encrypted base64 file as a readable binary file.

    ``source`` is a path or a binary file open for reading (left open on
    close unless ``closefd`` is true). Memory stays the same whatever the
    file's size. Every padding byte of the last block is checked: a wrong
    key or a damaged file raises :class:`WrongKeyOrDamagedError` from the
    read that reaches the end (the data before that block has been handed
    out by then: do not act on it before the read that returns ``b""``).
    Characters that are not base64 are damage; line breaks and other white
    space are skipped, so a wrapped copy of a file reads as the file.
    """

    def __init__(self, source: PathOrFile, key: bytes, iv: bytes, *, closefd: Optional[bool] = None) -> None:
        super().__init__()
        _check_key(bytes(key), bytes(iv))
        if isinstance(source, (str, bytes, os.PathLike)):
            self._raw: BinaryIO = open(source, "rb")  # noqa: SIM115 - closed in close()
            self._own = True if closefd is None else closefd
        else:
            self._raw = source
            self._own = bool(closefd)
        self._dec = Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(iv))).decryptor()
        self._carry = b""  # text of an incomplete base64 group
        # Plaintext is decrypted into one buffer: the block held back from
        # the previous piece first, then the piece. The last block of each
        # piece is held back until the next piece shows it is not the last.
        self._out = bytearray(16 + _TEXT_PIECE // 4 * 3 + 16)
        self._held = -1  # where the held-back block starts, -1 for none
        self._buf = memoryview(b"")  # plaintext ready to hand out
        self._pos = 0
        self._seen = 0  # ciphertext bytes decoded so far
        self._pad_seen = False
        self._eof = False

    # -- io.BufferedIOBase -------------------------------------------------
    def readable(self) -> bool:
        return True

    def close(self) -> None:
        if not self.closed:
            try:
                if self._own:
                    self._raw.close()
            finally:
                self._buf = memoryview(b"")
                self._out[:] = bytes(len(self._out))
                super().close()

    def _damaged(self) -> WrongKeyOrDamagedError:
        self._eof = True
        self._buf = memoryview(b"")
        self._pos = 0
        return WrongKeyOrDamagedError("wrong key or damaged file")

    def _decode(self, text: bytes) -> bytes:
        """Decodes whole groups of ``text`` and keeps the rest as carry."""
        cut = len(text) - len(text) % 4
        try:
            data = binascii.a2b_base64(text[:cut] if cut < len(text) else text, strict_mode=True)
            self._carry = text[cut:]
            return data
        except binascii.Error:
            pass
        # White space inside, or damage.
        text = text.translate(None, _WHITESPACE)
        cut = len(text) - len(text) % 4
        self._carry = text[cut:]
        try:
            return binascii.a2b_base64(text[:cut], strict_mode=True)
        except binascii.Error:
            raise self._damaged() from None

    def _fill(self) -> bool:
        """Decrypts the next piece into the buffer; False at the end."""
        while not self._eof:
            text = self._raw.read(_TEXT_PIECE)
            if text is None:
                raise BlockingIOError("the source file is non-blocking and has no data")
            if not text:
                return self._finish()
            if self._carry:
                text = self._carry + text
                self._carry = b""
            if self._pad_seen and text.strip(_WHITESPACE):
                raise self._damaged()  # text after the end of the base64
            data = self._decode(text)
            if not data:
                continue
            if data and text.rstrip(_WHITESPACE).endswith(b"="):
                self._pad_seen = True
            self._seen += len(data)
            start = 0
            if self._held >= 0 and self._seen > len(data):
                self._out[0:16] = self._out[self._held : self._held + 16]
                start = 16
            n = self._dec.update_into(data, memoryview(self._out)[start:])
            total = start + n
            if total <= 16:
                self._held = 0 if total == 16 else -1
                continue
            self._held = total - 16
            self._buf = memoryview(self._out)[: total - 16]
            self._pos = 0
            return True
        return False

    def _finish(self) -> bool:
        self._eof = True
        if self._carry.strip(_WHITESPACE) or self._seen % 16:
            raise self._damaged()
        try:
            self._dec.finalize()
        except ValueError:
            raise self._damaged() from None
        if self._seen == 0:
            return False  # empty file: empty data
        last = bytes(self._out[self._held : self._held + 16])
        count = last[-1]
        if not 1 <= count <= 16 or last[-count:] != bytes([count]) * count:
            raise self._damaged()
        self._buf = memoryview(last)[: 16 - count]
        self._pos = 0
        return bool(self._buf)

    def _available(self) -> int:
        return len(self._buf) - self._pos

    def read(self, size: Optional[int] = -1) -> bytes:
        self._checkClosed()
        if size is None or size < 0:
            parts = [bytes(self._buf[self._pos :])]
            self._buf, self._pos = memoryview(b""), 0
            while self._fill():
                parts.append(bytes(self._buf))
                self._buf = memoryview(b"")
            return b"".join(parts)
        if self._available() == 0 and not self._fill():
            return b""
        out = bytes(self._buf[self._pos : self._pos + size])
        self._pos += len(out)
        return out

    def read1(self, size: int = -1) -> bytes:
        self._checkClosed()
        if self._available() == 0 and not self._fill():
            return b""
        end = len(self._buf) if size < 0 else self._pos + size
        out = bytes(self._buf[self._pos : end])
        self._pos += len(out)
        return out

    def readinto(self, b: "bytearray | memoryview") -> int:  # type: ignore[override]
        self._checkClosed()
        view = memoryview(b).cast("B")
        done = 0
        while done < len(view):
            if self._available() == 0 and not self._fill():
                break
            n = min(self._available(), len(view) - done)
            view[done : done + n] = self._buf[self._pos : self._pos + n]
            self._pos += n
            done += n
        return done

    def readinto1(self, b: "bytearray | memoryview") -> int:  # type: ignore[override]
        self._checkClosed()
        view = memoryview(b).cast("B")
        if self._available() == 0 and not self._fill():
            return 0
        n = min(self._available(), len(view))
        view[:n] = self._buf[self._pos : self._pos + n]
        self._pos += n
        return n

    def readline(self, size: Optional[int] = -1) -> bytes:
        self._checkClosed()
        limit = -1 if size is None else size
        parts = []
        got = 0
        while limit < 0 or got < limit:
            if self._available() == 0 and not self._fill():
                break
            # The buffer is always a view from the start of its object.
            end = self._buf.obj.find(b"\n", self._pos, len(self._buf))  # type: ignore[attr-defined]
            end = len(self._buf) if end < 0 else end + 1
            if limit >= 0:
                end = min(end, self._pos + limit - got)
            part = bytes(self._buf[self._pos : end])
            self._pos = end
            parts.append(part)
            got += len(part)
            if part.endswith(b"\n"):
                break
        return b"".join(parts)

    def peek(self, size: int = 0) -> bytes:
        self._checkClosed()
        if self._available() == 0:
            self._fill()
        return bytes(self._buf[self._pos :])


class FileWriter(io.BufferedIOBase):
    """Writes data as an encrypted base64 file, byte for byte as the
    device's file writers do for the same stream.

    ``target`` is a path (created or truncated, mode 0600 when created) or a
    binary file open for writing. Nothing is padded until :meth:`close`,
    which writes the last chunk: a file of no data stays empty. Leaving a
    ``with`` block through an exception removes a file the writer created by
    path, and leaves a file object without the last chunk.
    """

    def __init__(self, target: PathOrFile, key: bytes, iv: bytes, *, closefd: Optional[bool] = None) -> None:
        super().__init__()
        _check_key(bytes(key), bytes(iv))
        self._path: Optional[str] = None
        if isinstance(target, (str, bytes, os.PathLike)):
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | getattr(os, "O_CLOEXEC", 0), 0o600)
            self._raw: BinaryIO = os.fdopen(fd, "wb")
            self._own = True if closefd is None else closefd
            self._path = os.fsdecode(target)
        else:
            self._raw = target
            self._own = bool(closefd)
        self._enc = Cipher(algorithms.AES(bytes(key)), modes.CBC(bytes(iv))).encryptor()
        self._pending = bytearray()
        self._total = 0
        self.characters = 0  #: characters written so far

    def writable(self) -> bool:
        return True

    def _emit(self, data: "bytes | bytearray | memoryview") -> None:
        text = binascii.b2a_base64(self._enc.update(data), newline=False)
        self._raw.write(text)
        self.characters += len(text)

    def write(self, b: "bytes | bytearray | memoryview") -> int:  # type: ignore[override]
        self._checkClosed()
        data = memoryview(b).cast("B")
        n = len(data)
        self._total += n
        if self._pending:
            take = min(n, _DATA_PIECE - len(self._pending))
            self._pending += data[:take]
            data = data[take:]
            if len(self._pending) == _DATA_PIECE and data:
                self._emit(self._pending)
                self._pending.clear()
        if data:
            # Whole pieces go out directly; the rest waits. The last chunk
            # (even a full one) always waits, since only close knows it is last.
            keep = len(data) % _DATA_PIECE or _DATA_PIECE
            if len(data) > keep:
                self._emit(data[: len(data) - keep])
            self._pending += data[len(data) - keep :]
        return n

    def _finish(self) -> None:
        if self._total == 0:
            return
        rest = bytes(self._pending)
        pad = 16 - len(rest) % 16
        full = len(rest) - len(rest) % FILE_CHUNK
        if full == len(rest):
            full -= FILE_CHUNK  # the last full chunk is the padded one
        self._emit(rest[:full])
        last = self._enc.update(rest[full:] + bytes([pad]) * pad) + self._enc.finalize()
        text = binascii.b2a_base64(last, newline=False)
        self._raw.write(text)
        self.characters += len(text)
        self._pending.clear()

    def close(self) -> None:
        if self.closed:
            return
        try:
            self._finish()
            self._raw.flush()
        finally:
            self._pending.clear()
            if self._own:
                self._raw.close()
            super().close()

    def abort(self) -> None:
        """Closes without the last chunk; removes a file created by path."""
        if self.closed:
            return
        self._pending.clear()
        self._total = 0
        try:
            if self._own:
                self._raw.close()
            if self._path is not None:
                os.unlink(self._path)
        finally:
            super().close()

    def __exit__(self, exc_type, exc, tb):  # type: ignore[no-untyped-def]
        if exc_type is not None:
            self.abort()
            return None
        self.close()
        return None


def read_file(source: PathOrFile, key: bytes, iv: bytes) -> bytes:
    """The whole data of an encrypted base64 file (for files that fit in memory)."""
    with FileReader(source, key, iv) as reader:
        return reader.read()


def write_file(target: PathOrFile, data: bytes, key: bytes, iv: bytes) -> int:
    """Writes ``data`` as an encrypted base64 file; returns its characters."""
    with FileWriter(target, key, iv) as writer:
        writer.write(data)
    return writer.characters
