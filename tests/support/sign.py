# SPDX-License-Identifier: Apache-2.0

"""Signs a message with RSA PKCS #1 v1.5 and SHA-256, the key given as the
hex texts of its modulus, public exponent and private exponent.

usage: sign.py MOD PUB PRI MESSAGE_HEX  -> signature as upper-case hex
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa


def main():
    n, e, d = (int(x, 16) for x in sys.argv[1:4])
    message = bytes.fromhex(sys.argv[4])
    p, q = rsa.rsa_recover_prime_factors(n, e, d)
    key = rsa.RSAPrivateNumbers(
        p, q, d, rsa.rsa_crt_dmp1(d, p), rsa.rsa_crt_dmq1(d, q), rsa.rsa_crt_iqmp(p, q),
        rsa.RSAPublicNumbers(e, n)).private_key()
    sig = key.sign(message, padding.PKCS1v15(), hashes.SHA256())
    print(sig.hex().upper())


if __name__ == "__main__":
    main()
