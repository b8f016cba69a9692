#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0

"""Counts the instructions of each case of the counted-case programs
(bench/count/cases.h): on the host under callgrind, for the device under
qemu-arm -cpu cortex-a7 with the instruction counter of bench/qemu-plugin.
One operation costs (count of 1 + K runs - count of 1 run) / K, so the
set-up of each case cancels out; bulk cases are given per byte.

  count.py --host BUILD_BENCH --device BUILD_BENCH_ARMHF --plugin LIB --out JSON [--jobs N]
           [--only REGEX] [--arch host,device] [--programs P,...] [--keys DIR]

The JSON maps "host" and "device" to {case: instructions per byte or per
operation}; OpenSSL's cases run twice on the device, as "openssl.<what>"
and, with OPENSSL_armcap=0 (no NEON), as "openssl-noneon.<what>". Exits
non-zero when a program or a case fails: a missing peer is a failure, not
a skip.
"""
import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

PROGRAMS = ("cases_devcrypt", "cases_openssl", "cases_stock_mbedtls")
ARMHF = "/usr/arm-linux-gnueabihf"


def repeats(name, nbytes):
    """K: bulk work counts the same to the instruction every run. The RSA
    cases draw from generators seeded over a fixed source (the padding bytes
    and the blinding values repeat), so they count the same every run too;
    what a key's values change is averaged over more runs."""
    if nbytes:
        return 2
    if "rsa2048" in name:
        return 6
    return 16


def host_count(prog, case, n, env, work):
    cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", prog, case, str(n)]
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, cwd=work)
    m = re.search(r"Collected : (\d+)", r.stderr)
    if r.returncode != 0 or not m:
        raise RuntimeError("%s %s %d under callgrind: status %d\n%s" %
                           (prog, case, n, r.returncode, r.stderr[-2000:]))
    return int(m.group(1))


def device_count(plugin, extra_env):
    def run(prog, case, n, env, work):
        fd, out = tempfile.mkstemp(prefix="count-", dir=work)
        os.close(fd)
        cmd = ["qemu-arm", "-cpu", "cortex-a7", "-L", ARMHF,
               "-E", "LD_LIBRARY_PATH=%s/lib" % ARMHF]
        for k, v in extra_env.items():
            cmd += ["-E", "%s=%s" % (k, v)]
        cmd += ["-plugin", "%s,out=%s" % (plugin, out), prog, case, str(n)]
        r = subprocess.run(cmd, env=env, capture_output=True, text=True, cwd=work)
        text = open(out).read()
        os.remove(out)
        m = re.match(r"insns (\d+)", text)
        if r.returncode != 0 or not m:
            raise RuntimeError("%s %s %d under qemu-arm: status %d\n%s" %
                               (prog, case, n, r.returncode, r.stderr[-2000:]))
        return int(m.group(1))
    return run


def cases_of(prog, runner_env, emulate):
    cmd = (["qemu-arm", "-L", ARMHF, "-E", "LD_LIBRARY_PATH=%s/lib" % ARMHF] if emulate else []) + \
        [prog, "list"]
    r = subprocess.run(cmd, env=runner_env, capture_output=True, text=True, check=True)
    return [(line.split()[0], int(line.split()[1])) for line in r.stdout.splitlines()]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--device", required=True)
    ap.add_argument("--plugin", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--only", default="", help="regular expression over case names")
    ap.add_argument("--arch", default="host,device", help="which counts to take: host, device or both")
    ap.add_argument("--programs", default=",".join(PROGRAMS), help="comma-separated programs to count")
    ap.add_argument("--keys", default="", help="directory for the keys and the store pair, kept and "
                    "reused when present, so that counts of two builds use the same keys")
    a = ap.parse_args()
    a.host, a.device, a.plugin = (os.path.abspath(p) for p in (a.host, a.device, a.plugin))

    work = tempfile.mkdtemp(prefix="devcrypt-count-")
    keys = os.path.abspath(a.keys) if a.keys else work
    os.makedirs(keys, exist_ok=True)
    env = dict(os.environ)
    env["DEVCRYPT_BENCH_KEYS"] = os.path.join(keys, "keys.txt")
    env["DEVCRYPT_STORE_DIR"] = os.path.join(keys, "store")
    env["DEVCRYPT_BENCH_DIR"] = work
    # One set of keys, and a pair in the store, for every program and both
    # architectures; made natively, outside any count.
    if not os.path.exists(env["DEVCRYPT_BENCH_KEYS"]):
        subprocess.run([os.path.join(a.host, "bench", "cases_devcrypt"), "keys", env["DEVCRYPT_BENCH_KEYS"]],
                       env=env, check=True)

    jobs = []  # (arch, label, runner, prog, case, bytes)
    for arch, build, emulate in (("host", a.host, False), ("device", a.device, True)):
        if arch not in a.arch.split(","):
            continue
        for p in a.programs.split(","):
            prog = os.path.join(build, "bench", p)
            if not os.access(prog, os.X_OK):
                raise SystemExit("count: %s is missing" % prog)
            variants = [("", host_count if not emulate else device_count(a.plugin, {}))]
            if emulate and p == "cases_openssl":
                variants.append(("openssl-noneon", device_count(a.plugin, {"OPENSSL_armcap": "0"})))
            for case, nbytes in cases_of(prog, env, emulate):
                if a.only and not re.search(a.only, case):
                    continue
                for rename, runner in variants:
                    label = rename + case[case.index("."):] if rename else case
                    jobs.append((arch, label, runner, prog, case, nbytes))

    def one(job):
        arch, label, runner, prog, case, nbytes = job
        k = repeats(case, nbytes)
        c1 = runner(prog, case, 1, env, work)
        ck = runner(prog, case, 1 + k, env, work)
        per_op = (ck - c1) / k
        return arch, label, per_op / nbytes if nbytes else per_op

    results = {"host": {}, "device": {}}
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
        for job, fut in [(j, pool.submit(one, j)) for j in jobs]:
            try:
                arch, label, value = fut.result()
                results[arch][label] = value
            except (RuntimeError, OSError) as e:
                failed.append("%s %s: %s" % (job[0], job[1], e))
    with open(a.out, "w") as f:
        json.dump(results, f, indent=1, sort_keys=True)
    subprocess.run(["rm", "-rf", work])
    for line in failed[:5]:
        print("count: " + line, file=sys.stderr)
    if len(failed) > 5:
        print("count: %d more cases failed" % (len(failed) - 5), file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
