# Sourced by .ci/run and .ci/in-root: what both need of the sandbox and the tree (.ci/README.md).

# sandbox_or_say NAME: whether bubblewrap can make its sandbox here, as `as` runs it; where not,
# one line, as NAME, with bubblewrap's own words and the way out.
sandbox_or_say() {
    local said fd
    # The caller's descriptors but 0 to 2 (and bash's own, 255) are no business of the sandbox's.
    for fd in /proc/$$/fd/*; do
        fd=${fd##*/}
        ((fd < 3 || fd == 255)) || eval "exec $fd>&-"
    done
    command -v bwrap >/dev/null ||
        { echo "$1: bwrap not found (Debian package bubblewrap)" >&2; return 1; }
    said=$("${as[@]}" bwrap --ro-bind / / --unshare-pid --die-with-parent true 2>&1) && return 0
    echo "$1: bubblewrap cannot make its sandbox here (${said//$'\n'/; }): run it on a machine" \
        "or VM whose kernel lets users make namespaces (user.max_user_namespaces above 0), or in" \
        "a container that allows them (not a plain chroot, nor a container's default profile)" >&2
    return 1
}

# as_unused_id: `as`, the prefix that runs a command as a user id that no account or group has,
# from 61000 on, for the machine's root, who only installs: root mapped to itself could write
# the machine's files and kernel settings. Root of a user namespace, and any other user, run as
# they are (`as` empty).
# shellcheck disable=SC2034 # `as` is the caller's
as_unused_id() {
    local id map
    as=()
    ((EUID == 0)) && read -ra map </proc/self/uid_map && [[ ${map[*]} == "0 0 4294967295" ]] ||
        return 0
    for ((id = 61000; id < 62000; id++)); do
        getent passwd "$id" >/dev/null || getent group "$id" >/dev/null ||
            { as=(setpriv --reuid="$id" --regid="$id" --clear-groups); return 0; }
    done
    echo "no user id from 61000 to 61999 is free of accounts and groups: none to run as" >&2
    return 1
}

# copy_tree TREE DESTINATION: the files of the git working tree TREE that git knows or would
# add, as they stand, copied to DESTINATION, a new repository whose index holds exactly those.
# A git hook's variables (GIT_DIR, GIT_INDEX_FILE) would lead git to the tree's repository.
copy_tree() (
    mapfile -t locals < <(git rev-parse --local-env-vars) && unset "${locals[@]}"
    mkdir -p -- "$2" &&
        git -c safe.directory='*' -C "$1" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
            [[ ! -e $1/$file && ! -L $1/$file ]] || printf '%s\0' "$file"
        done | tar -C "$1" --null --no-recursion --files-from=- -cf - |
        tar -C "$2" --no-same-owner -xf - &&
        git -C "$2" -c init.defaultBranch=main init -q && git -C "$2" add --all --force
)
