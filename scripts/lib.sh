# SPDX-License-Identifier: Apache-2.0

# Sourced by the scripts of scripts/ and bench/: a step run into a log, and
# the stages' check harness.
#
#   jobs                     parallel jobs: DEVCRYPT_JOBS, or the processors;
#                            cmake --build, --workflow and ctest use as many
#   logged LOG COMMAND...    runs COMMAND with its output in LOG; when it
#                            fails, shows LOG's error lines (or its end) and
#                            returns COMMAND's status
#   stage_start NAME DIR     names the stage for its summary; DIR (made if
#                            need be) holds the check log
#   check LABEL COMMAND...   one check in a subshell: an "ok" or a "FAIL" line,
#                            and the end of its output when it fails
#   fail MESSAGE...          ends the check it is called in, with MESSAGE
#   failed WHAT              records a failure seen outside a check
#   stage_finish [NOTE]      runs the stage's stage_cleanup if it has one,
#                            prints "NAME: PASS (NOTE)" or "NAME: FAIL (...)"
#                            and exits with the result
# shellcheck shell=bash

jobs=${DEVCRYPT_JOBS:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

logged() {
    local log=$1 rc=0 errors='error|Error|FAILED|\*\*\*Failed'
    shift
    "$@" >"$log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || return 0
    if grep -qE "$errors" "$log"; then
        grep -E "$errors" "$log" | head -n 40
    else
        tail -n 40 "$log"
    fi
    echo "(exit status $rc; the whole output is in $log)"
    return "$rc"
}

stage_failures=()

stage_start() {
    stage_name=$1 stage_dir=$2
    mkdir -p "$stage_dir" || exit 1
    trap 'failed interrupted; stage_finish' INT TERM
}

check() {
    local label=$1
    shift
    if ("$@") >"$stage_dir/check.log" 2>&1; then
        echo "  ok    $label"
    else
        echo "  FAIL  $label"
        tail -n 25 "$stage_dir/check.log" | sed 's/^/        /'
        stage_failures+=("$label")
    fi
}

fail() {
    echo "$*" >&2
    exit 1
}

failed() {
    stage_failures+=("$1")
}

stage_finish() {
    if declare -F stage_cleanup >/dev/null; then
        stage_cleanup
    fi
    if [ ${#stage_failures[@]} -eq 0 ]; then
        echo "$stage_name: PASS${1:+ ($1)}"
        exit 0
    fi
    local IFS=';'
    echo "$stage_name: FAIL (${#stage_failures[@]} failed: ${stage_failures[*]})"
    exit 1
}

# in_scratch [--root ROOT] [--opt DIR] [--tmp DIR] COMMAND...
# runs COMMAND in a mount namespace of its own (as root, or in a user
# namespace) in which:
#   --root ROOT ROOT/usr lies over /usr (read-only) and ROOT's package
#               database is /var/lib/dpkg: the packages installed into the
#               throwaway root ROOT (dpkg --root) look installed in /
#   --opt DIR   /opt is DIR
#   --tmp DIR   /tmp is DIR (and TMPDIR is unset)
# Nothing it writes there reaches the machine's directories.
in_scratch() {
    local mounts=() unshare=(unshare -m --propagation private)
    while [ $# -gt 0 ]; do
        case $1 in
        --root)
            mounts+=("mount -t overlay devcrypt-usr -o lowerdir=$2/usr:/usr /usr"
                "mount --bind $2/var/lib/dpkg /var/lib/dpkg")
            ;;
        --opt) mkdir -p "$2" && mounts+=("mount --bind $2 /opt") || return 1 ;;
        --tmp) mkdir -p "$2" && mounts+=("mount --bind $2 /tmp" "unset TMPDIR") || return 1 ;;
        *) break ;;
        esac
        shift 2
    done
    [ "$(id -u)" -eq 0 ] || unshare+=(-r)
    local IFS=$'\n'
    "${unshare[@]}" bash -c 'set -e; eval "$1"; shift; exec "$@"' _ "${mounts[*]}" "$@"
}
