# SPDX-License-Identifier: Apache-2.0
"""Signatures against rsa_verify, GCM against the library and the command,
and provisioning texts against the store import and rsa_export_key."""

from __future__ import annotations

import hashlib
import io
import os

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, utils
from hypothesis import given, settings
from hypothesis import strategies as st

import devcrypt
from conftest import key_of, put_store
from devcrypt import gcm
from devcrypt.provision import DEVELOPMENT_FALLBACK_MOD, DEVELOPMENT_FALLBACK_PRI

# -- signatures ----------------------------------------------------------------


def _sha1_signature(key: devcrypt.RsaKey, data: bytes) -> bytes:
    return key.private_key().sign(data, padding.PKCS1v15(), hashes.SHA1()).rjust(key.size, b"\0")


def _flip(b: bytes, i: int) -> bytes:
    return b[:i] + bytes([b[i] ^ 1]) + b[i + 1 :]


def test_signatures_pass_rsa_verify_and_bad_ones_fail_both(clib, store):
    key = key_of(512)
    other = key_of(1024)
    put_store(store, devcrypt.StoreTexts.of(key).entries())
    data = b"firmware image " * 1000
    digest = hashlib.sha256(data).digest()
    good = devcrypt.sign(key, data)
    assert len(good) == 64
    assert devcrypt.sign(key, io.BytesIO(data)) == good  # PKCS #1 v1.5 is deterministic
    assert devcrypt.sign_digest(key, digest) == good
    cases = {
        # name: (digest, signature, verdict)
        "good": (digest, good, True),
        "signature changed": (digest, _flip(good, 40), False),
        "digest changed": (_flip(digest, 0), good, False),
        "another key's": (digest, devcrypt.sign_digest(devcrypt.RsaKey(*_another_512()), digest), False),
        "SHA-1 DigestInfo": (hashlib.sha1(data).digest() + bytes(12), _sha1_signature(key, data), False),
        "zero signature": (digest, bytes(64), False),
        "signature plus the modulus": (digest, (int.from_bytes(good, "big") + key.n).to_bytes(65, "big")[1:], False),
    }
    for name, (dg, sig, verdict) in cases.items():
        assert (clib.rsa_verify(dg, sig) == 1) is verdict, name
        assert devcrypt.verify_digest(key, dg, sig) is verdict, name
        assert devcrypt.verify_digest(key.public_key(), dg, sig) is verdict, name
    assert devcrypt.verify(key, data, good)
    assert not devcrypt.verify(key, data + b"x", good)
    assert not devcrypt.verify_digest(other, digest, good)  # wrong length for that key


_ANOTHER = []


def _another_512():
    if not _ANOTHER:
        k = devcrypt.generate(512)
        _ANOTHER.append((k.n, k.e, k.d))
    return _ANOTHER[0]


def test_signature_errors():
    key = key_of(512)
    with pytest.raises(devcrypt.SizeError):
        devcrypt.sign_digest(key, b"short")
    with pytest.raises(devcrypt.NotAKeyError):
        devcrypt.sign(key.public(), b"data")


def test_command_checks_package_signatures(tool, tmp_path):
    key = key_of(512)
    keyfile = tmp_path / "k.txt"
    keyfile.write_text(devcrypt.StoreTexts.of(key).key_file())
    data = tmp_path / "data.bin"
    data.write_bytes(os.urandom(5000))
    sig = devcrypt.sign(key, data.open("rb"))
    assert tool.run(["rsa", "verify", "--file", str(data), "--sig", sig.hex(), "--key-file", str(keyfile)]).returncode == 0
    bad = tool.run(["rsa", "verify", "--file", str(data), "--sig", _flip(sig, 3).hex(), "--key-file", str(keyfile)],
                   check=False)
    assert bad.returncode == 1
    theirs = tool.run(["rsa", "sign", "--file", str(data), "--key-file", str(keyfile)]).stdout.decode().strip()
    assert bytes.fromhex(theirs) == sig


# -- GCM -------------------------------------------------------------------------

GKEY = bytes(range(16))


@settings(max_examples=50)
@given(data=st.binary(max_size=600), aad=st.binary(max_size=40), iv_len=st.sampled_from([8, 12, 16, 60, 128]),
       tag_len=st.integers(4, 16))
def test_gcm_both_ways_with_the_library(clib, data, aad, iv_len, tag_len):
    iv = bytes(range(iv_len))
    rc, theirs, their_tag = clib.gcm_encrypt(GKEY, iv, data, aad, tag_len)
    assert rc == 0
    ours, tag = gcm.encrypt(GKEY, iv, data, aad, tag_len)
    assert (ours, tag) == (theirs, their_tag)
    assert gcm.decrypt(GKEY, iv, theirs, their_tag, aad) == data
    rc, plain = clib.gcm_decrypt(GKEY, iv, ours, aad, tag)
    assert rc == 0 and plain == data


TAMPER = {
    "ciphertext": lambda c, t, a: (_flip(c, 0), t, a),
    "tag": lambda c, t, a: (c, _flip(t, len(t) - 1), a),
    "aad": lambda c, t, a: (c, t, a + b"!"),
    "another message's tag": lambda c, t, a: (c, gcm.encrypt(GKEY, bytes(12), b"another message", a)[1], a),
    "a tag of another IV": lambda c, t, a: (c, gcm.encrypt(GKEY, bytes(11) + b"\1", b"message to the device", a)[1], a),
}


@pytest.mark.parametrize("name", sorted(TAMPER))
def test_gcm_tampering_is_rejected_by_both(clib, name):
    iv = bytes(12)
    c, t = gcm.encrypt(GKEY, iv, b"message to the device", b"header")
    c, t, a = TAMPER[name](c, t, b"header")
    with pytest.raises(devcrypt.WrongKeyOrDamagedError):
        gcm.decrypt(GKEY, iv, c, t, a)
    assert clib.gcm_decrypt(GKEY, iv, c, a, t)[0] != 0


@pytest.mark.parametrize("key,iv,tag_len", [
    (GKEY[:15], bytes(12), 16),      # the device takes 16-byte keys only
    (GKEY + bytes(16), bytes(12), 16),
    (GKEY, bytes(12), 3),            # tags of 4 to 16 bytes
    (GKEY, bytes(12), 17),
    (GKEY, b"", 16),                 # the device refuses an empty IV
    (GKEY, bytes(7), 16),            # the device takes these IVs, cryptography 38 does not
    (GKEY, bytes(129), 16),
])
def test_gcm_sizes(clib, key, iv, tag_len):
    with pytest.raises(devcrypt.SizeError):
        gcm.encrypt(key, iv, b"x", b"", tag_len)
    rc = clib.gcm_encrypt(key, iv, b"x", b"", tag_len)[0]
    device_takes = len(key) == 16 and 4 <= tag_len <= 16 and len(iv) > 0
    assert (rc == 0) is device_takes


def test_gcm_short_forms(clib):
    iv = bytes(range(12))
    c, t = gcm.encrypt_short(GKEY, iv, b"short form")
    assert len(t) == 16 and clib.gcm_decrypt(GKEY, iv, c, b"", t) == (0, b"short form")
    assert gcm.decrypt_short(GKEY, iv, c, t) == b"short form"
    with pytest.raises(devcrypt.SizeError):
        gcm.encrypt_short(GKEY, bytes(16), b"x")
    with pytest.raises(devcrypt.SizeError):
        gcm.decrypt_short(GKEY, iv, c, t[:12])


@pytest.mark.parametrize("tag_len,tag_file", [(16, False), (4, False), (12, True)])
def test_gcm_files_with_the_command(tool, tmp_path, tag_len, tag_file):
    iv = bytes(range(12))
    data = os.urandom(3 << 20 | 5)
    src = tmp_path / "plain"
    src.write_bytes(data)
    args = ["--key", GKEY.hex(), "--iv", iv.hex(), "--aad", "0102", "--tag-len", str(tag_len)]
    tagpath = tmp_path / "tag.txt"
    ours = tmp_path / "ours.gcm"
    gcm.encrypt_file(str(src), str(ours), GKEY, iv, b"\x01\x02", tag_len, str(tagpath) if tag_file else None)
    theirs = tmp_path / "theirs.gcm"
    their_tag = tmp_path / "their-tag.txt"
    tool.run(["gcm", "encrypt", str(src), "-o", str(theirs), *args] + (["--tag-file", str(their_tag)] if tag_file else []))
    assert ours.read_bytes() == theirs.read_bytes()
    if tag_file:
        assert tagpath.read_text() == their_tag.read_text()
    back = tmp_path / "back"
    tool.run(["gcm", "decrypt", str(ours), "-o", str(back), *args] + (["--tag-file", str(tagpath)] if tag_file else []))
    assert back.read_bytes() == data
    mine = tmp_path / "mine"
    gcm.decrypt_file(str(theirs), str(mine), GKEY, iv, b"\x01\x02", tag_len, tag_file=str(their_tag) if tag_file else None)
    assert mine.read_bytes() == data
    # Damaged: neither gives a plaintext file.
    broken = bytearray(theirs.read_bytes())
    broken[len(broken) // 2] ^= 0x80
    theirs.write_bytes(broken)
    with pytest.raises(devcrypt.WrongKeyOrDamagedError):
        gcm.decrypt_file(str(theirs), str(tmp_path / "none"), GKEY, iv, b"\x01\x02", tag_len,
                         tag_file=str(their_tag) if tag_file else None)
    assert not (tmp_path / "none").exists()
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".gcm-")) == []
    proc = tool.run(["gcm", "decrypt", str(theirs), "-o", str(tmp_path / "none"), *args]
                    + (["--tag-file", str(their_tag)] if tag_file else []), check=False)
    assert proc.returncode == 1 and not (tmp_path / "none").exists()


# -- provisioning ------------------------------------------------------------------


def _store_files(store: str):
    return {n: open(os.path.join(store, str(n))).read() for n in (419, 420, 421)}


@pytest.mark.parametrize("public", [False, True])
def test_store_import_reads_the_texts(tool, tmp_path, store, clib, public):
    texts = devcrypt.new_device_pair()
    if public:
        texts = devcrypt.public_only(texts.key())
    keyfile = tmp_path / "k.txt"
    keyfile.write_text(texts.key_file())
    tool.run(["store", "import", "--key-file", str(keyfile)] + (["--public-only"] if public else []))
    assert _store_files(store) == texts.entries()
    shown = tool.run(["store", "show", "--reveal"]).stdout.decode()
    assert f"mod = {texts.mod}" in shown and f"pub = {texts.pub}" in shown
    assert clib.export_key(texts.mod, texts.pub, texts.pri)[1] == (texts.mod, texts.pub, texts.pri)


def test_provisioned_pair_works_on_the_device(clib, store, tmp_path):
    texts = devcrypt.new_device_pair()
    texts.write_standin_store(store)
    assert _store_files(store) == texts.entries()
    for n in (419, 420, 421):
        assert os.stat(os.path.join(store, str(n))).st_mode & 0o777 == 0o600
    key = texts.key()
    digest = hashlib.sha256(b"update").digest()
    assert clib.rsa_verify(digest, devcrypt.sign_digest(key, digest)) == 1
    # The store was used as it is, not replaced by a new pair.
    assert _store_files(store) == texts.entries()


def test_fallback_check(clib):
    # The package's development values are the library's build values.
    assert clib.text("l_mod") == DEVELOPMENT_FALLBACK_MOD
    assert clib.text("l_pri") == DEVELOPMENT_FALLBACK_PRI
    fallback = devcrypt.RsaKey.from_texts(DEVELOPMENT_FALLBACK_MOD, "010001", DEVELOPMENT_FALLBACK_PRI)
    cases = [
        (fallback, DEVELOPMENT_FALLBACK_MOD, True),
        (devcrypt.StoreTexts.of(fallback.public()), DEVELOPMENT_FALLBACK_MOD, True),
        (DEVELOPMENT_FALLBACK_MOD.lower(), DEVELOPMENT_FALLBACK_MOD, True),
        (key_of(512), DEVELOPMENT_FALLBACK_MOD, False),
        (fallback, key_of(512).mod, False),  # another build's fallback
        (key_of(512), key_of(512).mod, True),
        ("", DEVELOPMENT_FALLBACK_MOD, False),
    ]
    for key, build_mod, verdict in cases:
        assert devcrypt.is_fallback(key, build_mod) is verdict
    with pytest.raises(devcrypt.NotHexError):
        devcrypt.is_fallback("not hex")
