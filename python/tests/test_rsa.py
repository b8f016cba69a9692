# SPDX-License-Identifier: Apache-2.0
"""RSA over hex text and key texts against rsa_tmp_encrypt, rsa_tmp_decrypt,
rsa_export_key and the devcrypt command."""

from __future__ import annotations

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import devcrypt
from conftest import key_of

SIZES = [512, 1024, 2048, 4096]
MODES = [devcrypt.MODE_PKCS1, devcrypt.MODE_RAW]


def lengths_for(key: devcrypt.RsaKey, mode: int):
    k = key.size
    step = k - 11 if mode == devcrypt.MODE_PKCS1 else k
    return sorted({0, 1, step - 1, step, step + 1, 2 * step, 2 * step + 3})


def text_of(n: int) -> bytes:
    # No zero byte, and every byte below 0x80, so that each raw block (and
    # its first byte) stays below any modulus of its length.
    return bytes(1 + (i * 37) % 127 for i in range(n))


@pytest.mark.parametrize("bits", SIZES)
@pytest.mark.parametrize("mode", MODES)
def test_both_ways_with_the_library(clib, bits, mode):
    key = key_of(bits)
    mod, pub, pri = key.texts()
    for n in lengths_for(key, mode):
        data = text_of(n)
        ours = devcrypt.encrypt(data, key.public(), mode)
        step = key.size - 11 if mode else key.size
        assert len(ours) == 2 * key.size * -(-n // step)
        assert ours == ours.upper()
        assert clib.rsa_decrypt(ours, mod, pub, pri, mode, bits) == data
        theirs = clib.rsa_encrypt(data, mod, pub, mode, bits)
        assert theirs is not None
        assert devcrypt.decrypt(theirs, key, mode) == data
        assert devcrypt.decrypt(theirs.lower(), key, mode) == data
        if mode == devcrypt.MODE_RAW:
            assert ours == theirs


@settings(max_examples=40)
@given(data=st.binary(max_size=300).map(lambda b: b.replace(b"\0", b"\x01")),
       bits=st.sampled_from([512, 1024]), mode=st.sampled_from(MODES))
def test_generated_texts_decrypt_on_the_library(clib, data, bits, mode):
    key = key_of(bits)
    mod, pub, pri = key.texts()
    try:
        text = devcrypt.encrypt(data, key, mode)
    except devcrypt.BlockRefusedError:
        # A raw block not below the modulus: the library refuses it too.
        assert mode == devcrypt.MODE_RAW
        assert clib.rsa_encrypt(data, mod, pub, mode, bits) is None
        return
    assert clib.rsa_decrypt(text, mod, pub, pri, mode, bits) == data


def raw_blocks(key: devcrypt.RsaKey, blocks) -> str:
    """Raw ciphertext of hand-made K-byte plaintext blocks."""
    return "".join(key.raw_public(int.from_bytes(b.ljust(key.size, b"\0"), "big")).to_bytes(key.size, "big").hex()
                   for b in blocks)


# Plaintext blocks with zero bytes inside, which encrypt() refuses to make:
# decryption keeps each block up to its first zero byte, as the library does.
ZERO_CASES = {
    "zero inside": [b"AB\0CD"],
    "block starting with zero": [b"\0XYZ", b"tail"],
    "all zero": [b""],
    "zero in the middle block": [b"one", b"t\0wo", b"three"],
}


@pytest.mark.parametrize("name", sorted(ZERO_CASES))
def test_decryption_keeps_text_before_the_first_zero(clib, name):
    key = key_of(512)
    blocks = ZERO_CASES[name]
    text = raw_blocks(key, blocks)
    expected = b"".join(b.split(b"\0")[0] for b in blocks)
    assert devcrypt.decrypt(text, key, devcrypt.MODE_RAW) == expected
    assert clib.rsa_decrypt(text, *key.texts(), 0, 512) == expected


def test_errors_where_the_library_fails(clib):
    key = key_of(512)
    mod, pub, pri = key.texts()
    good = devcrypt.encrypt(b"hello", key)
    other = key_of(1024)
    cases = [
        # (what the package raises, the library's result for the same input)
        (devcrypt.SizeError, lambda: devcrypt.decrypt(good[:-2], key), clib.rsa_decrypt(good[:-2], mod, pub, pri, 1, 512)),
        (devcrypt.NotHexError, lambda: devcrypt.decrypt("G" + good[1:], key), None),
        (devcrypt.WrongKeyOrDamagedError, lambda: devcrypt.decrypt(good[:10] + ("0" if good[10] != "0" else "1") + good[11:], key),
         clib.rsa_decrypt(good[:10] + ("0" if good[10] != "0" else "1") + good[11:], mod, pub, pri, 1, 512)),
        (devcrypt.WrongKeyOrDamagedError, lambda: devcrypt.decrypt("F" * 128, key, devcrypt.MODE_RAW),
         clib.rsa_decrypt("F" * 128, mod, pub, pri, 0, 512)),
        (devcrypt.BlockRefusedError, lambda: devcrypt.encrypt(b"\xff" * 64, key, devcrypt.MODE_RAW),
         clib.rsa_encrypt(b"\xff" * 64, mod, pub, 0, 512)),
        (devcrypt.ZeroByteError, lambda: devcrypt.encrypt(b"a\0b", key), None),
        (devcrypt.NotAKeyError, lambda: devcrypt.decrypt(good, key.public()), None),
        (devcrypt.NotAKeyError, lambda: devcrypt.RsaKey.from_texts(mod, pub, other.pri[: len(pri)]), None),
        (devcrypt.SizeError, lambda: devcrypt.encrypt(b"x", key, 2), clib.rsa_encrypt(b"x", mod, pub, 2, 512)),
    ]
    for error, call, library in cases:
        with pytest.raises(error):
            call()
        assert library is None  # the library fails the same input (or it is not its to judge)


KEY_TEXT_CASES = [
    # (text given to rsa_initial_key, the canonical text)
    ("0", "00"),
    ("000000", "00"),
    ("1", "01"),
    ("F", "0F"),
    ("abc", "0ABC"),
    ("0001", "01"),
    ("10001", "010001"),
    ("00ff00", "FF00"),
]


@pytest.mark.parametrize("given_text,canonical", KEY_TEXT_CASES)
def test_small_key_texts_are_rsa_export_keys(clib, given_text, canonical):
    rc, (mod, pub, pri) = clib.export_key("C5", given_text, given_text)
    assert rc == 0
    assert pub == pri == canonical
    assert devcrypt.key_text(devcrypt.parse_key_text(given_text)) == canonical


@pytest.mark.parametrize("bits", SIZES)
def test_key_texts_are_rsa_export_keys(clib, bits):
    key = key_of(bits)
    # Handed over in lower case with leading zeros; the library's export and
    # the package's texts agree on the canonical form.
    rc, texts = clib.export_key("00" + key.mod.lower(), "0" + key.pub, "0000" + key.pri.lower())
    assert rc == 0
    assert texts == key.texts()
    assert len(key.mod) == bits // 4
    assert clib.export_key(key.mod, key.pub, "")[1] == (key.mod, key.pub, "")
    assert key.public().pri == ""


def test_cryptography_objects_both_ways():
    key = key_of(1024)
    obj = key.private_key()
    assert devcrypt.RsaKey.from_cryptography(obj) == key
    assert devcrypt.RsaKey.from_cryptography(obj.public_key()) == key.public()
    again = devcrypt.RsaKey.from_texts(*key.texts())
    assert again.private_key().private_numbers() == obj.private_numbers()


@pytest.mark.parametrize("bad", ["", "12 34", "0x12", "-5", "１２"])
def test_key_text_not_hex(bad):
    with pytest.raises(devcrypt.NotHexError):
        devcrypt.RsaKey.from_texts(bad or "", "010001")


@pytest.mark.parametrize("mode_name,mode", [("pkcs1", 1), ("raw", 0)])
def test_command_both_ways(tool, tmp_path, mode_name, mode):
    key = key_of(1024)
    keyfile = tmp_path / "k.txt"
    keyfile.write_text(f"mod = {key.mod}\npub = {key.pub}\npri = {key.pri}\n")
    # Not whole blocks: a short last raw block is completed with zero bytes
    # by both. ASCII text keeps every raw block below the modulus.
    data = (b"text for the device, " * 15)[:300]
    ours = devcrypt.encrypt(data, key, mode)
    got = tool.run(["rsa", "decrypt", "--mode", mode_name, "--key-file", str(keyfile)], ours.encode())
    assert got.stdout == data
    theirs = tool.run(["rsa", "encrypt", "--mode", mode_name, "--mod", key.mod, "--pub", key.pub], data).stdout
    assert devcrypt.decrypt(theirs.decode().strip(), key, mode) == data
    if mode == 0:
        assert theirs.decode().strip() == ours


def test_generated_512_bit_pairs_work_on_the_library(clib):
    for _ in range(3):
        key = devcrypt.generate(512)
        assert key.n.bit_length() == 512 and len(key.mod) == 128
        text = clib.rsa_encrypt(b"device", key.mod, key.pub, 1, 512)
        assert devcrypt.decrypt(text, key) == b"device"
        assert clib.rsa_decrypt(devcrypt.encrypt(b"server", key), *key.texts(), 1, 512) == b"server"
