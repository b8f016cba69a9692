# SPDX-License-Identifier: Apache-2.0

# Sourced by the scripts of scripts/ and bench/: a step run into a log, and
# the stages' check harness.
#
#   jobs                     parallel jobs: DEVCRYPT_JOBS, or the processors;
#                            cmake --build, --workflow and ctest use as many
#   logged LOG COMMAND...    runs COMMAND with its output in LOG; when it
#                            fails, shows LOG's error lines with the
#                            message lines indented below them (or LOG's
#                            end) and returns COMMAND's status
#   stage_start NAME DIR     names the stage for its summary; DIR (made if
#                            need be) holds the check log
#   check LABEL COMMAND...   one check in a subshell: an "ok" or a "FAIL" line,
#                            and the end of its output when it fails
#   skip LABEL REASON        a check that cannot run here: a "SKIP" line
#                            with REASON, counted in the stage's summary and
#                            added to $DEVCRYPT_SKIP_LOG (scripts/run-tests)
#   scratch_check LABEL COMMAND...
#                            check, or skip with the reason when no mount
#                            namespace can be had (COMMAND uses in_scratch)
#   fail MESSAGE...          ends the check it is called in, with MESSAGE
#   failed WHAT              records a failure seen outside a check
#   stage_finish [NOTE]      runs the stage's stage_cleanup if it has one,
#                            prints "NAME: PASS (NOTE)" or "NAME: FAIL (...)"
#                            (with the count of skipped checks) and exits
#                            with the result
# shellcheck shell=bash

jobs=${DEVCRYPT_JOBS:-$(nproc 2>/dev/null || echo 2)}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs

logged() {
    local log=$1 rc=0 errors='error|Error|FAILED|\*\*\*Failed'
    shift
    "$@" >"$log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] || return 0
    if grep -qE "$errors" "$log"; then
        # Each error line with the indented lines after it: CMake writes an
        # error's message below its "CMake Error at FILE:LINE" line.
        awk -v re="$errors" '$0 ~ re { print; more = 1; next } more && /^[ \t]+[^ \t]/ { print; next } { more = 0 }' \
            "$log" | head -n 40
    else
        tail -n 40 "$log"
    fi
    echo "(exit status $rc; the whole output is in $log)"
    return "$rc"
}

stage_failures=() stage_skips=()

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

skip() {
    echo "  SKIP  $1"
    echo "        $2"
    stage_skips+=("$1")
    [ -z "${DEVCRYPT_SKIP_LOG:-}" ] || printf '%s: %s: %s\n' "$stage_name" "$1" "$2" >>"$DEVCRYPT_SKIP_LOG"
}

scratch_check() {
    if scratch_namespace; then
        check "$@"
    else
        skip "$1" "$scratch_reason"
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
    local note=${1:-}
    [ ${#stage_skips[@]} -eq 0 ] || note+="${note:+; }${#stage_skips[@]} skipped"
    if [ ${#stage_failures[@]} -eq 0 ]; then
        echo "$stage_name: PASS${note:+ ($note)}"
        exit 0
    fi
    local IFS=';'
    echo "$stage_name: FAIL (${#stage_failures[@]} failed: ${stage_failures[*]}${note:+; $note})"
    exit 1
}

# scratch_namespace: how in_scratch gets a mount namespace here: the
# unshare command in scratch_unshare, what runs first inside in
# scratch_prelude; false, with the reason in scratch_reason, when none can
# be had. Nothing mounted inside may reach the machine's mounts:
#  - root with CAP_SYS_ADMIN, / a mount point: every mount made private;
#  - root in a chroot whose / is no mount point (so that / cannot be made
#    private): each mount seen there made private; the mount that holds /
#    lies outside, and a probe mount on it must not show in the caller's
#    namespace (it does when that mount is shared);
#  - otherwise (a user, root without CAP_SYS_ADMIN): a user namespace, the
#    caller mapped to root, with a mount namespace, which gets the shared
#    mounts as slaves.
scratch_unshare=() scratch_prelude= scratch_reason= scratch_probed=
scratch_private_seen='while read -r _ _ _ _ m _; do mount --make-private "$(printf "%b" "$m")" 2>/dev/null || :; done </proc/self/mountinfo'
scratch_namespace() {
    if [ -n "$scratch_probed" ]; then [ ${#scratch_unshare[@]} -gt 0 ]; return; fi
    scratch_probed=1
    if ! command -v unshare >/dev/null; then
        scratch_reason="no mount namespace can be had: no unshare command (package util-linux)"
        return 1
    fi
    local why=() caps init_root
    if [ "$(id -u)" -eq 0 ]; then
        caps=$(sed -n 's/^CapEff:[[:space:]]*//p' /proc/self/status 2>/dev/null)
        if unshare -m --propagation private true 2>/dev/null; then
            scratch_unshare=(unshare -m --propagation private)
            return 0
        elif [ -n "$caps" ] && [ $((0x$caps >> 21 & 1)) -eq 0 ]; then
            why+=("root without CAP_SYS_ADMIN")
        elif ! mountpoint -q / 2>/dev/null; then
            local probe
            probe=$(mktemp -d /.devcrypt-mount-probe.XXXXXX 2>/dev/null) || probe=
            if [ -n "$probe" ] && unshare -m --propagation unchanged bash -c "$scratch_private_seen"'
                mount -t tmpfs devcrypt-probe "$1" || exit 2
                if grep -q " $1 " /proc/$PPID/mountinfo; then umount "$1"; exit 1; fi' _ "$probe" 2>/dev/null; then
                rmdir "$probe"
                scratch_unshare=(unshare -m --propagation unchanged)
                scratch_prelude=$scratch_private_seen
                return 0
            fi
            [ -z "$probe" ] || rmdir "$probe"
            why+=("/ is no mount point (a chroot), and the mount that holds it passes mounts on to the machine's (it is shared): bind the root onto itself (mount --bind ROOT ROOT) before entering it, or make that mount private")
        else
            why+=("root, but unshare -m is refused")
        fi
    else
        why+=("not root")
    fi
    if unshare -U -m -r --propagation unchanged true 2>/dev/null; then
        scratch_unshare=(unshare -U -m -r --propagation unchanged)
        return 0
    fi
    if [ "$(cat /proc/sys/user/max_user_namespaces 2>/dev/null)" = 0 ]; then
        why+=("user namespaces are turned off (user.max_user_namespaces is 0)")
    elif ! mountpoint -q / 2>/dev/null ||
        { init_root=$(stat -c %d:%i /proc/1/root/. 2>/dev/null) && [ "$(stat -c %d:%i /)" != "$init_root" ]; }; then
        why+=("a chroot may not make a user namespace")
    else
        why+=("user namespaces are refused (a seccomp filter or a limit)")
    fi
    local joined
    joined=$(printf '%s; ' "${why[@]}")
    scratch_reason="no mount namespace can be had: ${joined%; }"
    return 1
}

# in_scratch [--root ROOT] [--opt DIR] [--tmp DIR] [--keep PATH] COMMAND...
# runs COMMAND in a mount namespace of its own (scratch_namespace) in which:
#   --root ROOT ROOT/usr lies over /usr (read-only) and ROOT's package
#               database is /var/lib/dpkg: the packages installed into the
#               throwaway root ROOT (dpkg --root) look installed in /
#   --opt DIR   /opt is DIR
#   --tmp DIR   /tmp is DIR (and TMPDIR is unset)
#   --keep PATH PATH stays what it is, should it lie below /opt or /tmp;
#               so do the checkout, the current directory and the source
#               cache (a checkout under /tmp works as one anywhere else)
# Nothing it writes there reaches the machine's directories. Fails, saying
# why, when no mount namespace can be had (scratch_namespace).
in_scratch() {
    local mounts=() keep=() over=() d k rel
    while [ $# -gt 0 ]; do
        case $1 in
        --root)
            mounts+=("mount -t overlay devcrypt-usr -o lowerdir=$2/usr:/usr /usr"
                "mount --bind $2/var/lib/dpkg /var/lib/dpkg")
            ;;
        --opt | --tmp)
            mkdir -p "$2" || return 1
            over+=("/${1#--}=$(realpath "$2")")
            ;;
        --keep) keep+=("$2") ;;
        *) break ;;
        esac
        shift 2
    done
    scratch_namespace || { echo "in_scratch: $scratch_reason" >&2; return 1; }
    keep+=("$(dirname "${BASH_SOURCE[0]}")/.." "$PWD"
        "${DEVCRYPT_CACHE:-${XDG_CACHE_HOME:-${HOME:-/nonexistent}/.cache}/devcrypt}")
    # A directory laid over /opt or /tmp hides what was there: each path to
    # keep below it is bound into the scratch directory at its own place
    # first, and the scratch directory goes over with those binds.
    for d in "${over[@]}"; do
        local mnt=${d%%=*} scratch=${d#*=} kept=()
        for k in "${keep[@]}"; do
            k=$(realpath -q "$k") || continue
            case $k in "$mnt"/*) ;; *) continue ;; esac
            kept+=("$k")
        done
        # (the outermost of nested paths only)
        for k in $(printf '%s\n' "${kept[@]}" | LC_ALL=C sort -u | awk 'p == "" || index($0, p "/") != 1 { print; p = $0 }'); do
            rel=${k#"$mnt"/}
            mkdir -p "$scratch/$rel" || return 1
            mounts+=("mount --bind '$k' '$scratch/$rel'")
        done
        mounts+=("mount --rbind '$scratch' $mnt")
        [ "$mnt" != /tmp ] || mounts+=("unset TMPDIR")
    done
    local IFS=$'\n'
    "${scratch_unshare[@]}" bash -c 'set -e; eval "$1"; shift; exec "$@"' _ "$scratch_prelude"$'\n'"${mounts[*]}" "$@"
}
