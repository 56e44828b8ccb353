# Loaded by every test file of .ci/tests (`load helpers`). Cases run their
# commands with bats' own `run` (`--separate-stderr` where standard output
# and error are told apart) and check them with plain [ ] and [[ ]].
bats_require_minimum_version 1.5.0

ci=$(cd -- "$BATS_TEST_DIRNAME/.." && pwd)

# bats shows what a failing case printed (and, given
# --print-output-on-failure, the last run's output): this adds the last
# run's status, and how a signalled command ended, which a failed check of
# them does not show.
teardown() {
    [[ -z ${status+set} ]] || echo "the last run's status: $status"
    [[ -z ${ended+set} ]] || echo "how it ended: $ended"
}

# settle COMMAND...: waits up to $settling seconds for COMMAND to succeed.
# A stand-in that waits to be stopped sleeps $outlasting seconds, longer,
# so that one left running fails the case.
settling=30
outlasting=$((2 * settling))
settle() {
    local tries
    for ((tries = 0; tries < settling * 10; tries++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# ended_by RECORD COMMAND...: runs COMMAND as a child of python3, which
# writes COMMAND's pid as RECORD's first line and how it ended as its
# second: "status N", or "signal NAME" where a signal ended it, which a
# shell's status cannot tell from an exit with 128 + N. COMMAND gets
# standard input, output and error alone of the caller's descriptors.
ended_by() {
    python3 -c 'import signal, subprocess, sys
with open(sys.argv[1], "w", buffering=1) as record:
    child = subprocess.Popen(sys.argv[2:])
    print(child.pid, file=record)
    code = child.wait()
    print(f"signal {signal.Signals(-code).name[3:]}" if code < 0 else f"status {code}",
          file=record)' "$@"
}
# signal_recorded SIGNAL RECORD: sends SIGNAL to the command ended_by runs.
signal_recorded() { kill "-$1" "$(head -n 1 -- "$2")"; }
# ended_of RECORD: how that command ended, once ended_by has returned.
ended_of() { sed -n 2p -- "$1"; }

# sandboxed FUNCTION [ARGUMENT...]: runs FUNCTION of the test file as a
# case where it cannot change the machine, whatever the tool under test
# does: bubblewrap binds the machine's / read-only in a user namespace of
# its own, and the case runs as root of another user namespace inside it,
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
# The case is a bash script read from fd 3: every function defined here,
# bats' `run` among them, the setting `run` reads, then FUNCTION, which
# runs under `set -eEuo pipefail` in /tmp/case, with HOME and TMPDIR
# there. It passes when FUNCTION returns; the first check or command that
# fails ends it, and case_failed says which. An apt-get that refuses all
# but indextargets (which reads apt's sources and changes nothing) comes
# first on PATH: a call fails the case.
sandboxed() {
    # The case's /proc is the machine's, bound writable for its id maps:
    # the machine's root, mapped to itself, could write its settings
    # there (/proc/sys). The scripts leg runs these tests as an unused id.
    # shellcheck source=../user-namespaces.bash
    source "$ci/user-namespaces.bash"
    if machine_root; then
        echo "run these tests as an ordinary user, or by bash .ci/run scripts," \
            "which runs them so for the machine's root" >&2
        return 1
    fi
    bwrap --unshare-user --unshare-pid --die-with-parent --ro-bind / / --bind /proc /proc \
        --dev /dev --tmpfs /tmp --tmpfs /mnt --ro-bind "$ci/.." /mnt/tree \
        unshare --user --map-root-user --mount --propagation private --pid --fork --kill-child \
        --mount-proc -- env --default-signal bash /dev/fd/3 "$@" 3< <(
            declare -f
            declare -p BATS_GUARANTEED_MINIMUM_VERSION settling outlasting
            cat <<'CASE'
ci=/mnt/tree/.ci
exec 3<&-
set -eEuo pipefail
trap 'case_failed $? "$@"' ERR
begin_case
"$@"
end_case
CASE
        ) </dev/null
}

# case_failed STATUS ARGUMENT...: a case's ERR trap, given the status of
# the command that failed and the arguments of the function it failed in.
# It says that command, the variables it names as they are, and what the
# last `run` gave. A subshell's failure is said where the subshell ends.
# shellcheck disable=SC2154 # status and output, which bats' run sets
case_failed() {
    ((BASHPID == 1)) || return 0
    local failed=$BASH_COMMAND name
    echo "failed, status $1, in ${FUNCNAME[1]}${2+ ${*:2}}: $failed"
    for name in $(grep -o -E '\$\{?#?[A-Za-z_][A-Za-z0-9_]*' <<<"$failed" | tr -d '${#' | sort -u)
    do
        case $name in
        status | output | lines | stderr | stderr_lines) ;;
        *) declare -p "$name" 2>/dev/null || true ;;
        esac
    done
    [[ -n ${BATS_RUN_COMMAND+set} ]] || return 0
    echo "the last run: $BATS_RUN_COMMAND"
    echo "its status: $status"
    printf 'its output:\n%s\n' "$output"
    [[ -z ${stderr+set} ]] || printf 'its standard error:\n%s\n' "$stderr"
} >&2

begin_case() {
    scratch=/tmp/case
    export HOME=$scratch/home TMPDIR=$scratch/tmp
    export XDG_CACHE_HOME=$HOME/.cache
    # Where `run --separate-stderr` keeps what it reads.
    BATS_TEST_TMPDIR=$scratch/bats
    mkdir -m 0700 "$scratch" "$HOME" "$TMPDIR" "$scratch/bin" "$BATS_TEST_TMPDIR"
    git config --global safe.directory '*'
    local apt_get
    apt_get=$(type -P apt-get) || { echo "apt-get not found (Debian package apt)" >&2; return 1; }
    cat >"$scratch/bin/apt-get" <<EOF
#!/bin/sh
[ "\$1" != indextargets ] || exec $apt_get "\$@"
echo "apt-get \$*" >>$scratch/apt-get-calls
echo "apt-get: refused in these tests" >&2
exit 1
EOF
    chmod +x "$scratch/bin/apt-get"
    export PATH=$scratch/bin:$PATH
    cd -- "$scratch" || return
    note_mounts
    entries=$(ls -A /tmp /dev/shm)
}
end_case() {
    [[ ! -e $scratch/apt-get-calls ]] || {
        echo "the case called apt-get, which would install on this machine:" \
            "$(head -n 3 -- "$scratch/apt-get-calls")" >&2
        return 1
    }
}

# stand_in NAME STAGE WHEN UNTIL: a NAME first on PATH, in $scratch/slow,
# that, given arguments that match the case pattern WHEN, notes STAGE in
# $scratch/log and waits: with UNTIL `go`, until $scratch/go exists, and
# then runs the NAME found on PATH now; with UNTIL `stopped`, $outlasting
# seconds, in its own process, which the tie of the tool that ran it
# reaches. Given other arguments, it is that NAME.
stand_in() {
    local wait
    case $4 in
    go) wait="until [ -e $scratch/go ]; do sleep 0.1; done" ;;
    stopped) wait="exec sleep $outlasting" ;;
    esac
    mkdir -p "$scratch/slow"
    cat >"$scratch/slow/$1" <<EOF
#!/bin/sh
case " \$* " in $3) echo $2 >>$scratch/log; $wait ;; esac
exec $(type -P "$1") "\$@"
EOF
    chmod +x "$scratch/slow/$1"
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
    local processes_left='' mounts_now in_tmpdir entries_now
    settle no_others || processes_left=$(others)
    [[ -z $processes_left ]]
    mounts_now=$(mount_points)
    [[ $mounts_now == "$mounts" ]]
    in_tmpdir=$(ls -A -- "$TMPDIR")
    [[ -z $in_tmpdir ]]
    entries_now=$(ls -A /tmp /dev/shm)
    [[ $entries_now == "$entries" ]]
}
# within_scratch PATH: PATH, a tool's output, lies in the case's scratch,
# which the case may write or remove.
within_scratch() { [[ -n $1 && $(realpath -m -- "$1") == "$scratch"/* ]]; }
