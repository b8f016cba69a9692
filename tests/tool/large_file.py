#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0

"""devcrypt encrypt of a file larger than 2 GiB, on a 32-bit target.

The input is sparse: 2 GiB of holes, then a marker of 4 KiB that lies wholly
past the 2 GiB offset. A build without 64-bit file offsets cannot open such
a file ("Value too large for defined data type") nor write an output past
2 GiB. The check: the tool succeeds; the output has exactly the length the
format gives for the input; and the last blocks of the output, read past its
own 2 GiB offset and decrypted here with the CBC chain taken from the output,
are the marker's last bytes and the padding.

    large_file.py WORKDIR KEY_HEX IV_HEX TOOL [EMULATOR ARGS...]
"""
import base64
import os
import subprocess
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

GiB = 1 << 30


def main():
    work, key_hex, iv_hex = sys.argv[1:4]
    tool = sys.argv[4:]
    os.makedirs(work, exist_ok=True)
    src = os.path.join(work, "large.bin")
    out = os.path.join(work, "large.b64")
    marker = bytes((i * 37 + 11) & 0xFF for i in range(4096))
    size = 2 * GiB + len(marker)
    try:
        with open(src, "wb") as f:
            f.truncate(2 * GiB)
            f.seek(2 * GiB)
            f.write(marker)
        assert os.path.getsize(src) == size
        run = subprocess.run(tool + ["encrypt", src, "-o", out, "--key", key_hex, "--iv", iv_hex],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            sys.exit("devcrypt encrypt of a %d-byte file failed (%d): %s" % (size, run.returncode, run.stdout))
        # PKCS #7 over the whole stream; the base64 text of whole 384-byte
        # chunks joins without pad characters, so it is one base64 text.
        cipher_len = (size // 16 + 1) * 16
        text_len = (cipher_len + 2) // 3 * 4
        got = os.path.getsize(out)
        if got != text_len:
            sys.exit("output has %d characters, expected %d" % (got, text_len))
        # The last whole 48-byte groups of ciphertext (64 characters each),
        # with the block before them as the chain value.
        start = (cipher_len - 16 - 256) // 48 * 48
        with open(out, "rb") as f:
            f.seek(start // 3 * 4)
            tail = base64.b64decode(f.read(), validate=True)
        assert start // 3 * 4 > 2 * GiB
        dec = Cipher(algorithms.AES(bytes.fromhex(key_hex)), modes.CBC(tail[:16])).decryptor()
        plain = dec.update(tail[16:]) + dec.finalize()
        pad = plain[-1]
        if not 1 <= pad <= 16 or plain[-pad:] != bytes([pad]) * pad:
            sys.exit("the last block is not PKCS #7 padding")
        plain = plain[:-pad]
        if plain != marker[-len(plain):]:
            sys.exit("the decrypted end of the output is not the end of the input")
        print("encrypted %d bytes into %d characters; the last %d bytes, read back past 2 GiB, "
              "decrypt to the input's" % (size, got, len(plain)))
    finally:
        for p in (src, out):
            if os.path.exists(p):
                os.remove(p)


if __name__ == "__main__":
    main()
