# Sourced by the packing check and its tests, which build and run under
# valgrind for a minute: contain FAILURE-STATUS "$@" runs the script again,
# as PID 1 of a PID namespace of its own, with TMPDIR a scratch directory
# of its own, and exits with its status. So however the run ends (SIGINT,
# SIGTERM, SIGHUP and SIGKILL included):
# - every process it started ends with it: when PID 1 of a namespace
#   ends, the kernel kills every other process in it;
# - its scratch, and whatever the compilers and tools left in TMPDIR, is
#   removed when it ends, or, where it could not be (SIGKILL), by the next
#   run of the same script with the same TMPDIR: it removes every scratch
#   directory of that script that is not locked by a run still going.
# The run again is the one contain returns to, with `scratch` set; where
# the namespace cannot be made, contain says why and exits FAILURE-STATUS.
# An ordinary user needs a user namespace for it (.ci/user-namespaces.bash).
contain() {
    local failure=$1
    shift
    if (($$ == 1)) && [[ ${CONTAINED_SCRATCH:-} ]]; then
        scratch=$CONTAINED_SCRATCH
        unset CONTAINED_SCRATCH
        return 0
    fi
    local name parent namespace=(unshare --pid --fork --kill-child) ci
    name=$(basename -- "$0")
    ci=$(dirname -- "$0")/../.ci
    # Every delete is remove-tree's: it follows no link and crosses no mount.
    contain_remove=("$ci/remove-tree")
    if ((EUID != 0)); then
        # shellcheck source=../.ci/user-namespaces.bash
        source "$ci/user-namespaces.bash"
        user_namespaces_or_say "$name" || exit "$failure"
        namespace=(unshare --user --map-current-user --pid --fork --kill-child)
    fi
    parent=${TMPDIR:-/tmp}
    # A run holds a lock on its scratch directory until it and every
    # process it started have ended; one that takes the lock removes the
    # directory while holding it.
    find "$parent" -mindepth 1 -maxdepth 1 -type d -name "$name.*" -uid "$EUID" \
        -exec flock --nonblock {} "${contain_remove[@]}" {} \;
    # Locked once made; made again if a run removing its stale ones took it
    # first.
    while :; do
        scratch=$(mktemp -d "$parent/$name.XXXXXX")
        exec {lock}<"$scratch"
        flock "$lock"
        [[ /dev/fd/$lock -ef $scratch ]] && break
        exec {lock}<&-
    done
    trap '"${contain_remove[@]}" "$scratch"' EXIT
    # A signal ends the namespace: its PID 1, unshare's child, is killed
    # (the kernel then kills the rest, and unshare ends once all have);
    # then the scratch goes, and this script ends by the same signal.
    local signal
    for signal in INT TERM HUP; do
        # shellcheck disable=SC2064 # the signal is expanded now, the rest when it comes
        trap "stop $signal" "$signal"
    done
    stop() {
        local init=
        read -r init _ 2>/dev/null <"/proc/$child/task/$child/children" || true
        kill -KILL "${init:-$child}" 2>/dev/null || true
        wait "$child" || true
        "${contain_remove[@]}" "$scratch"
        trap - "$1" EXIT
        kill -"$1" "$$"
    }
    # setpriv: unshare ends with this script, SIGKILL included, and its
    # child, PID 1 of the namespace, with unshare (--kill-child). bash
    # starts a command in the background with SIGINT and SIGQUIT ignored,
    # which no script under it could then trap: env restores them.
    CONTAINED_SCRATCH=$scratch TMPDIR=$scratch setpriv --pdeathsig KILL \
        env --default-signal=INT,QUIT "${namespace[@]}" -- "$0" "$@" &
    child=$!
    local status=0
    wait "$child" || status=$?
    exit "$status"
}
