# Sourced by the CI scripts that enter a user namespace or need to know
# whether they run as the machine's root: .ci/in-root, .ci/run,
# .ci/contain, .ci/debian13-root, .ci/tests/run.bats and
# .ci/tests/sandbox.bash. In a user
# namespace of its own, any user is root over the namespace's mounts and
# processes, and over nothing else: that is how these scripts mount,
# switch roots and run as root without root.

# user_namespaces_or_say NAME: whether this user can make a user namespace
# with private mounts; where not, one line, as NAME, naming the fix.
user_namespaces_or_say() {
    local error
    error=$(unshare --user --map-root-user --mount -- true 2>&1) && return 0
    echo "$1: cannot make a user namespace (${error//$'\n'/; }): allow them with" \
        "sysctl user.max_user_namespaces=63000 (0 turns them off), and where the system restricts" \
        "them to some programs, kernel.apparmor_restrict_unprivileged_userns=0" \
        "or kernel.unprivileged_userns_clone=1" >&2
    return 1
}

# machine_root: whether this process is the machine's root, not root of a
# user namespace that maps only some ids (unshare --map-root-user), where
# root may not install packages or map the ids a root of Debian needs.
machine_root() {
    local map
    map=$(</proc/self/uid_map) || return 1
    ((EUID == 0)) && [[ $(echo $map) == "0 0 4294967295" ]]
}
