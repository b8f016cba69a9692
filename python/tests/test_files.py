# SPDX-License-Identifier: Apache-2.0
"""The encrypted base64 file format against aes_enBufToFile,
aes_enBufToFile_ByArgList and the devcrypt command."""

from __future__ import annotations

import io
import os

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from hypothesis import given, settings
from hypothesis import strategies as st

import devcrypt
from conftest import IV, KEY

# Around every chunk (384) and AES block (16) boundary, the writer's own
# piece of 2048 chunks, and the empty stream.
PIECE = 384 * 2048
LENGTHS = sorted({0, 1, 15, 16, 17, 31, 32, 33, 367, 368, 369, 383, 384, 385, 399, 400, 401,
                  767, 768, 769, 1151, 1152, 1153, 4000, PIECE - 1, PIECE, PIECE + 1, PIECE + 384, 2 * PIECE + 17})


def data_of(n: int) -> bytes:
    return bytes((i * 131 + 7) % 256 for i in range(n)) if n < 4096 else os.urandom(n)


def package_text(data: bytes, splits=()) -> bytes:
    out = io.BytesIO()
    with devcrypt.FileWriter(out, KEY, IV, closefd=False) as w:
        last = 0
        for s in [*splits, len(data)]:
            w.write(data[last:s])
            last = s
    return out.getvalue()


def cbc_raw(blocks: bytes) -> bytes:
    """AES-128-CBC of whole blocks without padding, for hand-made endings."""
    enc = Cipher(algorithms.AES(KEY), modes.CBC(IV)).encryptor()
    return enc.update(blocks) + enc.finalize()


@pytest.mark.parametrize("n", LENGTHS)
def test_writer_is_the_library_byte_for_byte(clib, tmp_path, n):
    data = data_of(n)
    ours = package_text(data, splits=[n // 3, n // 2])
    split = n // 2
    lib_path = tmp_path / "lib.b64"
    assert clib.write_file(str(lib_path), data[:split], data[split:], KEY, IV) == len(ours)
    assert lib_path.read_bytes() == ours
    nodes = [data[i : i + 200] for i in range(0, n, 200)] or [b""]
    list_path = tmp_path / "list.b64"
    assert clib.write_file_list(str(list_path), nodes, KEY, IV) == len(ours)
    assert list_path.read_bytes() == ours
    assert len(ours) == devcrypt.encrypted_size(n)
    assert devcrypt.read_file(io.BytesIO(ours), KEY, IV) == data


@settings(max_examples=60)
@given(data=st.binary(min_size=0, max_size=3000), cuts=st.lists(st.integers(0, 3000), max_size=6),
       read_size=st.integers(1, 1000))
def test_generated_streams_match_the_list_writer(clib, tmp_path, data, cuts, read_size):
    cuts = sorted(c for c in cuts if c <= len(data))
    ours = package_text(data, cuts)
    bounds = [0, *cuts, len(data)]
    nodes = [data[a:b] for a, b in zip(bounds, bounds[1:])]
    path = tmp_path / "gen.b64"
    clib.write_file_list(str(path), nodes, KEY, IV)
    assert path.read_bytes() == ours
    got = bytearray()
    buf = bytearray(read_size)
    with devcrypt.FileReader(str(path), KEY, IV) as r:
        while n := r.readinto(buf):
            got += buf[:n]
    assert got == data


@pytest.mark.parametrize("n", [0, 1, 16, 383, 384, 385, 769, 100_000])
def test_command_and_package_read_each_other(tool, tmp_path, n):
    data = data_of(n)
    src = tmp_path / "data.bin"
    src.write_bytes(data)
    keyargs = ["--key", KEY.hex(), "--iv", IV.hex()]
    by_tool = tmp_path / "tool.b64"
    tool.run(["encrypt", str(src), "-o", str(by_tool), *keyargs])
    assert devcrypt.read_file(str(by_tool), KEY, IV) == data
    by_us = tmp_path / "ours.b64"
    assert devcrypt.write_file(str(by_us), data, KEY, IV) == by_us.stat().st_size
    assert by_us.read_bytes() == by_tool.read_bytes()
    out = tmp_path / "back.bin"
    tool.run(["decrypt", str(by_us), "-o", str(out), *keyargs])
    assert out.read_bytes() == data


def _bad_padding(tail: bytes) -> bytes:
    import binascii
    return binascii.b2a_base64(cbc_raw(b"A" * 16 + tail), newline=False)


GOOD = package_text(b"x" * 100)
# Each a file the reader must refuse with "wrong key or damaged file", and
# whether the command refuses it too (it checks every padding byte as well).
DAMAGED = {
    "last character changed": GOOD[:-3] + (b"A" if GOOD[-3:-2] != b"A" else b"B") + GOOD[-2:],
    "one group short": GOOD[:-4],
    "one character short": GOOD[:-1],
    "a group too many": GOOD + b"AAAA",
    "not base64": GOOD[:10] + b"*" + GOOD[11:],
    "text after the pad": package_text(b"x" * 20) + b"QUJD",
    "one block of 15 bytes": b"QUJDREVGR0hJSktMTU5P",
    "a count of 0": _bad_padding(b"B" * 15 + b"\x00"),
    "a count above 16": _bad_padding(b"B" * 15 + b"\x11"),
    "an inner pad byte wrong": _bad_padding(b"B" * 13 + b"\x02\x03\x03"),
    "a full pad block with one byte wrong": _bad_padding(b"\x10" * 7 + b"\x0f" + b"\x10" * 8),
}


@pytest.mark.parametrize("name", sorted(DAMAGED))
def test_damage_is_refused(tool, tmp_path, name):
    text = DAMAGED[name]
    with pytest.raises(devcrypt.WrongKeyOrDamagedError, match="wrong key or damaged file"):
        devcrypt.read_file(io.BytesIO(text), KEY, IV)
    path = tmp_path / "bad.b64"
    path.write_bytes(text)
    proc = tool.run(["decrypt", str(path), "-o", str(tmp_path / "out"), "--key", KEY.hex(), "--iv", IV.hex()],
                    check=False)
    assert proc.returncode == 1
    assert not (tmp_path / "out").exists()


def test_a_wrong_key_is_refused_or_gives_no_silent_result():
    # With a wrong key CBC padding checks fail nearly always; across many
    # keys, every one that passes must be rare, and none may give the data.
    data = b"secret data " * 10
    text = package_text(data)
    refused = 0
    for i in range(64):
        wrong = bytes([i]) + KEY[1:] if i != KEY[0] else bytes(16)
        try:
            got = devcrypt.read_file(io.BytesIO(text), wrong, IV)
        except devcrypt.WrongKeyOrDamagedError:
            refused += 1
        else:
            assert got != data
    assert refused >= 60


def test_wrapped_text_reads_as_the_file():
    data = data_of(5000)
    text = package_text(data)
    wrapped = b"\n".join(text[i : i + 76] for i in range(0, len(text), 76)) + b"\r\n"
    assert devcrypt.read_file(io.BytesIO(wrapped), KEY, IV) == data


def test_reader_is_a_binary_file():
    lines = b"".join(b"line %d\n" % i for i in range(3000)) + b"no newline at the end"
    text = package_text(lines)
    with devcrypt.FileReader(io.BytesIO(text), KEY, IV) as r:
        assert isinstance(r, io.BufferedIOBase) and r.readable()
        assert r.read(5) == b"line "
        assert r.readline() == b"0\n"
        assert list(r)[-2:] == [b"line 2999\n", b"no newline at the end"]
        assert r.read() == b""
    assert r.closed
    with pytest.raises(ValueError):
        r.read(1)


@pytest.mark.parametrize("key,iv", [(KEY[:15], IV), (KEY, IV + b"\0"), (KEY + bytes(16), IV)])
def test_key_and_iv_sizes_are_checked(key, iv):
    with pytest.raises(devcrypt.SizeError):
        devcrypt.FileReader(io.BytesIO(b""), key, iv)
    with pytest.raises(devcrypt.SizeError):
        devcrypt.FileWriter(io.BytesIO(), key, iv)


def test_writer_left_by_an_exception_removes_its_file(tmp_path):
    path = tmp_path / "half.b64"
    with pytest.raises(RuntimeError):
        with devcrypt.FileWriter(str(path), KEY, IV) as w:
            w.write(b"x" * 5000)
            raise RuntimeError("stop")
    assert not path.exists()


def test_library_padding_check_is_laxer_than_the_reader(clib):
    # The library's remove_padding looks at the last byte only: it takes a
    # block ending 02 03 03 as 3 bytes of padding; the reader refuses it.
    assert clib.lib.remove_padding(b"B" * 13 + b"\x02\x03\x03", 16, 16) == 3
    with pytest.raises(devcrypt.WrongKeyOrDamagedError):
        devcrypt.read_file(io.BytesIO(DAMAGED["an inner pad byte wrong"]), KEY, IV)
