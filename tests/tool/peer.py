#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0

"""The other side for the devcrypt command's tests: RSA and AES-GCM done with
Python's cryptography package on key files of the form 'name = HEX'.

  peer.py rsa-encrypt KEYFILE pkcs1|raw DATAFILE   -> upper-case hex blocks
  peer.py rsa-decrypt KEYFILE pkcs1|raw HEXFILE    -> plaintext bytes
  peer.py rsa-sign KEYFILE DATAFILE                -> PKCS #1 v1.5 SHA-256, hex
  peer.py gcm-encrypt KEYHEX IVHEX AADHEX INFILE   -> ciphertext || tag
  peer.py gcm-decrypt KEYHEX IVHEX AADHEX INFILE   -> plaintext (exit 1 on a bad tag)
"""
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


def read_key(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            name, value = line.split("=", 1)
            values[name.strip()] = int(value.strip(), 16)
    return values


def private_key(k):
    n, e, d = k["mod"], k["pub"], k["pri"]
    p, q = rsa.rsa_recover_prime_factors(n, e, d)
    numbers = rsa.RSAPrivateNumbers(
        p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q), rsa.rsa_crt_iqmp(p, q),
        rsa.RSAPublicNumbers(e, n))
    return numbers.private_key()


def key_bytes(k):
    return (k["mod"].bit_length() + 7) // 8


def main(argv):
    cmd = argv[1]
    out = sys.stdout.buffer
    if cmd == "rsa-encrypt":
        k = read_key(argv[2])
        data = open(argv[4], "rb").read()
        kb = key_bytes(k)
        blocks = []
        if argv[3] == "pkcs1":
            pub = rsa.RSAPublicNumbers(k["pub"], k["mod"]).public_key()
            step = kb - 11
            for i in range(0, len(data), step):
                blocks.append(pub.encrypt(data[i:i + step], padding.PKCS1v15()))
        else:
            for i in range(0, len(data), kb):
                m = int.from_bytes(data[i:i + kb], "big")
                blocks.append(pow(m, k["pub"], k["mod"]).to_bytes(kb, "big"))
        out.write(b"".join(blocks).hex().upper().encode() + b"\n")
    elif cmd == "rsa-decrypt":
        k = read_key(argv[2])
        text = open(argv[4]).read().strip()
        kb = key_bytes(k)
        raw = bytes.fromhex(text)
        result = b""
        for i in range(0, len(raw), kb):
            block = raw[i:i + kb]
            if argv[3] == "pkcs1":
                result += private_key(k).decrypt(block, padding.PKCS1v15())
            else:
                m = pow(int.from_bytes(block, "big"), k["pri"], k["mod"])
                result += m.to_bytes(kb, "big")
        out.write(result)
    elif cmd == "rsa-sign":
        k = read_key(argv[2])
        data = open(argv[3], "rb").read()
        sig = private_key(k).sign(data, padding.PKCS1v15(), hashes.SHA256())
        out.write(sig.hex().upper().encode() + b"\n")
    elif cmd in ("gcm-encrypt", "gcm-decrypt"):
        key, iv, aad = (bytes.fromhex(x) for x in argv[2:5])
        data = open(argv[5], "rb").read()
        gcm = AESGCM(key)
        if cmd == "gcm-encrypt":
            out.write(gcm.encrypt(iv, data, aad or None))
        else:
            try:
                out.write(gcm.decrypt(iv, data, aad or None))
            except InvalidTag:
                sys.stderr.write("peer: bad tag\n")
                return 1
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
