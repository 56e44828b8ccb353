# Sourced by the CI scripts that make namespaces (.ci/README.md).
# cannot_make NAME WHAT ERROR: one line, as NAME, that WHAT cannot be made here, with unshare's
# ERROR, why, and the way out: a plain chroot, a container and a kernel's setting told apart.
cannot_make() {
    local way="run CI on the machine, or in a container that allows namespaces (run --privileged)"
    if ! mountpoint -q / || [[ $3 == *"propagation: Invalid argument"* ]]; then
        # The kernel refuses a chrooted process a user namespace, whatever is bound where.
        way="/ is not a mount point, as in a plain chroot, where the kernel makes no user"
        way+=" namespace: run CI on the machine or in a container"
    elif [[ $2 == "a user namespace" ]]; then
        way="allow them with sysctl user.max_user_namespaces=63000 (0 turns them off), and"
        way+=" where the system restricts them to some programs,"
        way+=" kernel.apparmor_restrict_unprivileged_userns=0 or"
        way+=" kernel.unprivileged_userns_clone=1; or, where a container's profile denies"
        way+=" them, $way"
    else
        way="no CAP_SYS_ADMIN, or unshare denied, as in a container's default profile: $way"
    fi
    echo "$1: cannot make $2 (${3//$'\n'/; }): $way" >&2
}
# user_namespaces_or_say NAME: whether a user namespace, with mounts in it, can be made; else why.
user_namespaces_or_say() {
    local error
    error=$(unshare --user --map-root-user --mount -- true 2>&1) && return
    cannot_make "$1" "a user namespace" "$error"
    return 1
}
# contained: whether this tool runs as .ci/contain's COMMAND, PID 1 of its namespaces.
contained() { (($$ == 1)) && [[ ${CONTAINED:-} ]]; }
# machine_root: whether this is the machine's root, not root of a user namespace that maps only
# some ids.
machine_root() {
    local map
    ((EUID == 0)) && read -ra map </proc/self/uid_map && [[ ${map[*]} == "0 0 4294967295" ]]
}
# as_unused_id [FIRST]: `id`, a mapped id of no account or group, from FIRST (61000) on, which
# can write no file of the machine's and signal no process of another id, and `as`, the prefix
# that runs as it.
# shellcheck disable=SC2034 # both are the caller's
as_unused_id() {
    local first=${1:-61000} maps=(/proc/self/uid_map /proc/self/gid_map)
    for ((id = first; id < first + 1000; id++)); do
        awk -v id="$id" '$1 <= id && id < $1 + $3 { n++ } END { exit n != 2 }' "${maps[@]}" &&
            ! getent passwd "$id" >/dev/null && ! getent group "$id" >/dev/null &&
            as=(setpriv --reuid="$id" --regid="$id" --clear-groups) && return 0
    done
    echo "no user id from $first to $((first + 999)) is unused and mapped here:" \
        "there is no ordinary user to run as" >&2
    return 1
}
