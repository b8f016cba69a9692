#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0

"""Writes the seed corpora of the fuzz harnesses, one directory per harness.

Seeds come from published vectors (RFC 4648 base64, the AES-CBC, GCM and
base64 .data files of the mbed TLS source tree) and from ciphertexts made here
under the build's fallback RSA pair, each framed as its harness reads input.
"""
import argparse
import hashlib
import os
import struct
import sys

from cryptography.hazmat.primitives import padding as sympad
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import padding as rsapad
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def vector_calls(path, function):
    """The argument lists of every call of `function` in a .data file."""
    calls = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.startswith(function + ":"):
                continue
            fields, cur, quoted, i = [], "", False, 0
            while i < len(line):
                c = line[i]
                if c == "\\" and i + 1 < len(line):
                    cur += line[i + 1]
                    i += 2
                    continue
                if c == '"':
                    quoted = not quoted
                elif c == ":" and not quoted:
                    fields.append(cur)
                    cur = ""
                else:
                    cur += c
                i += 1
            fields.append(cur)
            calls.append(fields[1:])
    return calls


class Corpus:
    def __init__(self, root, name):
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.count = 0

    def add(self, data):
        digest = hashlib.sha1(data).hexdigest()
        with open(os.path.join(self.dir, digest), "wb") as f:
            f.write(data)
        self.count += 1


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def cbc_encrypt(key, iv, data, pad=True):
    if pad:
        p = sympad.PKCS7(128).padder()
        data = p.update(data) + p.finalize()
    e = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return e.update(data) + e.finalize()


def det_bytes(n, seed):
    out = b""
    counter = 0
    while len(out) < n:
        out += hashlib.sha256(b"%d:%d" % (seed, counter)).digest()
        counter += 1
    return out[:n]


RFC4648 = [b"", b"f", b"fo", b"foo", b"foob", b"fooba", b"foobar"]


def b64_decode_seeds(c, suites):
    import base64
    texts = [base64.b64encode(v) for v in RFC4648]
    for args in vector_calls(os.path.join(suites, "test_suite_base64.data"), "mbedtls_base64_decode"):
        texts.append(args[0].encode("latin-1"))
    texts += [b"  Zm9v\r\n", b"Zm9v\nYmFy", b"Zg==Zm9v", b"Z=9v", b"Zm=v", b"\x80\x81==", b"Zm9vYmE"]
    # Texts of one or more runs of eight groups, ending in each way.
    texts += [base64.b64encode(det_bytes(n, n)) for n in (24, 25, 26, 48, 49, 50)]
    for t in texts:
        for how in (0, 1, 2):
            c.add(u16(1024) + bytes([how]) + u16(len(t) // 2) + t)
    c.add(u16(5) + b"\x01" + u16(0) + b"Zm9vYmFy")  # output one byte too small


def hex_seeds(c, mod):
    for t in [b"005AFF", b"4f2", b"", b"G1", b"1G", b" 7", b"-1", b"12", b"007", b"-5", b"1a",
              mod.encode(), mod.lower().encode()]:
        for v in (0, 9, 10, 15, 16, 0xFFFFFFFF):
            c.add(struct.pack("<I", v) + t)


def cbc_seeds(c, suites):
    # The harness reads its block size as the byte minus 128.
    BLOCK16 = bytes([128 + 16])
    for name, fn in (("test_suite_aes.cbc.data", "aes_encrypt_cbc"),
                     ("test_suite_aes.cbc.data", "aes_decrypt_cbc")):
        for args in vector_calls(os.path.join(suites, name), fn)[:40]:
            key, iv = bytes.fromhex(args[0]), bytes.fromhex(args[1])
            if len(key) != 16:
                continue
            blob = bytes.fromhex(args[3] if fn == "aes_encrypt_cbc" else args[2])
            c.add(key.ljust(32, b"\0") + iv.ljust(32, b"\0") + BLOCK16 + blob)
    key, iv = det_bytes(16, 1), det_bytes(16, 2)
    for n in (0, 1, 15, 16, 17, 127, 128, 129, 255, 256, 300):
        c.add(key + det_bytes(16, 3) + iv + det_bytes(16, 4) + BLOCK16 +
              cbc_encrypt(key, iv, det_bytes(n, n)))
    c.add(key + bytes(16) + iv + bytes(16) + BLOCK16 + det_bytes(20, 5))  # not whole blocks
    for last in (0, 1, 16, 17, 0x80, 0xFF):
        c.add(bytes(64) + BLOCK16 + bytes(31) + bytes([last]))
    c.add(bytes(64) + bytes([128 + 4]) + b"\x04\x04\x04")


def rsa_seeds(c, mod, pri):
    n, d, e = int(mod, 16), int(pri, 16), 65537
    pub = rsa.RSAPublicNumbers(e, n).public_key()
    msgs = [b"hello", det_bytes(53, 1).replace(b"\0", b"x"), b"A" * 100]
    for cap in (65, 64, 1000):
        for m in msgs:
            text = b""
            for off in range(0, len(m), 53):
                text += pub.encrypt(m[off:off + 53], rsapad.PKCS1v15()).hex().upper().encode()
            c.add(b"\x01" + u16(cap) + b"\x00\x00" + text)
            c.add(b"\x01" + u16(cap) + b"\x01\x00" + text.lower())
            c.add(b"\x01" + u16(cap) + b"\x00\x00" + text[:-7])  # short last block
    for m in (det_bytes(64, 7), b"\0" + det_bytes(63, 8)):
        v = int.from_bytes(m, "big") % n
        text = pow(v, e, n).to_bytes(64, "big").hex().upper().encode()
        c.add(b"\x00" + u16(65) + b"\x00\x00" + text)
        c.add(b"\x00" + u16(65) + b"\x00\x00" + (n + 5).to_bytes(64, "big").hex().encode())
    c.add(b"\x02" + u16(65) + b"\x00\x00" + b"00" * 64)
    c.add(b"\xff" + u16(65) + b"\x00\x00" + b"00" * 64)
    for m in (b"", b"x", det_bytes(53, 9), det_bytes(54, 10), det_bytes(128, 11)):
        c.add(b"\x01" + u16(0) + b"\x00\x01" + m)
        c.add(b"\x00" + u16(0) + b"\x00\x01" + m)
    c.add(b"\x00" + u16(0) + b"\x00\x01" + b"\x01" + det_bytes(63, 12))
    # Key size arguments other than 512 (the flags byte's bits 1 to 3).
    text = pub.encrypt(b"size", rsapad.PKCS1v15()).hex().upper().encode()
    for size in range(1, 8):
        for mode in (b"\x00", b"\x01"):
            c.add(mode + u16(200) + bytes([size << 1]) + b"\x00" + text)


def gcm_seeds(c, suites):
    for args in vector_calls(os.path.join(suites, "test_suite_gcm.aes128_de.data"),
                             "gcm_decrypt_and_verify")[:60]:
        key, src, iv, add = (bytes.fromhex(a) for a in args[1:5])
        tag = bytes.fromhex(args[6])
        if len(key) != 16 or len(iv) > 63 or len(add) > 255 or len(tag) > 23:
            continue
        c.add(bytes([0x00, len(iv), len(add), len(tag)]) + key + iv + add + tag + src)
    key = det_bytes(16, 20)
    c.add(bytes([0x0F, 12, 0, 16]) + key + bytes(12) + bytes(16) + b"x")  # key length 1
    c.add(bytes([0x30, 12, 0, 16]) + key + bytes(12) + bytes(16) + b"x")  # no tag
    c.add(bytes([0x00, 0, 0, 16]) + key + bytes(16) + b"abc")            # no IV
    c.add(bytes([0x00, 12, 3, 2]) + key + bytes(12) + b"aad" + b"tt")     # short tag


def b64_roundtrip_seeds(c):
    for v in RFC4648:
        c.add(b"\x00" + v)
    for n in (1, 2, 3, 4, 47, 48, 49, 384, 400):
        c.add(bytes([n & 0xFF]) + det_bytes(n, n))


def writer_seeds(c):
    key, iv = det_bytes(32, 30), det_bytes(32, 31)
    layouts = [
        (0, [], 0), (1, [], 0), (384, [], 0), (385, [], 100), (768, [384, 384], 384),
        (484, [384, 0, 100], 384), (400, [100, 300], 100), (384, [200, 184, 0], 200),
        (700, [200, 500], 200), (710, [200, 500, 10], 710), (1200, [0, 1, 383, 800], 1),
    ]
    for n, nodes, split in layouts:
        c.add(key + iv + bytes([len(nodes)]) + b"".join(u16(x) for x in nodes) + u16(split) +
              det_bytes(n, n))


def key_file_seeds(c, mod, pri):
    n, d, e = int(mod, 16), int(pri, 16), 65537
    p, q = rsa.rsa_recover_prime_factors(n, e, d)
    key = rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), rsa.rsa_crt_iqmp(p, q),
                                rsa.RSAPublicNumbers(e, n)).private_key()
    enc, pub = serialization.Encoding, serialization.PublicFormat
    priv, none = serialization.PrivateFormat, serialization.NoEncryption()
    forms = [
        key.private_bytes(enc.PEM, priv.PKCS8, none),
        key.private_bytes(enc.PEM, priv.TraditionalOpenSSL, none),
        key.private_bytes(enc.DER, priv.PKCS8, none),
        key.private_bytes(enc.DER, priv.TraditionalOpenSSL, none),
        key.public_key().public_bytes(enc.PEM, pub.SubjectPublicKeyInfo),
        key.public_key().public_bytes(enc.DER, pub.SubjectPublicKeyInfo),
        key.public_key().public_bytes(enc.PEM, pub.PKCS1),
        key.public_key().public_bytes(enc.DER, pub.PKCS1),
    ]
    for form in forms:
        c.add(b"\x00" + form)
    c.add(b"\x00Bag Attributes\n    localKeyID: 01\n" + forms[0])
    c.add(b"\x00" + forms[0].replace(b"\n", b"\r\n"))
    text = ("# a key\nmod = %s\npub = 010001\npri = %s\n" % (mod, pri)).encode()
    c.add(b"\x00" + text)
    c.add(b"\x00mod = %s\n" % mod.encode())
    c.add(b"\x00mod = 00C1\nmod = 00C1\n")
    c.add(b"\x01key = 2B7E151628AED2A6ABF7158809CF4F3C\niv = 000102030405060708090A0B0C0D0E0F\n")
    c.add(b"\x01key = 2B7E1516 28AED2A6ABF7158809CF4F3C\r\n\n# no iv\n")


def b64_stream_seeds(c):
    import base64
    texts = [base64.b64encode(v) for v in RFC4648]
    texts += [b"Zm9v\nYmFy\n", b" Zm9v YmE=\r\n", b"Zg==Zm9v", b"Z=9v", b"Zm9", b"Zm9v\x00"]
    texts += [base64.encodebytes(det_bytes(n, n)) for n in (57, 100, 383)]
    for t in texts:
        c.add(b"\x00" + t)
    # A long white-space lead or repeats: the text crosses the read boundary.
    body = base64.b64encode(det_bytes(3000, 40))
    c.add(b"\x01" + u16(32000) + body)
    c.add(b"\x03" + u16(32767) + body + b"==")
    c.add(b"\xf0" + body)


def cbc_file_seeds(c):
    import base64
    key, iv = det_bytes(16, 50), det_bytes(16, 51)
    for n in (0, 1, 15, 16, 17, 383, 384, 385, 800):
        plain = det_bytes(n, 52 + n)
        c.add(b"\x01" + key + iv + plain)
        c.add(b"\x00" + key + iv + base64.b64encode(cbc_encrypt(key, iv, plain)))
    text = base64.encodebytes(cbc_encrypt(key, iv, det_bytes(1000, 53)))
    c.add(b"\x00" + key + iv + text)
    c.add(b"\x02" + key + iv + u16(30000) + text)
    c.add(b"\x07" + key + iv + u16(7) + det_bytes(4000, 54))  # wrapped, more than a batch
    c.add(b"\x00" + key + iv + base64.b64encode(cbc_encrypt(key, iv, bytes(32), pad=False)))
    c.add(b"\x00" + key + iv + base64.b64encode(det_bytes(20, 55)))  # not whole blocks


def gcm_file_seeds(c):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key = det_bytes(16, 60)
    for n, iv_len, aad_len, tag_len, apart in ((0, 12, 0, 16, False), (1, 12, 9, 16, False),
                                               (16, 12, 0, 12, True), (100, 8, 18, 4, False),
                                               (1000, 32, 0, 16, True), (17, 16, 63, 8, False)):
        iv, aad = det_bytes(iv_len, 61 + n), det_bytes(aad_len, 62 + n)
        plain = det_bytes(n, 63 + n)
        sealed = AESGCM(key).encrypt(iv, plain, aad)
        cipher, tag = sealed[:-16], sealed[-16:-16 + tag_len] if tag_len < 16 else sealed[-16:]
        sel = (tag_len - 4) | (0x10 if apart else 0)
        head = bytes([sel, (iv_len - 1) | (aad_len // 9) << 5]) + key + iv + aad
        head += (tag if apart else b"")
        c.add(head + u16(n) + (cipher if apart else cipher + tag))
        c.add(bytes([sel | 0x20]) + head[1:] + u16(3 * n + 1) + plain)
    c.add(bytes([0x2C | 0xC0, 11]) + key + bytes(12) + u16(9) + det_bytes(3000, 64))  # long
    c.add(bytes([12, 11]) + key + bytes(12) + u16(0) + b"short")  # shorter than the tag


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", required=True)
    ap.add_argument("--mbedtls", required=True, help="mbed TLS source tree")
    ap.add_argument("--mod", required=True, help="fallback modulus text")
    ap.add_argument("--pri", required=True, help="fallback private exponent text")
    args = ap.parse_args()
    suites = os.path.join(args.mbedtls, "tests", "suites")
    made = {}
    for name, fill in (
        ("b64_decode", lambda c: b64_decode_seeds(c, suites)),
        ("hex_text", lambda c: hex_seeds(c, args.mod)),
        ("cbc_decrypt", lambda c: cbc_seeds(c, suites)),
        ("rsa_decrypt", lambda c: rsa_seeds(c, args.mod, args.pri)),
        ("gcm_decrypt", lambda c: gcm_seeds(c, suites)),
        ("b64_roundtrip", b64_roundtrip_seeds),
        ("writers", writer_seeds),
        ("key_file", lambda c: key_file_seeds(c, args.mod, args.pri)),
        ("b64_stream", b64_stream_seeds),
        ("cbc_file", cbc_file_seeds),
        ("gcm_file", gcm_file_seeds),
    ):
        c = Corpus(args.out, name)
        fill(c)
        made[name] = c.count
    stamp = os.path.join(args.out, "stamp")
    with open(stamp, "w", encoding="utf-8") as f:
        f.write("".join("%s %d\n" % kv for kv in sorted(made.items())))
    return 0


if __name__ == "__main__":
    sys.exit(main())
