# SPDX-License-Identifier: Apache-2.0
"""RSA keys as the device's key texts, and RSA over hex text in blocks.

A key text is a number in hexadecimal. The package reads either case and
writes the canonical form the device's store keeps: upper case, whole bytes
(an even number of digits), no leading zero byte, zero as ``00``.

Ciphertext text: the plaintext is cut into blocks of K - 11 bytes (mode 1,
PKCS #1 v1.5) or K bytes (mode 0, raw RSA, a short last block completed
with zero bytes), K being the modulus size in bytes; each block encrypts to
K bytes written as 2 K upper-case hex digits, the blocks run together. The
device keeps of each decrypted block only the bytes before its first zero
byte, and so does :func:`decrypt`.

The raw private operation is the package's own (``cryptography`` has no RSA
without padding): CRT with random blinding, in Python integers. It is not
constant-time; use mode 0 only where a peer requires it.
"""

from __future__ import annotations

import math
import secrets
from dataclasses import dataclass
from typing import Optional, Tuple, Union

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

from .errors import BlockRefusedError, NotAKeyError, NotHexError, SizeError, WrongKeyOrDamagedError, ZeroByteError

__all__ = [
    "MODE_RAW",
    "MODE_PKCS1",
    "RsaKey",
    "key_text",
    "parse_key_text",
    "encrypt",
    "decrypt",
    "generate",
]

#: Raw RSA without padding (the device's mode 0).
MODE_RAW = 0
#: PKCS #1 v1.5 encryption padding (the device's mode 1).
MODE_PKCS1 = 1

_HEX = frozenset("0123456789abcdefABCDEF")


def key_text(value: int) -> str:
    """The canonical key text of a number: upper-case hex, whole bytes, no
    leading zero byte (``00`` for zero)."""
    if value < 0:
        raise NotAKeyError("a key number cannot be negative")
    digits = f"{value:X}"
    return digits if len(digits) % 2 == 0 else "0" + digits


def parse_key_text(text: str, what: str = "key text") -> int:
    """The number of a key text (hex digits of either case, at least one)."""
    if not text or not _HEX.issuperset(text):
        raise NotHexError(f"{what} is not hexadecimal: {text[:16]!r}")
    return int(text, 16)


@dataclass(frozen=True)
class RsaKey:
    """An RSA key as the device holds it: modulus N, public exponent E and,
    for a private key, private exponent D.

    Build one with :meth:`from_texts` or :meth:`from_cryptography`. The
    numbers are checked to form a key (``E`` and ``D`` below ``N``, and for a
    private key ``D`` the inverse of ``E``): a key that is not a key raises
    :class:`NotAKeyError`.
    """

    n: int
    e: int
    d: Optional[int] = None

    def __post_init__(self) -> None:
        if self.n < 3 or self.n % 2 == 0:
            raise NotAKeyError("the modulus must be an odd number above 2")
        if not 1 < self.e < self.n:
            raise NotAKeyError("the public exponent must be between 1 and the modulus")
        if self.d is not None and not 0 < self.d < self.n:
            raise NotAKeyError("the private exponent must be between 0 and the modulus")

    # -- sizes and texts -----------------------------------------------------
    @property
    def bits(self) -> int:
        """The ``bits`` argument of the device's functions: 8 × K."""
        return 8 * self.size

    @property
    def size(self) -> int:
        """K: the modulus size in bytes."""
        return (self.n.bit_length() + 7) // 8

    @property
    def has_private(self) -> bool:
        return self.d is not None

    @property
    def mod(self) -> str:
        """The modulus text (store entry 421)."""
        return key_text(self.n)

    @property
    def pub(self) -> str:
        """The public exponent text (store entry 419)."""
        return key_text(self.e)

    @property
    def pri(self) -> str:
        """The private exponent text (store entry 420), ``""`` for a public key."""
        return "" if self.d is None else key_text(self.d)

    def texts(self) -> Tuple[str, str, str]:
        """(modulus, public exponent, private exponent) texts."""
        return self.mod, self.pub, self.pri

    def public(self) -> "RsaKey":
        """The public half."""
        return RsaKey(self.n, self.e)

    @classmethod
    def from_texts(cls, mod: str, pub: str = "010001", pri: str = "") -> "RsaKey":
        """A key from the device's key texts; an empty ``pri`` is a public key.

        A private exponent is checked against the modulus and public
        exponent (its CRT values are computed here, once).
        """
        n = parse_key_text(mod, "modulus")
        e = parse_key_text(pub, "public exponent")
        d = parse_key_text(pri, "private exponent") if pri else None
        key = cls(n, e, d)
        if d is not None:
            key._crt()
        return key

    @classmethod
    def from_cryptography(cls, key: Union[rsa.RSAPrivateKey, rsa.RSAPublicKey]) -> "RsaKey":
        """A key from a ``cryptography`` key object (private or public)."""
        if isinstance(key, rsa.RSAPrivateKey):
            nums = key.private_numbers()
            return cls(nums.public_numbers.n, nums.public_numbers.e, nums.d)
        if isinstance(key, rsa.RSAPublicKey):
            pub = key.public_numbers()
            return cls(pub.n, pub.e)
        raise NotAKeyError(f"not an RSA key object: {type(key).__name__}")

    # -- cryptography objects ----------------------------------------------
    def _crt(self) -> "rsa.RSAPrivateNumbers":
        cached = _CRT_CACHE.get((self.n, self.e, self.d))
        if cached is not None:
            return cached
        if self.d is None:
            raise NotAKeyError("a private key is needed: the key has no private exponent")
        try:
            p, q = rsa.rsa_recover_prime_factors(self.n, self.e, self.d)
        except (ValueError, ZeroDivisionError):
            raise NotAKeyError("the private exponent does not belong to the modulus and public exponent") from None
        if p * q != self.n:
            raise NotAKeyError("the private exponent does not belong to the modulus and public exponent")
        if p < q:
            p, q = q, p
        nums = rsa.RSAPrivateNumbers(
            p=p,
            q=q,
            d=self.d,
            dmp1=rsa.rsa_crt_dmp1(self.d, p),
            dmq1=rsa.rsa_crt_dmq1(self.d, q),
            iqmp=rsa.rsa_crt_iqmp(p, q),
            public_numbers=rsa.RSAPublicNumbers(self.e, self.n),
        )
        if len(_CRT_CACHE) > 64:
            _CRT_CACHE.clear()
        _CRT_CACHE[(self.n, self.e, self.d)] = nums
        return nums

    def private_key(self) -> rsa.RSAPrivateKey:
        """The ``cryptography`` private key (its primes recovered from N, E, D)."""
        try:
            return self._crt().private_key()
        except ValueError as err:
            raise NotAKeyError(f"cryptography refuses the key: {err}") from None

    def public_key(self) -> rsa.RSAPublicKey:
        """The ``cryptography`` public key."""
        try:
            return rsa.RSAPublicNumbers(self.e, self.n).public_key()
        except ValueError as err:
            raise NotAKeyError(f"cryptography refuses the key: {err}") from None

    # -- raw operations ------------------------------------------------------
    def raw_public(self, block: int) -> int:
        if not 0 <= block < self.n:
            raise BlockRefusedError("the block is not below the modulus")
        return pow(block, self.e, self.n)

    def raw_private(self, block: int) -> int:
        """block^D mod N through the CRT values, blinded by a random r.

        Not constant-time: Python's integers are not.
        """
        nums = self._crt()
        if not 0 <= block < self.n:
            raise WrongKeyOrDamagedError("a ciphertext block is not below the modulus")
        while True:
            r = secrets.randbelow(self.n - 2) + 2
            if math.gcd(r, self.n) == 1:
                break
        blinded = block * pow(r, self.e, self.n) % self.n
        m1 = pow(blinded, nums.dmp1, nums.p)
        m2 = pow(blinded, nums.dmq1, nums.q)
        h = nums.iqmp * (m1 - m2) % nums.p
        m = (m2 + h * nums.q) * pow(r, -1, self.n) % self.n
        if pow(m, self.e, self.n) != block:
            raise NotAKeyError("the private operation gave a wrong result: the key is not a pair")
        return m


_CRT_CACHE: "dict[tuple[int, int, Optional[int]], rsa.RSAPrivateNumbers]" = {}


def _as_key(key: "RsaKey | rsa.RSAPrivateKey | rsa.RSAPublicKey") -> RsaKey:
    return key if isinstance(key, RsaKey) else RsaKey.from_cryptography(key)


def _check_mode(mode: int) -> None:
    if mode not in (MODE_RAW, MODE_PKCS1):
        raise SizeError(f"mode must be {MODE_RAW} (raw) or {MODE_PKCS1} (PKCS #1 v1.5), not {mode!r}")


def encrypt(data: bytes, key: "RsaKey | rsa.RSAPublicKey | rsa.RSAPrivateKey", mode: int = MODE_PKCS1) -> str:
    """Encrypts ``data`` block by block into the device's ciphertext text.

    Data holding a zero byte raises :class:`ZeroByteError`: the device
    would give back each block only up to that byte. The empty input gives
    the empty text.
    """
    k = _as_key(key)
    _check_mode(mode)
    data = bytes(data)
    if b"\0" in data:
        raise ZeroByteError("the data holds a zero byte; carry binary data as text (base64 or hex) first")
    K = k.size
    step = K - 11 if mode == MODE_PKCS1 else K
    if step <= 0:
        raise SizeError(f"a {k.n.bit_length()}-bit modulus has no room for a PKCS #1 v1.5 block")
    out = []
    if mode == MODE_PKCS1:
        public = k.public_key()
        for i in range(0, len(data), step):
            out.append(public.encrypt(data[i : i + step], padding.PKCS1v15()).hex().upper())
    else:
        for i in range(0, len(data), step):
            block = data[i : i + step].ljust(K, b"\0")
            out.append(k.raw_public(int.from_bytes(block, "big")).to_bytes(K, "big").hex().upper())
    return "".join(out)


def decrypt(text: "str | bytes", key: "RsaKey | rsa.RSAPrivateKey", mode: int = MODE_PKCS1) -> bytes:
    """Decrypts the device's ciphertext text (either case) with a private key.

    Gives what the device's decryption gives: each block's bytes up to its
    first zero byte, run together. A text that is not hex raises
    :class:`NotHexError`, one that is not whole blocks :class:`SizeError`,
    a block that does not decrypt :class:`WrongKeyOrDamagedError`.
    """
    k = _as_key(key)
    _check_mode(mode)
    if not k.has_private:
        raise NotAKeyError("decryption needs the private exponent")
    if isinstance(text, (bytes, bytearray)):
        try:
            text = bytes(text).decode("ascii")
        except UnicodeDecodeError:
            raise NotHexError("the ciphertext is not hexadecimal") from None
    if text and not _HEX.issuperset(text):
        raise NotHexError("the ciphertext is not hexadecimal")
    K = k.size
    if len(text) % (2 * K):
        raise SizeError(f"the ciphertext is not whole blocks of {2 * K} digits")
    out = []
    private = k.private_key() if mode == MODE_PKCS1 else None
    for i in range(0, len(text), 2 * K):
        block = bytes.fromhex(text[i : i + 2 * K])
        if private is not None:
            try:
                plain = private.decrypt(block, padding.PKCS1v15())
            except ValueError:
                raise WrongKeyOrDamagedError("a ciphertext block does not decrypt: wrong key or damaged text") from None
        else:
            plain = k.raw_private(int.from_bytes(block, "big")).to_bytes(K, "big")
        zero = plain.find(b"\0")
        out.append(plain if zero < 0 else plain[:zero])
    return b"".join(out)


def _is_probable_prime(n: int, rounds: int = 64) -> bool:
    if n < 2:
        return False
    for p in _SMALL_PRIMES:
        if n % p == 0:
            return n == p
    d, s = n - 1, 0
    while d % 2 == 0:
        d //= 2
        s += 1
    for _ in range(rounds):
        a = secrets.randbelow(n - 3) + 2
        x = pow(a, d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


_SMALL_PRIMES = [p for p in range(3, 2000, 2) if all(p % q for q in range(3, int(p**0.5) + 1, 2))]


def _own_prime(bits: int, e: int) -> int:
    while True:
        # The top two bits set, so that two such primes make a modulus of
        # exactly 2 × bits bits; odd.
        c = secrets.randbits(bits) | (3 << (bits - 2)) | 1
        if math.gcd(c - 1, e) == 1 and _is_probable_prime(c):
            return c


def generate(bits: int = 2048, e: int = 65537) -> RsaKey:
    """A new key pair of a modulus of exactly ``bits`` bits.

    From 1024 bits up ``cryptography`` generates the pair. Below that (the
    device's managed pairs are 512 bits, which current ``cryptography``
    releases refuse to generate) the package draws the two primes itself:
    random odd numbers of half the size each from :mod:`secrets` with their top two
    bits set, kept after trial division and 64 Miller-Rabin rounds, D the
    inverse of E modulo lcm(P - 1, Q - 1); ``cryptography`` then checks the
    pair when it builds its key object.
    """
    if bits < 128 or bits % 8 or bits > 16384:
        raise SizeError(f"key size must be a multiple of 8 from 128 to 16384 bits, not {bits}")
    if bits >= 1024:
        return RsaKey.from_cryptography(rsa.generate_private_key(public_exponent=e, key_size=bits))
    while True:
        p, q = _own_prime(bits // 2, e), _own_prime(bits - bits // 2, e)
        if p != q and (p * q).bit_length() == bits:
            break
    lam = (p - 1) * (q - 1) // math.gcd(p - 1, q - 1)
    key = RsaKey(p * q, e, pow(e, -1, lam))
    key.private_key()  # cryptography's own check of the pair
    return key


def sha256_digest(data: bytes) -> bytes:
    """SHA-256 of ``data`` through ``cryptography``."""
    h = hashes.Hash(hashes.SHA256())
    h.update(data)
    return h.finalize()
