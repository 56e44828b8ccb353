#!/usr/bin/env bats
# What .ci/in-root promises, a case each, in a small root made of this
# machine's own programs and libraries. Each case runs where it cannot
# change the machine (sandbox.bash).
#
#   bats .ci/tests/in-root.bats

# shellcheck disable=SC2154 # ci and scratch, which sandbox.bash sets
load sandbox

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
    mapfile -t libraries < <(ldd "${files[@]}" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*[^:]$/ { print $1 }' | sort -u)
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
    for name, kind in (("./dev/", tarfile.DIRTYPE), ("./dev/null", tarfile.CHRTYPE), ("./dev/from-the-tarball", tarfile.REGTYPE)):
        member = tarfile.TarInfo(name)
        member.type, member.mode, member.devmajor, member.devminor = kind, 0o755, 1, 3
        tar.addfile(member, io.BytesIO() if kind == tarfile.REGTYPE else None)
' "$scratch/root.tar"
    checksum=$(sha256sum <"$scratch/root.tar")
}
expect_tarball_as_it_was() {
    [[ $(sha256sum <"$scratch/root.tar") == "$checksum" ]] || fail "the tarball changed"
}
in_root() { "$ci/in-root" "$scratch/root.tar" "$@"; } # in_root COMMAND...
given() { "$ci/in-root" "$@"; }                       # given ROOT.tar COMMAND...

# status_is STATUS COMMAND...: in-root's status is COMMAND's, and in-root
# says nothing of its own.
status_is() {
    fake_root
    outcome in_root "${@:2}"
    expect_status "$1"
    expect_quiet
}
@test "COMMAND exits 0: status 0, nothing else said" { sandboxed status_is 0 true; }
@test "COMMAND exits 1: status 1, nothing else said" { sandboxed status_is 1 sh -c "exit 1"; }
@test "COMMAND exits 125: status 125, nothing else said" { sandboxed status_is 125 sh -c "exit 125"; }
@test "COMMAND killed by SIGTERM: status 143, nothing else said" { sandboxed status_is 143 sh -c 'kill -TERM $$'; }

# COMMAND's standard error is the caller's, never read as in-root's report:
# a line like the report's own leaves the status COMMAND's.
error_passed() {
    fake_root
    outcome in_root sh -c 'echo "{ \"exit-code\": 0 }" >&2; exit 3'
    expect_status 3
    expect_line '^\{ "exit-code": 0 \}$'
}
@test "COMMAND's standard error is the caller's, even a line like bubblewrap's report" { sandboxed error_passed; }

# not_found COMMAND...: status 127, the shell's one line naming COMMAND,
# which no word of it is taken for an option of in-root's.
not_found() {
    fake_root
    outcome in_root "$@"
    expect_status 127
    expect_line "^bash: line [0-9]+: exec: $1: not found$"
}
@test "a COMMAND not found: status 127, said so" { sandboxed not_found no-such-command; }
@test "a COMMAND -l is a command, not found: status 127" { sandboxed not_found -l; }
@test "a COMMAND -a NAME is a command, not found: status 127" { sandboxed not_found -a NAME true; }

# A ROOT.tar that looks like an option, relative to the caller's directory.
root_like_an_option() {
    fake_root
    mv -- "$scratch/root.tar" "$scratch/-l"
    outcome "$ci/in-root" -l cat /marker
    expect_status 0
    [[ $(<"$scratch/stdout") == "the tarball's own" ]] || fail "printed $(<"$scratch/stdout")"
}
@test "a ROOT.tar named -l is the caller's file" { sandboxed root_like_an_option; }

relative_root() {
    fake_root
    mkdir "$scratch/elsewhere"
    outcome env -C "$scratch/elsewhere" "$ci/in-root" ../root.tar cat /marker
    expect_status 0
    [[ $(<"$scratch/stdout") == "the tarball's own" ]] || fail "printed $(<"$scratch/stdout")"
}
@test "a relative ROOT.tar is found from the caller's directory" { sandboxed relative_root; }
deleted_directory() {
    fake_root
    mkdir "$scratch/gone" && cd "$scratch/gone" && rmdir "$scratch/gone"
    outcome "$ci/in-root" "$scratch/root.tar" true
    expect_status 0
    (($(wc -l <"$scratch/stderr") <= 1)) || fail "it said: $(said)"
}
@test "run from a deleted directory: COMMAND runs, bash's one line said" { sandboxed deleted_directory; }
under_dev_shm() {
    fake_root
    mkdir -p /dev/shm/case && mv -- "$scratch/root.tar" /dev/shm/case/
    outcome env -C /dev/shm/case "$ci/in-root" root.tar cat /marker
    expect_status 0
    [[ $(<"$scratch/stdout") == "the tarball's own" ]] || fail "printed $(<"$scratch/stdout")"
}
@test "run from /dev/shm, which in-root covers, with ROOT.tar there, it reads it all the same" {
    sandboxed under_dev_shm
}

# refused PATTERN COMMAND...: COMMAND, which runs in-root, ends with status
# 125 and one line "in-root: ..." matching PATTERN, and leaves nothing.
refused() {
    outcome "${@:2}"
    expect_status 125
    expect_line "^in-root: $1"
    expect_nothing_left
}
@test "an empty ROOT.tar: status 125, one line naming the fix" {
    sandboxed refused 'ROOT.tar is empty: name a Debian root tarball, e\.g\. "\$\(\.ci/debian13-root\)"$' given "" true
}
typo_creates_nothing() {
    refused "$scratch/typo: no such file" "$ci/in-root" "$scratch/typo" true
    [[ ! -e $scratch/typo ]] || fail "$scratch/typo was made"
}
@test "a ROOT.tar that does not exist: status 125, said so, nothing made" { sandboxed typo_creates_nothing; }
@test "a directory for ROOT.tar: status 125, said not a file" { sandboxed refused "/tmp is not a file" given /tmp true; }
not_a_tarball() {
    echo "no tarball" >"$scratch/text"
    refused "$scratch/text is not a tarball that tar can unpack: tar: " "$ci/in-root" "$scratch/text" true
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
    refused "$scratch/root.tar is not a Debian root to run in: its /src is a symbolic link" in_root true
    [[ -z $(ls -A "$scratch/outside") ]] || fail "it wrote $(ls -A "$scratch/outside") where the root's /src led"
}
@test "a root whose /src is a symbolic link out of it: status 125, said so, nothing written there" { sandboxed src_leads_out; }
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
    fake_root eval 'rm usr/bin/bash && printf "#!/nowhere/sh\n" >usr/bin/bash && chmod +x usr/bin/bash'
    refused "setting up the run in $scratch/root\.tar failed: .*/bin/bash" in_root true
}
@test "the sandbox failing to start COMMAND: status 125, the step named" { sandboxed fails_late; }
# bubblewrap killed while COMMAND runs, which has said it began.
bwrap_killed() {
    fake_root
    in_root sh -c 'echo began; exec sleep 60' >"$scratch/stdout" 2>"$scratch/stderr" &
    local run=$! waited
    for ((waited = 0; waited < 100; waited++)); do
        [[ ! -s $scratch/stdout ]] || break
        sleep 0.1
    done
    pkill -KILL -x bwrap || fail "no bubblewrap to kill; it said: $(said)"
    status=0
    wait "$run" || status=$?
    expect_status 125
    expect_line "^in-root: bubblewrap ended, killed, once COMMAND's sandbox had started and before"
}
@test "bubblewrap killed while COMMAND runs: status 125, one line that says so" { sandboxed bwrap_killed; }
# As root of a user namespace that may make none below it, as with
# user.max_user_namespaces=0.
namespaces_off() {
    fake_root
    refused "cannot make a user namespace \(.*\): allow them with sysctl user\.max_user_namespaces=" \
        unshare --user --map-root-user -- bash -c 'echo 0 >/proc/sys/user/max_user_namespaces && exec "$@"' - "$ci/in-root" "$scratch/root.tar" true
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
    refused "copying this working tree to /src failed: .*git" "$scratch/tree/.ci/in-root" "$scratch/root.tar" true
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
    git -C "$scratch/tree" -c user.name=test -c user.email=test@invalid commit -q -m "a tracked file under build/"
    echo "// edited" >>"$scratch/tree/main.cpp"
    rm "$scratch/tree/README.md"
    echo new >"$scratch/tree/untracked-file"
    # git log reads HEAD's commit object, which a copy without the
    # repository's objects cannot.
    contents='git log -1 --format=%H && git ls-files -z | xargs -0 sha256sum | sort'
    expected=$(cd -- "$scratch/tree" && git add --all && bash -c "$contents")
    git -C "$scratch/tree" reset -q
    outcome "$@" "$scratch/tree/.ci/in-root" "$scratch/root.tar" bash -c "$contents; exit 3"
    expect_status 3
    expect_quiet
    [[ -n $expected && $(<"$scratch/stdout") == "$expected" ]] ||
        fail "the copy differs: $(diff <(echo "$expected") "$scratch/stdout" | head -5)"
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
    outcome env GIT_DIR="$scratch/tree/.git" GIT_INDEX_FILE="$scratch/tree/.git/index" \
        "$scratch/tree/.ci/in-root" "$scratch/root.tar" true
    expect_status 0
    [[ $(cksum <"$scratch/tree/.git/index") == "$before" ]] || fail "the tree's index changed"
}
@test "with a git hook's GIT_DIR and GIT_INDEX_FILE, the tree's index is left as it was" {
    sandboxed hook_variables
}
@test "run by an ordinary user, the tree is copied whole" {
    sandboxed copied shared unshare --user --map-user=65534 --map-group=65534 --
}

# inside SCRIPT: SCRIPT run by bash in the root; its output is what it
# prints.
inside() {
    fake_root
    outcome in_root bash -c "$1"
    expect_status 0
}
devices() {
    inside 'echo x >/dev/null && [[ $(head -c 3 /dev/zero | od -An -tx1) == " 00 00 00" ]] &&
        ! echo x 2>/dev/null >/dev/full && [[ ! -e /dev/from-the-tarball ]] && echo bound'
    [[ $(<"$scratch/stdout") == bound ]] || fail "the devices: $(<"$scratch/stdout") $(said)"
}
@test "/dev/null, /dev/zero and /dev/full are the machine's; the tarball's /dev is left out" { sandboxed devices; }
# The same root for every caller: the archive's modes less 022, not less
# the caller's umask.
modes_kept() {
    fake_root
    outcome bash -c 'umask 077 && exec "$@"' - "$ci/in-root" "$scratch/root.tar" \
        sh -c 'stat -c %a /marker /usr/bin | tr "\n" " "'
    expect_status 0
    [[ $(<"$scratch/stdout") == "644 755 " ]] || fail "the modes: $(<"$scratch/stdout") $(said)"
}
@test "the root's modes are the archive's less 022, whatever the caller's umask" { sandboxed modes_kept; }

output_closed() {
    fake_root
    status=0
    in_root bash -c 'echo x 2>/dev/null || echo "closed too" >&2' >&- 2>"$scratch/stderr" || status=$?
    expect_status 0
    [[ $(said) == "closed too" ]] || fail "it said: $(said)"
}
@test "a closed standard output is closed for COMMAND too" { sandboxed output_closed; }

input_passed() {
    fake_root
    outcome in_root cat <<<"the caller's input"
    expect_status 0
    [[ $(<"$scratch/stdout") == "the caller's input" ]] || fail "printed $(<"$scratch/stdout")"
}
@test "COMMAND reads the caller's standard input" { sandboxed input_passed; }

# A clean environment: PATH, HOME, LANG and CI, if set; PWD, SHLVL and _
# are what a shell adds.
environment() {
    fake_root
    outcome env CI=yes LANG=C TMPDIR="$scratch" "$ci/in-root" "$scratch/root.tar" env
    expect_status 0
    local seen
    seen=$(grep -v -e '^PWD=' -e '^SHLVL=' -e '^_=' "$scratch/stdout" | sort | tr '\n' ' ')
    [[ $seen == "CI=yes HOME=/root LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin " ]] || fail "the environment: $seen"
}
@test "COMMAND's environment is PATH, HOME=/root, LANG=C.UTF-8 and CI" { sandboxed environment; }

# The tree, and TMPDIR, on a file system mounted noexec: the copy still runs.
noexec_tmp() {
    fake_root
    tree shared "$scratch/tree"
    mount --bind "$scratch/tree" "$scratch/tree"
    mount -o remount,bind,noexec "$scratch/tree"
    outcome env TMPDIR="$scratch/tree" bash "$scratch/tree/.ci/in-root" "$scratch/root.tar" ./.ci/copy-tree
    umount "$scratch/tree"
    expect_status 2
    expect_said "^usage: "
}
@test "a tree and TMPDIR mounted noexec: the copy runs" { sandboxed noexec_tmp; }

# COMMAND sees the mounts promised and no more (the machine's root
# detached), each of the kind promised; what it writes stays in the run:
# the tarball as it was, and nothing left.
mounts_promised() {
    inside 'touch /src/new /tmp/new /dev/shm/new &&
        sed -E "s/^([^ ]+ ){4}([^ ]+) .* - ([^ ]+) .*/\2:\3/; /^\/(dev|dev\/pts|dev\/shm|proc|tmp):/!s/:.*//" \
            /proc/self/mountinfo | sort | tr "\n" " "'
    [[ $(<"$scratch/stdout") == "/ /dev/full /dev/null /dev/pts:devpts /dev/random /dev/shm:tmpfs /dev/tty /dev/urandom /dev/zero /dev:tmpfs /proc:proc /tmp:tmpfs " ]] ||
        fail "the mounts: $(<"$scratch/stdout")"
    expect_tarball_as_it_was
    expect_nothing_left
}
@test "COMMAND sees the mounts promised; the tarball as it was, nothing left" { sandboxed mounts_promised; }

# The scripts leg makes user namespaces in a root, which the kernel
# refuses to a chrooted process, and in them PID namespaces with a /proc
# of their own, which it refuses where parts of every /proc are covered.
user_namespace_inside() {
    inside 'unshare --user --map-root-user --mount --pid --fork --mount-proc true && echo made'
    [[ $(<"$scratch/stdout") == made ]] || fail "it said: $(said)"
}
@test "COMMAND can make a user namespace with a /proc of its own" { sandboxed user_namespace_inside; }
# Root there keeps every capability, and so does what it runs, for an
# ordinary user too, whose bounding set bubblewrap would empty: a program
# that makes a namespace without a user namespace of its own needs them.
capabilities_inside() {
    fake_root
    outcome unshare --user --map-user=65534 --map-group=65534 -- \
        "$ci/in-root" "$scratch/root.tar" sh -c 'sh -c "unshare --mount --pid --fork true" && echo made'
    expect_status 0
    [[ $(<"$scratch/stdout") == made ]] || fail "it said: $(said)"
}
@test "COMMAND, root there, keeps its capabilities for what it runs" { sandboxed capabilities_inside; }

# stand_ins: first on PATH, a tar that, unpacking, notes it and waits for
# $scratch/go, and a git that, cloning, notes it and sleeps; in `slow`.
stand_ins() {
    mkdir "$scratch/slow"
    printf '#!/bin/bash\ncase " $* " in *" --extract "*) echo unpacking >>%s/log; until [[ -e %s/go ]]; do sleep 0.1; done ;; esac\nexec %s "$@"\n' \
        "$scratch" "$scratch" "$(type -P tar)" >"$scratch/slow/tar"
    printf '#!/bin/sh\necho copying >>%s/log\nexec sleep 60\n' "$scratch" >"$scratch/slow/git"
    chmod +x "$scratch/slow/tar" "$scratch/slow/git"
}
# stopped STAGE SIGNAL STATUS: in-root sent SIGNAL while it unpacks the
# tarball, copies the tree, or COMMAND runs; it ends with STATUS and
# leaves nothing, the tarball as it was.
stopped() {
    local stage=$1 run status=0 path=$PATH
    fake_root
    stand_ins
    case $stage in
    unpacking) path=$scratch/slow:$PATH ;;
    copying) rm "$scratch/slow/tar" && path=$scratch/slow:$PATH ;;
    esac
    # SIGINT at its default, which a shell sets aside for a background job.
    env --default-signal=INT PATH="$path" "$ci/in-root" "$scratch/root.tar" bash -c 'echo running; exec sleep 60' \
        >>"$scratch/log" 2>"$scratch/stderr" &
    run=$!
    settle grep -q -s -x "$stage" "$scratch/log" || fail "in-root never reached $stage: $(said)"
    kill "-$2" "$run"
    wait "$run" || status=$?
    ((status == $3)) || fail "status $status, not $3; it said: $(said)"
    expect_nothing_left
    expect_tarball_as_it_was
}
@test "stopped by SIGINT while unpacking: status 130, nothing left" { sandboxed stopped unpacking INT 130; }
@test "stopped by SIGTERM while unpacking: status 143, nothing left" { sandboxed stopped unpacking TERM 143; }
@test "stopped by SIGHUP while unpacking: status 129, nothing left" { sandboxed stopped unpacking HUP 129; }
@test "stopped by SIGKILL while unpacking: status 137, nothing left" { sandboxed stopped unpacking KILL 137; }
@test "stopped by SIGINT while copying: status 130, nothing left" { sandboxed stopped copying INT 130; }
@test "stopped by SIGTERM while copying: status 143, nothing left" { sandboxed stopped copying TERM 143; }
@test "stopped by SIGHUP while copying: status 129, nothing left" { sandboxed stopped copying HUP 129; }
@test "stopped by SIGKILL while copying: status 137, nothing left" { sandboxed stopped copying KILL 137; }
@test "stopped by SIGINT while COMMAND runs: status 130, nothing left" { sandboxed stopped running INT 130; }
@test "stopped by SIGTERM while COMMAND runs: status 143, nothing left" { sandboxed stopped running TERM 143; }
@test "stopped by SIGHUP while COMMAND runs: status 129, nothing left" { sandboxed stopped running HUP 129; }
@test "stopped by SIGKILL while COMMAND runs: status 137, nothing left" { sandboxed stopped running KILL 137; }

# The tarball unlinked while in-root unpacks it, as debian13-root unlinks
# one it replaces: in-root reads it to its end all the same.
unlinked_meanwhile() {
    local run status=0
    fake_root
    stand_ins
    rm "$scratch/slow/git"
    PATH=$scratch/slow:$PATH in_root cat /marker >"$scratch/stdout" 2>"$scratch/stderr" &
    run=$!
    settle grep -q -s -x unpacking "$scratch/log" || fail "in-root never unpacked: $(said)"
    rm "$scratch/root.tar"
    touch "$scratch/go"
    wait "$run" || status=$?
    expect_status 0
    [[ $(<"$scratch/stdout") == "the tarball's own" ]] || fail "printed $(<"$scratch/stdout")"
}
@test "a tarball unlinked while in-root unpacks it is read to its end" { sandboxed unlinked_meanwhile; }
