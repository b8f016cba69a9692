# SPDX-License-Identifier: Apache-2.0
"""The device's formats for the back ends that exchange data with it.

- :mod:`devcrypt.files`: the encrypted base64 file format (a streaming
  reader and a writer whose output is the device's, byte for byte);
- :mod:`devcrypt.rsa`: RSA keys as key texts, RSA over hex text in blocks.

Every error is a :class:`DevcryptError`.
"""

from .errors import (
    BlockRefusedError,
    DevcryptError,
    NotAKeyError,
    NotHexError,
    SizeError,
    WrongKeyOrDamagedError,
    ZeroByteError,
)
from .files import FILE_CHUNK, FileReader, FileWriter, encrypted_size, read_file, write_file
from .rsa import MODE_PKCS1, MODE_RAW, RsaKey, decrypt, encrypt, generate, key_text, parse_key_text

__version__ = "1.0.0"

__all__ = [
    "BlockRefusedError",
    "DevcryptError",
    "NotAKeyError",
    "NotHexError",
    "SizeError",
    "WrongKeyOrDamagedError",
    "ZeroByteError",
    "FILE_CHUNK",
    "FileReader",
    "FileWriter",
    "encrypted_size",
    "read_file",
    "write_file",
    "MODE_PKCS1",
    "MODE_RAW",
    "RsaKey",
    "decrypt",
    "encrypt",
    "generate",
    "key_text",
    "parse_key_text",
]
