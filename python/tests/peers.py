# SPDX-License-Identifier: Apache-2.0
"""The device's own code as the package's peers: libdevcrypt through ctypes
and the devcrypt command as a process.

DEVCRYPT_LIB names the library (default: the installed libdevcrypt.so.1),
DEVCRYPT_TOOL the command (default: devcrypt on PATH). A missing peer fails
the tests that need it: they are the point of the suite.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
from typing import List, Optional, Sequence, Tuple


class _KeyBuf(ctypes.Structure):
    _fields_ = [("buf", ctypes.c_ubyte * 32)]


def _keybuf(raw: bytes) -> _KeyBuf:
    rec = _KeyBuf()
    ctypes.memmove(rec.buf, raw, len(raw))
    return rec


class Library:
    """The C interface of libdevcrypt, one call per function the tests use."""

    def __init__(self, path: str) -> None:
        self.path = path
        lib = ctypes.CDLL(path)
        self.lib = lib
        c_int, c_uint, c_char_p, c_void_p = ctypes.c_int, ctypes.c_uint, ctypes.c_char_p, ctypes.c_void_p
        kb = ctypes.POINTER(_KeyBuf)
        lib.aes_enBufToFile.argtypes = [c_char_p, c_char_p, c_int, kb, kb, c_char_p, c_uint]
        lib.aes_argList_add.argtypes = [ctypes.POINTER(c_void_p), c_char_p, c_uint]
        lib.aes_argList_flush.argtypes = [ctypes.POINTER(c_void_p)]
        lib.aes_enBufToFile_ByArgList.argtypes = [c_char_p, ctypes.POINTER(c_void_p), kb, kb]
        lib.rsa_key_new.restype = c_void_p
        lib.rsa_key_free.argtypes = [c_void_p]
        lib.rsa_initial_key.argtypes = [c_char_p, c_char_p, c_char_p, c_void_p]
        lib.rsa_export_key.argtypes = [c_void_p, c_char_p, c_char_p, c_char_p, c_int]
        lib.rsa_tmp_encrypt.argtypes = [c_char_p, c_int, c_char_p, c_int, c_char_p, c_char_p, c_char_p, c_int, c_int]
        lib.rsa_tmp_decrypt.argtypes = [c_char_p, c_int, c_char_p, c_int, c_char_p, c_char_p, c_char_p, c_int, c_int]
        lib.rsa_verify.argtypes = [c_char_p, c_char_p]
        lib.aes_gcm_encrypt_mbedtls.argtypes = [c_char_p, c_uint, c_char_p, c_uint, c_char_p, c_uint, c_char_p, c_uint,
                                                c_char_p, c_char_p, c_uint]
        lib.aes_gcm_decrypt_mbedtls.argtypes = [c_char_p, c_uint, c_char_p, c_uint, c_char_p, c_uint, c_char_p, c_uint,
                                                c_char_p, c_uint, c_char_p]
        lib.b64_decode.argtypes = [c_char_p, c_int, c_char_p, c_int]

    # -- files -----------------------------------------------------------------
    def write_file(self, path: str, buf1: bytes, buf2: bytes, key: bytes, iv: bytes) -> int:
        return self.lib.aes_enBufToFile(os.fsencode(path), buf1, len(buf1), _keybuf(key), _keybuf(iv),
                                        buf2, len(buf2))

    def write_file_list(self, path: str, parts: Sequence[bytes], key: bytes, iv: bytes) -> int:
        head = ctypes.c_void_p()
        keep = [ctypes.create_string_buffer(p, len(p)) for p in parts]
        try:
            for p, buf in zip(parts, keep):
                if self.lib.aes_argList_add(ctypes.byref(head), buf, len(p)) != 0:
                    raise MemoryError("aes_argList_add")
            return self.lib.aes_enBufToFile_ByArgList(os.fsencode(path), ctypes.byref(head), _keybuf(key), _keybuf(iv))
        finally:
            if head.value:
                self.lib.aes_argList_flush(ctypes.byref(head))

    # -- RSA -------------------------------------------------------------------
    def export_key(self, mod: str, pub: str, pri: str) -> Tuple[int, Tuple[str, str, str]]:
        """rsa_initial_key then rsa_export_key: (result, texts)."""
        ctx = self.lib.rsa_key_new()
        try:
            if self.lib.rsa_initial_key(mod.encode(), pub.encode(), pri.encode(), ctx) != 0:
                return -1, ("", "", "")
            size = max(len(mod), len(pub), len(pri)) + 8
            out = [ctypes.create_string_buffer(size) for _ in range(3)]
            rc = self.lib.rsa_export_key(ctx, out[0], out[1], out[2], size)
            return rc, (out[0].value.decode(), out[1].value.decode(), out[2].value.decode())
        finally:
            self.lib.rsa_key_free(ctx)

    def rsa_encrypt(self, data: bytes, mod: str, pub: str, mode: int, bits: int) -> Optional[str]:
        blocks = -(-len(data) // ((bits // 8 - 11) if mode else bits // 8)) if data else 0
        out = ctypes.create_string_buffer(bits // 4 * blocks + 1)
        rc = self.lib.rsa_tmp_encrypt(data, len(data), out, len(out), mod.encode(), pub.encode(), b"", mode, bits)
        return out.value.decode() if rc == 0 else None

    def rsa_decrypt(self, text: str, mod: str, pub: str, pri: str, mode: int, bits: int) -> Optional[bytes]:
        out = ctypes.create_string_buffer(len(text) // 2 + bits // 8 + 1)
        raw = text.encode()
        rc = self.lib.rsa_tmp_decrypt(raw, len(raw), out, len(out), mod.encode(), pub.encode(), pri.encode(), mode, bits)
        return out.value if rc == 0 else None

    def rsa_verify(self, digest: bytes, sig: bytes) -> int:
        return self.lib.rsa_verify(digest, sig)

    # -- GCM -------------------------------------------------------------------
    def gcm_encrypt(self, key: bytes, iv: bytes, data: bytes, aad: bytes, tag_len: int) -> Tuple[int, bytes, bytes]:
        out = ctypes.create_string_buffer(max(len(data), 1))
        tag = ctypes.create_string_buffer(16)
        rc = self.lib.aes_gcm_encrypt_mbedtls(data, len(data), aad, len(aad), key, len(key), iv, len(iv), out, tag,
                                              tag_len)
        return rc, out.raw[: len(data)], tag.raw[:tag_len]

    def gcm_decrypt(self, key: bytes, iv: bytes, data: bytes, aad: bytes, tag: bytes) -> Tuple[int, bytes]:
        out = ctypes.create_string_buffer(max(len(data), 1))
        rc = self.lib.aes_gcm_decrypt_mbedtls(data, len(data), aad, len(aad), tag, len(tag), key, len(key), iv, len(iv),
                                              out)
        return rc, out.raw[: len(data)]

    def text(self, name: str) -> str:
        """An exported NUL-terminated char array (l_mod, l_pri, l_pub)."""
        return ctypes.c_char_p(ctypes.addressof(ctypes.c_char.in_dll(self.lib, name))).value.decode()


def find_library() -> str:
    path = os.environ.get("DEVCRYPT_LIB")
    if path:
        return path
    for d in ("/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib"):
        cand = os.path.join(d, "libdevcrypt.so.1")
        if os.path.exists(cand):
            return cand
    raise RuntimeError("libdevcrypt not found: set DEVCRYPT_LIB to the host build's libdevcrypt.so")


def find_tool() -> str:
    path = os.environ.get("DEVCRYPT_TOOL") or shutil.which("devcrypt")
    if not path:
        raise RuntimeError("the devcrypt command is not found: set DEVCRYPT_TOOL")
    return path


class Tool:
    """The devcrypt command, run with a store of the test's own."""

    def __init__(self, path: str, store: str) -> None:
        self.path = path
        self.store = store

    def run(self, args: List[str], data: bytes = b"", check: bool = True) -> subprocess.CompletedProcess:
        env = dict(os.environ, DEVCRYPT_STORE_DIR=self.store)
        proc = subprocess.run([self.path, "-q", *args], input=data, capture_output=True, env=env, timeout=120)
        if check and proc.returncode != 0:
            raise AssertionError(f"devcrypt {' '.join(args)}: exit {proc.returncode}: {proc.stderr.decode()}")
        return proc
