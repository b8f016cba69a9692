#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0

"""Independent RSA peer for the interop tests, on python3-cryptography.

Key texts are hexadecimal N, E, D as devcrypt exports them. Ciphertext is a
run of K-byte blocks as upper-case hex; plaintext crosses as hex.

  genkey BITS                      -> N, E, D hex, one per line
  decrypt N E D MODE CIPHERHEX     -> plaintext hex (each block up to its first zero byte)
  encrypt N E MODE PLAINHEX        -> ciphertext hex (PKCS #1: K - 11 bytes a block;
                                      raw: K bytes a block, a short last block zero-completed)
MODE is 1 for PKCS #1 v1.5 and 0 for raw RSA.
"""
import sys

from cryptography.hazmat.primitives.asymmetric import padding, rsa


def private_key(n, e, d):
    p, q = rsa.rsa_recover_prime_factors(n, e, d)
    if p < q:
        p, q = q, p
    return rsa.RSAPrivateNumbers(
        p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q), rsa.rsa_crt_iqmp(p, q),
        rsa.RSAPublicNumbers(e, n)).private_key()


def key_len(n):
    return (n.bit_length() + 7) // 8


def main(argv):
    cmd = argv[1]
    if cmd == "genkey":
        key = rsa.generate_private_key(public_exponent=65537, key_size=int(argv[2]))
        nums = key.private_numbers()
        for v in (nums.public_numbers.n, nums.public_numbers.e, nums.d):
            h = "%X" % v
            print(h if len(h) % 2 == 0 else "0" + h)
        return 0
    if cmd == "decrypt":
        n, e, d = (int(x, 16) for x in argv[2:5])
        mode, data = int(argv[5]), bytes.fromhex(argv[6])
        k = key_len(n)
        if len(data) % k:
            return 2
        key = private_key(n, e, d) if mode == 1 else None
        out = b""
        for i in range(0, len(data), k):
            block = data[i:i + k]
            if mode == 1:
                plain = key.decrypt(block, padding.PKCS1v15())
            else:
                plain = pow(int.from_bytes(block, "big"), d, n).to_bytes(k, "big")
            out += plain.split(b"\0", 1)[0]
        print(out.hex().upper())
        return 0
    if cmd == "encrypt":
        n, e = int(argv[2], 16), int(argv[3], 16)
        mode, data = int(argv[4]), bytes.fromhex(argv[5])
        k = key_len(n)
        step = k - 11 if mode == 1 else k
        pub = rsa.RSAPublicNumbers(e, n).public_key()
        out = ""
        for i in range(0, len(data), step):
            block = data[i:i + step]
            if mode == 1:
                c = pub.encrypt(block, padding.PKCS1v15())
            else:
                c = pow(int.from_bytes(block.ljust(k, b"\0"), "big"), e, n).to_bytes(k, "big")
            out += c.hex().upper()
        print(out)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
