# The CI scripts' bats tests load this (`load sandbox`). Each of their
# cases is a function of the test file, run as
#
#   sandboxed FUNCTION [ARGUMENT...]
#
# where it cannot change the machine, whatever the tool under test does:
# bubblewrap binds the machine's / read-only in a user namespace of its
# own, and the case runs as root of another user namespace inside it,
# where those binds are locked (the kernel lets no namespace below the one
# that made a mount undo its read-only flag), so that not even a tool that
# runs as root there can write the machine's files. /proc is bound as it
# is, for the case's first process to write its namespace's id maps and
# mount a /proc of its own, which leaves another for the tools' namespaces
# to mount theirs. The case's scratch is /tmp, a tmpfs that goes with it.
# The tree is bound read-only at /mnt/tree, where the case finds it: at
# its own path it may lie below /tmp or /dev/shm (the scripts leg's copy
# does), which the case's tmpfs and contain's would hide. Git may read it
# whoever owns it (safe.directory, in the case's HOME).
# The case is the first process (PID 1) of a PID namespace of its own, so
# that `others` finds every process it leaves, and every one ends with it;
# its mounts are in a mount namespace of its own. Any user can run the
# tests but the machine's root, from any directory; the scripts leg runs
# them as an unused id for it.
#
# The case runs under `set -euo pipefail`, in /tmp/case, with HOME and
# TMPDIR there; it passes when FUNCTION returns, and fails with the first
# `fail` (or command that fails unchecked), whose line says why. An
# apt-get that refuses all but indextargets (which reads apt's sources
# and changes nothing) comes first on PATH: a call fails the case.

ci=$(cd -- "$BATS_TEST_DIRNAME/.." && pwd)

sandboxed() {
    # The case's /proc is the machine's, bound writable for its id maps:
    # the machine's root, mapped to itself, could write its settings
    # there (/proc/sys). The scripts leg runs these tests as an unused id.
    # shellcheck source=../user-namespaces.bash
    source "$ci/user-namespaces.bash"
    ! machine_root || fail "run these tests as an ordinary user, or by bash .ci/run scripts, which runs them so for the machine's root"
    # The functions of the test file and this one reach the case on fd 3.
    bwrap --unshare-user --unshare-pid --die-with-parent --ro-bind / / --bind /proc /proc --dev /dev --tmpfs /tmp \
        --tmpfs /mnt --ro-bind "$ci/.." /mnt/tree \
        unshare --user --map-root-user --mount --propagation private --pid --fork --kill-child --mount-proc -- \
        env --default-signal bash -c 'source /dev/fd/3 && exec 3<&- || exit 1
            set -euo pipefail
            begin_case
            "$@"
            end_case' case "$@" 3< <(declare -f && echo ci=/mnt/tree/.ci) </dev/null
}

begin_case() {
    scratch=/tmp/case
    export HOME=$scratch/home TMPDIR=$scratch/tmp
    export XDG_CACHE_HOME=$HOME/.cache
    mkdir -m 0700 "$scratch" "$HOME" "$TMPDIR" "$scratch/bin"
    git config --global safe.directory '*'
    local apt_get
    apt_get=$(type -P apt-get) || fail "apt-get not found (Debian package apt)"
    printf '#!/bin/sh\n[ "$1" != indextargets ] || exec %s "$@"\necho "apt-get $*" >>%s/apt-get-calls\necho "apt-get: refused in these tests" >&2\nexit 1\n' \
        "$apt_get" "$scratch" >"$scratch/bin/apt-get"
    chmod +x "$scratch/bin/apt-get"
    export PATH=$scratch/bin:$PATH
    cd -- "$scratch" || exit 1
    note_mounts
    entries=$(ls -A /tmp /dev/shm)
}
end_case() {
    [[ ! -e $scratch/apt-get-calls ]] || fail "the case called apt-get, which would install on this machine: $(head -n 3 "$scratch/apt-get-calls")"
}

fail() {
    echo "$*" >&2
    exit 1
}

# outcome COMMAND...: runs COMMAND, its standard output to $scratch/stdout
# and its standard error to $scratch/stderr; sets `status`.
outcome() {
    status=0
    "$@" >"$scratch/stdout" 2>"$scratch/stderr" || status=$?
}
said() { cat -- "$scratch/stderr"; }
expect_status() { # expect_status STATUS
    ((status == $1)) || fail "status $status, not $1; it said: $(said)"
}
# expect_line PATTERN: what COMMAND said is one line, matching PATTERN
# (grep -E).
expect_line() {
    [[ $(wc -l <"$scratch/stderr") == 1 ]] && grep -q -E -e "$1" "$scratch/stderr" ||
        fail "it did not say one line matching '$1'; it said: $(said)"
}
expect_said() { # expect_said PATTERN: a line of what COMMAND said matches PATTERN
    grep -q -E -e "$1" "$scratch/stderr" || fail "it did not say '$1'; it said: $(said)"
}
expect_quiet() { [[ ! -s $scratch/stderr ]] || fail "it said: $(said)"; }

# settle COMMAND...: waits up to 10 s for COMMAND to succeed.
settle() {
    local tries
    for ((tries = 0; tries < 100; tries++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
# others: each process of the case's PID namespace but its first and this
# check's own, as "PID NAME"; zombies, which are ended, are not listed.
others() {
    local entry stat name
    for entry in /proc/[0-9]*; do
        [[ ${entry#/proc/} != 1 && ${entry#/proc/} != "$BASHPID" ]] &&
            read -r stat <"$entry/stat" && read -r name <"$entry/comm" || continue
        [[ ${stat##*) } == Z* ]] || echo "${entry#/proc/} $name"
    done 2>/dev/null
}
no_others() { [[ -z $(others) ]]; }
mount_points() { cut -d ' ' -f 5 /proc/self/mountinfo; }
# note_mounts: the mounts that expect_nothing_left expects, the case's own
# included.
note_mounts() { mounts=$(mount_points); }
empty() { [[ -d $1 && -z $(ls -A -- "$1") ]]; }
# expect_nothing_left: no process but the case's own, no mount made in the
# case's namespace, and nothing in its TMPDIR, and nothing more in /tmp or
# /dev/shm than when the case began.
expect_nothing_left() {
    settle no_others || fail "processes left: $(others | tr '\n' ' ')"
    [[ $(mount_points) == "$mounts" ]] || fail "mounts left: $(diff <(echo "$mounts") <(mount_points) | tr '\n' ' ')"
    empty "$TMPDIR" || fail "left in TMPDIR: $(ls -A -- "$TMPDIR")"
    [[ $(ls -A /tmp /dev/shm) == "$entries" ]] || fail "left in /tmp or /dev/shm: $(diff <(echo "$entries") <(ls -A /tmp /dev/shm) | tr '\n' ' ')"
}
# within_scratch PATH: fails unless PATH, a tool's output, lies in the
# case's scratch, before the case writes or removes it.
within_scratch() {
    [[ -n $1 && $(realpath -m -- "$1") == "$scratch"/* ]] || fail "${1@Q} does not lie in $scratch"
}
