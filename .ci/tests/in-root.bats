#!/usr/bin/env bats
# What .ci/in-root promises, a case each, in a small root made of this
# machine's own programs and libraries. Each case runs where it cannot
# change the machine (helpers.bash).
#
#   bats .ci/tests/in-root.bats

# shellcheck disable=SC2154 # ci, scratch and outlasting, which helpers.bash sets
load helpers

# fake_root [EDIT...]: $scratch/root.tar, a root that holds the programs
# the cases run, with their libraries, a /marker, and in its /dev a device
# node and a file, which in-root leaves out; EDIT, if given, is run in the
# root's directory before it is packed.
fake_root() {
    local dir=$scratch/fake-root tool files=() libraries library
    mkdir -p "$dir"/{usr/bin,usr/lib,usr/lib64,proc,tmp}
    ln -s usr/bin "$dir/bin" && ln -s usr/lib "$dir/lib" && ln -s usr/lib64 "$dir/lib64"
    for tool in bash sh env cat git xargs sha256sum sort head od sed tr touch sleep unshare true \
        stat; do
        files+=("$(type -P "$tool")")
    done
    mapfile -t libraries < <(ldd "${files[@]}" |
        awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*[^:]$/ { print $1 }' | sort -u)
    cp -L -t "$dir/usr/bin" -- "${files[@]}"
    for library in "${libraries[@]}"; do
        cp -L --parents -- "$library" "$dir"
    done
    echo "the tarball's own" >"$dir/marker"
    (($# == 0)) || (cd -- "$dir" && "$@")
    tar -C "$dir" -cf "$scratch/root.tar" .
    python3 -c '
import io, sys, tarfile
with tarfile.open(sys.argv[1], "a") as tar:
    for name, kind in (("./dev/", tarfile.DIRTYPE), ("./dev/null", tarfile.CHRTYPE),
                       ("./dev/from-the-tarball", tarfile.REGTYPE)):
        member = tarfile.TarInfo(name)
        member.type, member.mode, member.devmajor, member.devminor = kind, 0o755, 1, 3
        tar.addfile(member, io.BytesIO() if kind == tarfile.REGTYPE else None)
' "$scratch/root.tar"
    checksum=$(sha256sum <"$scratch/root.tar")
}
expect_tarball_as_it_was() { [[ $(sha256sum <"$scratch/root.tar") == "$checksum" ]]; }
in_root() { "$ci/in-root" "$scratch/root.tar" "$@"; } # in_root COMMAND...
given() { "$ci/in-root" "$@"; }                       # given ROOT.tar COMMAND...

# status_is STATUS COMMAND...: in-root's status is COMMAND's, and in-root
# says nothing of its own.
status_is() {
    fake_root
    run --separate-stderr in_root "${@:2}"
    [ "$status" -eq "$1" ]
    [ -z "$stderr" ]
}
@test "COMMAND exits 0: status 0, nothing else said" { sandboxed status_is 0 true; }
@test "COMMAND exits 1: status 1, nothing else said" { sandboxed status_is 1 sh -c "exit 1"; }
@test "COMMAND exits 125: status 125, nothing else said" {
    sandboxed status_is 125 sh -c "exit 125"
}
@test "COMMAND killed by SIGTERM: status 143, nothing else said" {
    sandboxed status_is 143 sh -c 'kill -TERM $$'
}

# COMMAND's standard error is the caller's, never read as in-root's report:
# a line like the report's own leaves the status COMMAND's.
error_passed() {
    fake_root
    run --separate-stderr in_root sh -c 'echo "{ \"exit-code\": 0 }" >&2; exit 3'
    [ "$status" -eq 3 ]
    [ "$stderr" == '{ "exit-code": 0 }' ]
}
@test "COMMAND's standard error is the caller's, even a line like bubblewrap's report" {
    sandboxed error_passed
}

# not_found COMMAND...: status 127, the shell's one line naming COMMAND,
# which no word of it is taken for an option of in-root's.
not_found() {
    fake_root
    run -127 --separate-stderr in_root "$@"
    local said="^bash: line [0-9]+: exec: $1: not found\$"
    [[ $stderr =~ $said ]]
}
@test "a COMMAND not found: status 127, said so" { sandboxed not_found no-such-command; }
@test "a COMMAND -l is a command, not found: status 127" { sandboxed not_found -l; }
@test "a COMMAND -a NAME is a command, not found: status 127" { sandboxed not_found -a NAME true; }

# A ROOT.tar that looks like an option, relative to the caller's directory.
root_like_an_option() {
    fake_root
    mv -- "$scratch/root.tar" "$scratch/-l"
    run --separate-stderr "$ci/in-root" -l cat /marker
    [ "$status" -eq 0 ]
    [ "$output" == "the tarball's own" ]
}
@test "a ROOT.tar named -l is the caller's file" { sandboxed root_like_an_option; }

relative_root() {
    fake_root
    mkdir "$scratch/elsewhere"
    run --separate-stderr env -C "$scratch/elsewhere" "$ci/in-root" ../root.tar cat /marker
    [ "$status" -eq 0 ]
    [ "$output" == "the tarball's own" ]
}
@test "a relative ROOT.tar is found from the caller's directory" { sandboxed relative_root; }
deleted_directory() {
    fake_root
    mkdir "$scratch/gone" && cd "$scratch/gone" && rmdir "$scratch/gone"
    run --separate-stderr "$ci/in-root" "$scratch/root.tar" true
    [ "$status" -eq 0 ]
    [ "${#stderr_lines[@]}" -le 1 ]
}
@test "run from a deleted directory: COMMAND runs, bash's one line said" {
    sandboxed deleted_directory
}
under_dev_shm() {
    fake_root
    mkdir -p /dev/shm/case && mv -- "$scratch/root.tar" /dev/shm/case/
    run --separate-stderr env -C /dev/shm/case "$ci/in-root" root.tar cat /marker
    [ "$status" -eq 0 ]
    [ "$output" == "the tarball's own" ]
}
@test "run from /dev/shm, which in-root covers, with ROOT.tar there, it reads it all the same" {
    sandboxed under_dev_shm
}

# refused PATTERN COMMAND...: COMMAND, which runs in-root, ends with status
# 125 and one line "in-root: ..." matching PATTERN, and leaves nothing.
refused() {
    run --separate-stderr "${@:2}"
    [ "$status" -eq 125 ]
    [ "${#stderr_lines[@]}" -eq 1 ]
    local said="^in-root: $1"
    [[ $stderr =~ $said ]]
    expect_nothing_left
}
@test "an empty ROOT.tar: status 125, one line naming the fix" {
    sandboxed refused \
        'ROOT.tar is empty: name a Debian root tarball, e\.g\. "\$\(\.ci/debian13-root\)"$' \
        given "" true
}
typo_creates_nothing() {
    refused "$scratch/typo: no such file" "$ci/in-root" "$scratch/typo" true
    [[ ! -e $scratch/typo ]]
}
@test "a ROOT.tar that does not exist: status 125, said so, nothing made" {
    sandboxed typo_creates_nothing
}
@test "a directory for ROOT.tar: status 125, said not a file" {
    sandboxed refused "/tmp is not a file" given /tmp true
}
not_a_tarball() {
    echo "no tarball" >"$scratch/text"
    refused "$scratch/text is not a tarball that tar can unpack: tar: " \
        "$ci/in-root" "$scratch/text" true
}
@test "a file that is no tarball: status 125, tar's words" { sandboxed not_a_tarball; }
root_lacks_bash() {
    fake_root rm usr/bin/bash
    refused "$scratch/root.tar is not a Debian root: it lacks /bin/bash" in_root true
}
@test "a root without bash: status 125, what it lacks named" { sandboxed root_lacks_bash; }
# The tree is copied to /src: a /src that leads out of the root must not
# take the copy along.
src_leads_out() {
    mkdir "$scratch/outside"
    fake_root ln -s "$scratch/outside" src
    refused "$scratch/root.tar is not a Debian root to run in: its /src is a symbolic link" \
        in_root true
    [[ -z $(ls -A "$scratch/outside") ]]
}
@test "a root whose /src is a symbolic link out of it: status 125, said so, nothing written there" {
    sandboxed src_leads_out
}
tmp_is_a_file() {
    fake_root eval 'rm -r tmp && touch tmp'
    refused "$scratch/root.tar is not a Debian root to run in: its /tmp: .*File exists" in_root true
}
@test "a root whose /tmp is a file: status 125, said so" { sandboxed tmp_is_a_file; }
no_command() {
    fake_root
    refused "usage: .*in-root ROOT\.tar COMMAND" "$ci/in-root" "$scratch/root.tar"
}
@test "no COMMAND: status 125, the usage" { sandboxed no_command; }
# The last step before COMMAND fails: the root's bash names an interpreter
# the root lacks.
fails_late() {
    fake_root eval 'rm usr/bin/bash && printf "#!/nowhere/sh\n" >usr/bin/bash &&
        chmod +x usr/bin/bash'
    refused "setting up the run in $scratch/root\.tar failed: .*/bin/bash" in_root true
}
@test "the sandbox failing to start COMMAND: status 125, the step named" { sandboxed fails_late; }
# bubblewrap killed while COMMAND runs, which has said it began.
bwrap_killed() {
    local job ended=0 said
    fake_root
    in_root sh -c "echo began; exec sleep $outlasting" >"$scratch/stdout" 2>"$scratch/stderr" &
    job=$!
    settle test -s "$scratch/stdout"
    pkill -KILL -x bwrap
    wait "$job" || ended=$?
    said=$(<"$scratch/stderr")
    local expected="in-root: bubblewrap ended, killed, once COMMAND's sandbox had started"
    expected+=" and before COMMAND ended"
    [ "$said" == "$expected" ]
    [ "$ended" -eq 125 ]
}
@test "bubblewrap killed while COMMAND runs: status 125, one line that says so" {
    sandboxed bwrap_killed
}
# As root of a user namespace that may make none below it, as with
# user.max_user_namespaces=0.
namespaces_off() {
    fake_root
    refused \
        "cannot make a user namespace \(.*\): allow them with sysctl user\.max_user_namespaces=" \
        unshare --user --map-root-user -- \
        bash -c 'echo 0 >/proc/sys/user/max_user_namespaces && exec "$@"' - \
        "$ci/in-root" "$scratch/root.tar" true
}
@test "user namespaces turned off: status 125, the sysctl named" { sandboxed namespaces_off; }

# tree KIND DIR: a working tree of this repository's HEAD at DIR, with the
# CI scripts as they are here: a git worktree, a --shared clone, one on a
# detached HEAD, or files without git (as git archive gives).
tree() {
    case $1 in
    worktree) git clone -q -- "$ci/.." "$2.base" && git -C "$2.base" worktree add -q "$2" ;;
    shared) git clone -q --shared -- "$ci/.." "$2" ;;
    detached) git clone -q --shared -- "$ci/.." "$2" && git -C "$2" checkout -q --detach ;;
    archive) mkdir -p "$2" && git -C "$ci/.." archive HEAD | tar -C "$2" -xf - ;;
    esac
    find "$ci" -maxdepth 1 -type f -exec cp -t "$2/.ci/" -- {} +
}
not_git() {
    fake_root
    tree archive "$scratch/tree"
    refused "copying this working tree to /src failed: .*git" \
        "$scratch/tree/.ci/in-root" "$scratch/root.tar" true
}
@test "a tree git cannot read: status 125, git named" { sandboxed not_git; }

# copied KIND [AS...]: a tree of KIND with uncommitted work (a tracked
# file that .gitignore would ignore, committed; then a tracked file
# edited, one deleted, one file added) is copied whole: at /src, its
# HEAD commit and each file git lists, with its checksum, as they are in
# the tree; in-root run through AS, if given.
copied() {
    local kind=$1 contents expected
    shift
    fake_root
    tree "$kind" "$scratch/tree"
    mkdir -p "$scratch/tree/build" && echo kept >"$scratch/tree/build/tracked"
    git -C "$scratch/tree" add --force build/tracked
    git -C "$scratch/tree" -c user.name=test -c user.email=test@invalid \
        commit -q -m "a tracked file under build/"
    echo "// edited" >>"$scratch/tree/main.cpp"
    rm "$scratch/tree/README.md"
    echo new >"$scratch/tree/untracked-file"
    # git log reads HEAD's commit object, which a copy without the
    # repository's objects cannot.
    contents='git log -1 --format=%H && git ls-files -z | xargs -0 sha256sum | sort'
    expected=$(cd -- "$scratch/tree" && git add --all && bash -c "$contents")
    git -C "$scratch/tree" reset -q
    run --separate-stderr "$@" "$scratch/tree/.ci/in-root" "$scratch/root.tar" \
        bash -c "$contents; exit 3"
    [ "$status" -eq 3 ]
    [ -z "$stderr" ]
    [ -n "$expected" ]
    [ "$output" == "$expected" ]
}
@test "a worktree is copied whole, with its HEAD" { sandboxed copied worktree; }
@test "a --shared clone is copied whole, with its HEAD" { sandboxed copied shared; }
@test "a tree on a detached HEAD is copied whole" { sandboxed copied detached; }
# As from a git hook under `git commit -a`, which names the tree's index.
hook_variables() {
    fake_root
    tree shared "$scratch/tree"
    echo new >"$scratch/tree/untracked-file"
    local before
    before=$(cksum <"$scratch/tree/.git/index")
    run --separate-stderr \
        env GIT_DIR="$scratch/tree/.git" GIT_INDEX_FILE="$scratch/tree/.git/index" \
        "$scratch/tree/.ci/in-root" "$scratch/root.tar" true
    [ "$status" -eq 0 ]
    [ "$(cksum <"$scratch/tree/.git/index")" == "$before" ]
}
@test "with a git hook's GIT_DIR and GIT_INDEX_FILE, the tree's index is left as it was" {
    sandboxed hook_variables
}
@test "run by an ordinary user, the tree is copied whole" {
    sandboxed copied shared unshare --user --map-user=65534 --map-group=65534 --
}

# inside SCRIPT: SCRIPT run by bash in the root, which ends with status 0;
# its output is what it prints.
inside() {
    fake_root
    run --separate-stderr in_root bash -c "$1"
    [ "$status" -eq 0 ]
}
devices() {
    inside 'echo x >/dev/null && [[ $(head -c 3 /dev/zero | od -An -tx1) == " 00 00 00" ]] &&
        ! echo x 2>/dev/null >/dev/full && [[ ! -e /dev/from-the-tarball ]] && echo bound'
    [ "$output" == bound ]
}
@test "/dev/null, /dev/zero and /dev/full are the machine's; the tarball's /dev is left out" {
    sandboxed devices
}
# The same root for every caller: the archive's modes less 022, not less
# the caller's umask.
modes_kept() {
    fake_root
    run --separate-stderr bash -c 'umask 077 && exec "$@"' - "$ci/in-root" "$scratch/root.tar" \
        sh -c 'stat -c %a /marker /usr/bin | tr "\n" " "'
    [ "$status" -eq 0 ]
    [ "$output" == "644 755 " ]
}
@test "the root's modes are the archive's less 022, whatever the caller's umask" {
    sandboxed modes_kept
}

output_closed() {
    fake_root
    run --separate-stderr bash -c 'exec >&- && exec "$@"' - "$ci/in-root" "$scratch/root.tar" \
        bash -c 'echo x 2>/dev/null || echo "closed too" >&2'
    [ "$status" -eq 0 ]
    [ "$stderr" == "closed too" ]
}
@test "a closed standard output is closed for COMMAND too" { sandboxed output_closed; }

input_passed() {
    fake_root
    run --separate-stderr in_root cat <<<"the caller's input"
    [ "$status" -eq 0 ]
    [ "$output" == "the caller's input" ]
}
@test "COMMAND reads the caller's standard input" { sandboxed input_passed; }

# A clean environment: PATH, HOME, LANG and CI, if set; PWD, SHLVL and _
# are what a shell adds.
environment() {
    fake_root
    run --separate-stderr env CI=yes LANG=C TMPDIR="$scratch" "$ci/in-root" "$scratch/root.tar" env
    [ "$status" -eq 0 ]
    local seen
    seen=$(grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=' <<<"$output" | sort | tr '\n' ' ')
    [ "$seen" == "CI=yes HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin " ]
}
@test "COMMAND's environment is PATH, HOME=/root, LANG=C.UTF-8 and CI" { sandboxed environment; }

# The tree, and TMPDIR, on a file system mounted noexec: the copy still runs.
noexec_tmp() {
    fake_root
    tree shared "$scratch/tree"
    mount --bind "$scratch/tree" "$scratch/tree"
    mount -o remount,bind,noexec "$scratch/tree"
    run --separate-stderr env TMPDIR="$scratch/tree" \
        bash "$scratch/tree/.ci/in-root" "$scratch/root.tar" ./.ci/copy-tree
    umount "$scratch/tree"
    [ "$status" -eq 2 ]
    grep -q -E "^usage: " <<<"$stderr"
}
@test "a tree and TMPDIR mounted noexec: the copy runs" { sandboxed noexec_tmp; }

# COMMAND sees the mounts promised and no more (the machine's root
# detached), each of the kind promised; what it writes stays in the run:
# the tarball as it was, and nothing left.
mounts_promised() {
    # Each mount point, and the file system's type of those whose kind is promised.
    inside 'touch /src/new /tmp/new /dev/shm/new &&
        sed -E -e "s/^([^ ]+ ){4}([^ ]+) .* - ([^ ]+) .*/\2:\3/" \
            -e "/^\/(dev|dev\/pts|dev\/shm|proc|tmp):/!s/:.*//" /proc/self/mountinfo |
            sort | tr "\n" " "'
    local promised=(/ /dev/full /dev/null /dev/pts:devpts /dev/random /dev/shm:tmpfs /dev/tty
        /dev/urandom /dev/zero /dev:tmpfs /proc:proc /tmp:tmpfs)
    [ "$output" == "${promised[*]} " ]
    expect_tarball_as_it_was
    expect_nothing_left
}
@test "COMMAND sees the mounts promised; the tarball as it was, nothing left" {
    sandboxed mounts_promised
}

# The scripts leg makes user namespaces in a root, which the kernel
# refuses to a chrooted process, and in them PID namespaces with a /proc
# of their own, which it refuses where parts of every /proc are covered.
user_namespace_inside() {
    inside 'unshare --user --map-root-user --mount --pid --fork --mount-proc true && echo made'
    [ "$output" == made ]
}
@test "COMMAND can make a user namespace with a /proc of its own" {
    sandboxed user_namespace_inside
}
# Root there keeps every capability, and so does what it runs, for an
# ordinary user too, whose bounding set bubblewrap would empty: a program
# that makes a namespace without a user namespace of its own needs them.
capabilities_inside() {
    fake_root
    run --separate-stderr unshare --user --map-user=65534 --map-group=65534 -- \
        "$ci/in-root" "$scratch/root.tar" \
        sh -c 'sh -c "unshare --mount --pid --fork true" && echo made'
    [ "$status" -eq 0 ]
    [ "$output" == made ]
}
@test "COMMAND, root there, keeps its capabilities for what it runs" {
    sandboxed capabilities_inside
}

# A tar that notes when it unpacks and waits there (stand_in, with UNTIL).
slow_tar() { stand_in tar unpacking '*" --extract "*' "$1"; }
# stopped SIGNAL STAGE: in-root, sent SIGNAL while it unpacks the tarball
# (a stand-in tar that waits to be stopped) or while COMMAND, a sleep that
# says it runs, runs, ends by SIGNAL and leaves nothing, the tarball as it
# was. Either signal ends in-root's contain at once, whose ties end the rest.
stopped() {
    local signal=$1 stage=$2 job ended
    fake_root
    [[ $stage != unpacking ]] || slow_tar stopped
    PATH=$scratch/slow:$PATH ended_by "$scratch/ended" "$ci/in-root" "$scratch/root.tar" \
        bash -c "echo running; exec sleep $outlasting" >"$scratch/stdout" &
    job=$!
    settle grep -q -s -x "$stage" "$scratch/log" "$scratch/stdout"
    signal_recorded "$signal" "$scratch/ended"
    wait "$job"
    ended=$(ended_of "$scratch/ended")
    [ "$ended" == "signal $signal" ]
    expect_nothing_left
    expect_tarball_as_it_was
}
@test "SIGKILLed while it unpacks the tarball: ends by it, nothing left, the tarball as it was" {
    sandboxed stopped KILL unpacking
}
@test "SIGTERMed while it waits for COMMAND: ends by it, nothing left, the tarball as it was" {
    sandboxed stopped TERM running
}

# The tarball unlinked while in-root unpacks it, as debian13-root unlinks
# one it replaces: in-root reads it to its end all the same.
unlinked_meanwhile() {
    local job ended=0
    fake_root
    slow_tar go
    PATH=$scratch/slow:$PATH in_root cat /marker >"$scratch/stdout" &
    job=$!
    settle grep -q -s -x unpacking "$scratch/log"
    rm "$scratch/root.tar"
    touch "$scratch/go"
    wait "$job" || ended=$?
    [ "$ended" -eq 0 ]
    [ "$(<"$scratch/stdout")" == "the tarball's own" ]
}
@test "a tarball unlinked while in-root unpacks it is read to its end" {
    sandboxed unlinked_meanwhile
}
