#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0

"""Runs the installed example program twice on a fresh store and checks it.

    run_example.py KEY_TEXT IV_TEXT FALLBACK_MOD WORKDIR PROGRAM [EMULATOR ARGS...]
    run_example.py --expected-plaintext      (the bytes the example encrypts, to stdout)

(the emulator, if any, comes first in the command: EMULATOR... PROGRAM is
given as the rest of the line). Checks: the managed public key is a 512-bit
generated pair (not the fallback) and the same in both runs; the sequence
number is in range; the reported character count is the file's; the file is
base64 of the AES-128-CBC/PKCS #7 encryption of the example's two buffers
with the build's default key and IV.
"""
import base64
import os
import re
import shutil
import subprocess
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def expected_plaintext():
    """The example's two buffers: its header record, then 1000 bytes (i * 7 + 3) mod 256."""
    return b"devcrypt example: header record\n" + bytes((i * 7 + 3) & 0xFF for i in range(1000))


def run(cmd, store, out):
    env = dict(os.environ, DEVCRYPT_STORE_DIR=store)
    p = subprocess.run(cmd + [out], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    print(p.stdout, end="")
    if p.returncode != 0:
        sys.exit("the example failed (%d)" % p.returncode)
    return p.stdout


def field(text, name):
    m = re.search(r"^%s: (.*)$" % name, text, re.M)
    if not m:
        sys.exit("no '%s' line" % name)
    return m.group(1)


def main():
    if sys.argv[1:] == ["--expected-plaintext"]:
        sys.stdout.buffer.write(expected_plaintext())
        return
    key, iv, fallback_mod, work = sys.argv[1:5]
    cmd = sys.argv[5:]
    shutil.rmtree(work, ignore_errors=True)
    store = os.path.join(work, "store")
    os.makedirs(store)
    out1, out2 = (os.path.join(work, n) for n in ("out1.b64", "out2.b64"))
    first, second = run(cmd, store, out1), run(cmd, store, out2)
    mod = field(first, "modulus")
    if not re.fullmatch(r"[0-9A-F]{128}", mod) or mod == fallback_mod:
        sys.exit("the managed modulus is not a generated 512-bit one: %s" % mod)
    if field(second, "modulus") != mod:
        sys.exit("the managed public key changed between two runs on one store")
    if not re.fullmatch(r"([0-9A-F]{2})+", field(first, "public exponent")):
        sys.exit("public exponent text")
    if not 0 <= int(field(first, "sequence number")) < 1 << 30:
        sys.exit("sequence number out of range")
    m = re.search(r"\((\d+) base64 characters\)", field(first, "encrypted file"))
    if not m or int(m.group(1)) != os.path.getsize(out1):
        sys.exit("the reported character count is not the file's size")
    data = base64.b64decode(open(out1, "rb").read(), validate=True)
    dec = Cipher(algorithms.AES(key.encode()), modes.CBC(iv.encode())).decryptor()
    unpadder = padding.PKCS7(128).unpadder()
    plain = unpadder.update(dec.update(data) + dec.finalize()) + unpadder.finalize()
    if plain != expected_plaintext():
        sys.exit("the decrypted file is not the example's buffers")
    print("the example's file decrypts to its %d bytes" % len(plain))


if __name__ == "__main__":
    main()
