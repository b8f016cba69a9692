# SPDX-License-Identifier: Apache-2.0
"""The device's formats for the back ends that exchange data with it.

- :mod:`devcrypt.files`: the encrypted base64 file format (a streaming
  reader and a writer whose output is the device's, byte for byte);
- :mod:`devcrypt.rsa`: RSA keys as key texts, RSA over hex text in blocks;
- :mod:`devcrypt.signatures`: signatures the device's ``rsa_verify`` accepts;
- :mod:`devcrypt.gcm`: AES-128-GCM with the device's rules and the command's
  file layouts;
- :mod:`devcrypt.provision`: the texts of a device's store, the fallback check.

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
from . import gcm
from .provision import StoreTexts, is_fallback, new_device_pair, public_only
from .signatures import sign, sign_digest, verify, verify_digest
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
    "gcm",
    "StoreTexts",
    "is_fallback",
    "new_device_pair",
    "public_only",
    "sign",
    "sign_digest",
    "verify",
    "verify_digest",
]
