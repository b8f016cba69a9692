# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=bash
# Sourced by the tests of debian/tests, which run in the source tree.

set -uo pipefail
tmp=${AUTOPKGTEST_TMP:-$(mktemp -d)}
mkdir -p "$tmp" || exit 1
expected=$tmp/example.expected
/usr/bin/python3 tests/scripts/run_example.py --expected-plaintext >"$expected" || exit 1

# devcrypt ARGS...: the installed command, or $DEVCRYPT_BIN run by
# $DEVCRYPT_RUN (scripts/stage-deb: an armhf one under qemu-arm).
devcrypt() { ${DEVCRYPT_RUN:-} "${DEVCRYPT_BIN:-/usr/bin/devcrypt}" "$@"; }

# example_reads_back RUNNER PROGRAM: the example PROGRAM (run by RUNNER, an
# emulator or "env") on a fresh store writes a file that devcrypt decrypts to
# the example's bytes, and prints a generated modulus.
example_reads_back() {
    local d out
    d=$(mktemp -d "$tmp/run.XXXXXX") || return 1
    out=$(DEVCRYPT_STORE_DIR=$d/store $1 "$2" "$d/example.b64") || { echo "$2 failed: $out"; return 1; }
    printf '%s\n' "$out"
    printf '%s\n' "$out" | grep -qE '^modulus: [0-9A-F]{128}$' || { echo "$2: no managed modulus"; return 1; }
    printf '%s\n' "$out" | grep -qE '^sequence number: [0-9]+$' || { echo "$2: no sequence number"; return 1; }
    devcrypt decrypt --default-key "$d/example.b64" -o "$d/example.out" || return 1
    cmp "$expected" "$d/example.out" || { echo "$2: its file does not decrypt to the example's bytes"; return 1; }
}
