# SPDX-License-Identifier: Apache-2.0
"""The package's exceptions: one base class, a subclass for each kind of fault."""


class DevcryptError(Exception):
    """Base class of every error the package raises."""


class WrongKeyOrDamagedError(DevcryptError):
    """The key does not open the data, or the data was damaged: a padding,
    a tag or a ciphertext block did not check."""


class NotAKeyError(DevcryptError):
    """Key material that is not a usable RSA key (numbers that do not form
    a pair, a missing private exponent where one is needed)."""


class NotHexError(DevcryptError):
    """A text that should hold hexadecimal digits holds something else."""


class SizeError(DevcryptError):
    """A size the device cannot use: a key, IV, tag or modulus length, or a
    ciphertext text whose length is not whole blocks."""


class ZeroByteError(DevcryptError):
    """Data for RSA encryption holds a zero byte: the device keeps each
    decrypted block only up to its first zero byte and would drop the rest."""


class BlockRefusedError(DevcryptError):
    """A raw RSA block is not below the modulus, so the key cannot encrypt it."""
