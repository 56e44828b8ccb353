# Sourced by .ci/run and .ci/in-root: what both need of the sandbox and the tree (.ci/README.md).

# sandbox_ready NAME: whether bubblewrap can make its sandbox here, as `as` (as_unused_id) runs
# it; where not, one line, as NAME, with bubblewrap's own words and the way out. git's variables
# of a hook are no business of the sandbox's: they are cleared.
sandbox_ready() {
    local said
    as_unused_id || return 1
    unset_git_locals
    command -v bwrap >/dev/null ||
        { echo "$1: bwrap not found (Debian package bubblewrap)" >&2; return 1; }
    said=$("${as[@]}" bwrap "${as_id[@]}" --ro-bind / / --unshare-pid --die-with-parent true \
        2>&1) && return 0
    echo "$1: bubblewrap cannot make its sandbox here (${said//$'\n'/; }): run it on a machine" \
        "or VM whose kernel lets users make namespaces (user.max_user_namespaces above 0), or in" \
        "a container that allows them (not a plain chroot, nor a container's default profile)" >&2
    return 1
}

# as_unused_id: `as`, the prefix that runs bubblewrap as a user id that no account or group has,
# from 61000 on, for the machine's root, who only installs: root mapped to itself could write
# the machine's files and kernel settings. Root of a user namespace (of a container, or of
# in-root) runs bubblewrap as it is, which would keep every capability in the sandbox and could
# make the machine's binds writable again: `as_id` has bubblewrap run the sandbox as 61000 of a
# user namespace of its own. Any other user runs as it is.
# shellcheck disable=SC2034 # `as` and `as_id` are the caller's
as_unused_id() {
    local id map
    as=() as_id=()
    ((EUID == 0)) || return 0
    read -ra map </proc/self/uid_map
    [[ ${map[*]} == "0 0 4294967295" ]] ||
        { as_id=(--unshare-user --uid 61000 --gid 61000) && return 0; }
    for ((id = 61000; id < 62000; id++)); do
        getent passwd "$id" >/dev/null || getent group "$id" >/dev/null ||
            { as=(setpriv --reuid="$id" --regid="$id" --clear-groups); return 0; }
    done
    echo "no user id from 61000 to 61999 is free of accounts and groups: none to run as" >&2
    return 1
}

# sandbox NAME TREE COMMAND...: replaces this process with COMMAND, run as `as` in the sandbox
# of every run: the machine read-only, /tmp a tmpfs of its own (TMPDIR, HOME at /tmp/home), and
# the files of the git working tree TREE in /tmp/tree, where COMMAND starts. The caller packs
# them, as it can read them where `as` may not (under a home of mode 0700), into a file that is
# gone once open; the sandbox unpacks them. Of the caller's descriptors, 0 to 2 go in, and 4,
# which the caller sets: /dev/null, or a Debian root's tarball, which may lie where `as` cannot
# enter, and which the sandbox opens afresh as /dev/fd/4. It ends with this process, whatever
# ends it, and everything in it goes: its processes with its PID namespace, its files with its
# tmpfs. A session of its own, so that nothing in it can write input to the caller's terminal.
# Returns where TREE cannot be packed (git or tar says why); where the copy cannot be unpacked,
# the sandbox ends with status 125, saying so as NAME.
sandbox() {
    local name=$1 tree=$2 pack fd opened
    shift 2
    pack=$(mktemp) || return 1
    exec 3<"$pack" 5>"$pack"
    opened=$?
    rm -f -- "$pack"
    ((opened == 0)) && pack_tree "$tree" >&5 || return 1
    for fd in /proc/"$BASHPID"/fd/*; do
        fd=${fd##*/}
        ((fd < 5 || fd == 255)) || eval "exec $fd>&-"
    done
    exec "${as[@]}" bwrap "${as_id[@]}" --ro-bind / / --dev /dev --proc /proc --tmpfs /tmp \
        --unshare-pid --die-with-parent --new-session --dir /tmp/home --dir /tmp/tree \
        --setenv HOME /tmp/home --setenv TMPDIR /tmp --chdir /tmp/tree \
        bash -c 'tar -xf - <&3 && exec "${@:2}" 3<&-
            echo "$1: the copy of the working tree could not be unpacked (see above)" >&2
            exit 125' sandbox "$name" "$@"
}

# unset_git_locals: clears git's variables of a repository, which a git hook sets (GIT_DIR,
# GIT_INDEX_FILE): they would lead git, in a copy, to the tree's repository.
unset_git_locals() {
    local locals
    mapfile -t locals < <(git rev-parse --local-env-vars) && unset "${locals[@]}"
}

# pack_tree TREE: a tar, on standard output, of the files of the git working tree TREE that git
# knows or would add, as they stand.
pack_tree() (
    set -o pipefail
    unset_git_locals
    git -c safe.directory='*' -C "$1" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' file; do
            [[ ! -e $1/$file && ! -L $1/$file ]] || printf '%s\0' "$file"
        done | tar -C "$1" --null --no-recursion --files-from=- -cf -
)

# index_tree DIRECTORY: makes DIRECTORY a new repository whose index holds exactly its files.
index_tree() (
    unset_git_locals
    git -C "$1" -c init.defaultBranch=main init -q && git -C "$1" add --all --force
)

# copy_tree TREE DESTINATION: the files of the git working tree TREE, as pack_tree takes them,
# copied to DESTINATION, made a repository by index_tree.
copy_tree() (
    set -o pipefail
    mkdir -p -- "$2" && pack_tree "$1" | tar -C "$2" --no-same-owner -xf - && index_tree "$2"
)
