# Sourced by the CI scripts that make user namespaces (.ci/README.md).
# user_namespaces_or_say NAME: whether this user can make a user namespace
# with private mounts; where not, one line, as NAME, naming the fix.
user_namespaces_or_say() {
    local error
    error=$(unshare --user --map-root-user --mount -- true 2>&1) && return
    echo "$1: cannot make a user namespace (${error//$'\n'/; }): allow them with sysctl user.max_user_namespaces=63000" \
        "(0 turns them off), and where the system restricts them to some programs," \
        "kernel.apparmor_restrict_unprivileged_userns=0 or kernel.unprivileged_userns_clone=1" >&2; return 1
}
# machine_root: whether this is the machine's root, not root of a user namespace that maps only some ids.
machine_root() { local map; ((EUID == 0)) && read -ra map </proc/self/uid_map && [[ ${map[*]} == "0 0 4294967295" ]]; }
