#!/usr/bin/env bats
# What .ci/debian13-root promises, a case each, with a local mirror that
# holds only a Release file, a stand-in for mmdebstrap that writes a small
# root as a tarball, and stand-ins for the setuid newuidmap and newgidmap,
# which cannot run here: no real root is made and no real cache touched.
# Each case runs where it cannot change the machine (helpers.bash).
#
#   bats .ci/tests/debian13-root.bats

# shellcheck disable=SC2154 # ci, scratch and outlasting, which helpers.bash sets
load helpers

# The cases run debian13-root as nobody, an ordinary user with an account,
# in a user namespace of its own: root of the case's namespace maps too
# few ids for it (namespace_root_refused). Ids with no account (4321) serve
# too.
as_user() { # as_user ID COMMAND...
    unshare --user --map-user="$1" --map-group="$1" -- "${@:2}"
}

# fake_mirror DATE: a mirror whose suite's Release file has DATE, named by
# apt sources in deb822 form with Suites before URIs; stand-ins for
# mmdebstrap, newuidmap and newgidmap; /etc/subuid and /etc/subgid giving
# nobody a range; and `fakes`, the environment that has debian13-root use
# them, with its cache in `cache`. The stand-ins note each step in
# $scratch/log.
#
# The stand-in mmdebstrap notes how it runs, then writes a root of
# /usr/bin/env, /usr/bin/cmake and a larger file of zeros to standard
# output as a tarball: its first 10240 bytes, a note, then after
# STUB_SECONDS the rest. STUB_OMIT names one of env and cmake to leave
# out, STUB_CUT=yes ends it after the first part, STUB_STATUS is its exit
# status. The setuid newuidmap and newgidmap cannot run here: theirs note
# their arguments and map only the caller, the one map a user may write.
fake_mirror() {
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cache=$scratch/cache/increments-ci
    fakes=(XDG_CACHE_HOME="$scratch/cache" APT_CONFIG="$scratch/apt.conf"
        PATH="$scratch/fakes:$PATH" STUB_LOG="$scratch/log")
    mkdir -p "$scratch/mirror/dists/trixie" "$scratch/sources.list.d" "$scratch/fakes"
    release "$1"
    printf 'Types: deb\nSuites: %s\nURIs: file://%s/mirror\nComponents: main\n' \
        "$codename" "$scratch" >"$scratch/sources.list.d/debian.sources"
    printf 'Dir::Etc::%s "%s/%s";\n' sourcelist "$scratch" sources.list \
        sourceparts "$scratch" sources.list.d/ >"$scratch/apt.conf"
    cat >"$scratch/fakes/mmdebstrap" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
[[ ${*: -2:1} == - ]] || { echo "stub mmdebstrap: the target is not standard output" >&2; exit 1; }
read -r inside outside count </proc/self/uid_map
on=$(findmnt -n -o SOURCE --mountpoint "$TMPDIR" | tail -n 1)
echo "making as $(id -u), ids $inside $outside $count, pid $$, TMPDIR $TMPDIR on $on," \
    "HOME ${HOME-unset}" >>"$STUB_LOG"
work=$(mktemp -d)
mkdir -p "$work/root/usr/bin" "$work/root/dev"
head -c 20000 /dev/zero >"$work/root/usr/bin/first"
members=()
for file in env cmake; do
    [[ $file == "${STUB_OMIT:-}" ]] ||
        { install -m 0755 /dev/null "$work/root/usr/bin/$file" && members+=("./usr/bin/$file"); }
done
# env and cmake first, so that a tarball cut after them still holds both.
tar -C "$work/root" -cf "$work/root.tar" "${members[@]}" ./usr/bin/first ./dev
head -c 10240 "$work/root.tar"
echo paused >>"$STUB_LOG"
sleep "${STUB_SECONDS:-0}"
[[ -n ${STUB_CUT:-} ]] || tail -c +10241 "$work/root.tar"
exit "${STUB_STATUS:-0}"
EOF
    cat >"$scratch/fakes/newuidmap" <<'EOF'
#!/bin/sh
echo "newuidmap ${*#* }" >>"$STUB_LOG"
echo "0 $(id -u) 1" >"/proc/$1/uid_map"
EOF
    cat >"$scratch/fakes/newgidmap" <<'EOF'
#!/bin/sh
echo deny >"/proc/$1/setgroups" && echo "0 $(id -g) 1" >"/proc/$1/gid_map"
EOF
    chmod +x "$scratch/fakes/mmdebstrap" "$scratch/fakes/newuidmap" "$scratch/fakes/newgidmap"
    subordinate_ids "nobody:100000:65536"
}
release() { # release DATE: the Release file, in place of what was there
    echo "Date: $1" >"$scratch/Release"
    mv -f -- "$scratch/Release" "$scratch/mirror/dists/trixie/"
}
# subordinate_ids LINE: /etc/subuid and /etc/subgid hold LINE alone, bound
# over the machine's in the case's mount namespace.
subordinate_ids() {
    local file
    for file in subuid subgid; do
        echo "$1" >"$scratch/$file"
        mount --bind "$scratch/$file" "/etc/$file"
    done
    note_mounts
}
debian13_root() { # debian13_root [VAR=VALUE...]: debian13-root as nobody, with the fakes
    as_user 65534 env "${fakes[@]}" "$@" "$ci/debian13-root"
}
builds() { # builds: how many builds mmdebstrap's stand-in began
    if [[ -e $scratch/log ]]; then grep -c '^making ' "$scratch/log" || true; else echo 0; fi
}
expect_builds() { [ "$(builds)" -eq "$1" ]; }
# expect_whole TARBALL: tar reads TARBALL to its end, and it holds what a
# root made here holds.
expect_whole() {
    local listing
    listing=$(tar --list --file="$1")
    grep -q -x ./usr/bin/env <<<"$listing"
    grep -q -x ./usr/bin/cmake <<<"$listing"
}
# expect_made STAMP: the last run printed the path of a whole tarball in
# the cache named by the Release date STAMP, which the cache holds alone.
expect_made() {
    local tarball=$output
    [[ $tarball =~ ^"$cache"/debian13-[0-9a-f]{16}-$1\.tar$ ]]
    expect_whole "$tarball"
    expect_cache "${tarball##*/}"
}
expect_cache() { # expect_cache NAME...: the cache holds these and no more
    local held expected=''
    held=$(ls -A -- "$cache" | sort | tr '\n' ' ')
    (($# == 0)) || expected=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
    [ "$held" == "$expected" ]
}
# expect_made_nothing: no cache, or an empty one, and no build.
expect_made_nothing() {
    [[ ! -e $cache ]] || empty "$cache"
    expect_builds 0
}
# expect_said LINE: a line of what the last run said is LINE, an extended
# regular expression.
expect_said() { grep -q -x -E -e "$1" <<<"$stderr"; }

made_once() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    expect_made 20250809T094818Z
    local first=$output mode owned
    mode=$(printf '%o' $((0644 & ~$(umask))))
    owned=$(as_user 65534 stat -c '%u %a' -- "$first")
    [ "$owned" == "65534 $mode" ]
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    [ "$output" == "$first" ]
    expect_builds 1
}
@test "made once, a tarball of its user named by the Release date, printed by each run" {
    sandboxed made_once
}

made_contained() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    local log
    log=$(<"$scratch/log")
    grep -q -x "making as 0, ids 0 65534 1, pid 1, TMPDIR /dev/shm on contain, HOME unset" <<<"$log"
    # unshare --map-auto maps the range but one id, as the user is mapped too.
    grep -q -x "newuidmap 0 65534 1 1 100000 65535" <<<"$log"
    expect_nothing_left
}
@test "mmdebstrap runs contained, root of the user's subordinate ids, TMPDIR a tmpfs, HOME unset" {
    sandboxed made_contained
}

two_at_once() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    debian13_root STUB_SECONDS=1 >"$scratch/other" 2>/dev/null &
    local other=$! other_status=0
    run --separate-stderr debian13_root STUB_SECONDS=1
    wait "$other" || other_status=$?
    [ "$status" -eq 0 ]
    [ "$other_status" -eq 0 ]
    [ "$(<"$scratch/other")" == "$output" ]
    expect_made 20250809T094818Z
}
@test "two runs at once both print one whole tarball" { sandboxed two_at_once; }

# contain refuses to run from a directory its tmpfs on /dev/shm would cover.
from_dev_shm() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    mkdir -p /dev/shm/case
    chmod 0777 /dev/shm/case
    cd /dev/shm/case || return
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    expect_made 20250809T094818Z
}
@test "run from a directory under /dev/shm, it makes the tarball all the same" {
    sandboxed from_dev_shm
}

point_release() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    release "Sat, 06 Sep 2025 10:00:00 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    expect_made 20250906T100000Z
    expect_builds 2
}
@test "a point release makes a new tarball, and the old one is unlinked" {
    sandboxed point_release
}

others_unlinked() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    local other=debian13-0123456789abcdef-20200101T000000Z
    mkdir -p "$cache/$other" "$scratch/outside"
    touch "$cache/$other.tar" "$scratch/outside/file"
    ln -s "$scratch/outside" "$cache/$other-link.tar"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    expect_cache "$other" "$other-link.tar" "${output##*/}"
    [[ -f $scratch/outside/file ]]
    local name
    for name in "$other" "$other-link.tar"; do
        expect_said "debian13-root: leaving $cache/$name, which is not a tarball this script made"
    done
}
@test "a tarball of another key is unlinked; a directory or a link so named is left, and said so" {
    sandboxed others_unlinked
}

# The cache made read-only once its tarball is made: the old one stays.
others_left() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    local made=$output other=$cache/debian13-0123456789abcdef-20200101T000000Z.tar
    as_user 65534 touch "$other"
    mount --bind "$cache" "$cache" && mount -o remount,bind,ro "$cache"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    [ "$output" == "$made" ]
    expect_said "debian13-root: not every other tarball of $cache could be removed .*"
    [[ -e $other ]]
}
@test "a tarball of another key that cannot be unlinked is said so; the tarball is printed" {
    sandboxed others_left
}

# damaged HOW WHY: the tarball cut short, or without a file a root holds,
# is named as damaged for WHY.
damaged() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    local tarball=$output
    within_scratch "$tarball"
    case $1 in
    # Within the zeros of the larger file: it still ends in zero blocks.
    cut) truncate -s 15360 -- "$tarball" ;;
    # After the headers of env and cmake, where tar lists what is left
    # without a word.
    cut-at-a-header) truncate -s 1536 -- "$tarball" ;;
    *) tar --delete --file="$tarball" "./usr/bin/$1" ;;
    esac
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    [ "$output" == "$tarball" ]
    expect_made 20250809T094818Z
    expect_builds 2
    expect_said "debian13-root: $tarball is damaged \($2\): making it again"
}
@test "a tarball that tar cannot read to its end is named and made again" {
    sandboxed damaged cut "tar cannot read it to its end: .+"
}
@test "a tarball cut short at a header's boundary is named and made again" {
    sandboxed damaged cut-at-a-header \
        "it does not end in the two zero blocks that end a tar archive: it was cut short"
}
@test "a tarball that lacks /usr/bin/env is named and made again" {
    sandboxed damaged env "it lacks ./usr/bin/env"
}
@test "a tarball that lacks /usr/bin/cmake is named and made again" {
    sandboxed damaged cmake "it lacks ./usr/bin/cmake"
}

# A tarball this user cannot read may be whole: it is not taken for a
# damaged one.
unreadable_kept() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    local tarball=$output
    within_scratch "$tarball"
    chmod 000 -- "$tarball"
    run --separate-stderr debian13_root
    [ "$status" -eq 1 ]
    [ "${#stderr_lines[@]}" -eq 1 ]
    [[ $stderr == "debian13-root: cannot read $tarball to check it: "?* ]]
    [[ -e $tarball ]]
    expect_cache "${tarball##*/}"
    expect_builds 1
    expect_nothing_left
}
@test "a tarball it cannot read: status 1, said so, left as it is, nothing made" {
    sandboxed unreadable_kept
}

# not_made VAR=VALUE LINE: mmdebstrap's stand-in run with VAR=VALUE makes
# no whole tarball: status 1, one line more than the one that says it
# makes one, LINE, and nothing in the cache.
not_made() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root "$1"
    [ "$status" -eq 1 ]
    [ "${#stderr_lines[@]}" -eq 2 ]
    [[ ${stderr_lines[0]} == "debian13-root: making a Debian 13 root "* ]]
    expect_said "debian13-root: $2"
    expect_cache
    expect_nothing_left
}
@test "mmdebstrap failing: status 1, said, nothing in the cache" {
    sandboxed not_made STUB_STATUS=3 "making the tarball failed: mmdebstrap ended with status 3"
}
@test "mmdebstrap writing a tarball cut short: status 1, said, nothing in the cache" {
    sandboxed not_made STUB_CUT=yes \
        "the tarball made is not whole: tar cannot read it to its end: .*"
}
@test "mmdebstrap writing a root without /usr/bin/cmake: status 1, said, nothing in the cache" {
    sandboxed not_made STUB_OMIT=cmake "the tarball made is not whole: it lacks \./usr/bin/cmake"
}

# from_sources: debian13-root used the mirror the sources name.
from_sources() {
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    # apt writes file:///x as file:/x.
    expect_said "debian13-root: making a Debian 13 root from file:(//)?$scratch/mirror, .*"
    expect_made 20250809T094818Z
}
one_line_sources() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    rm "$scratch/sources.list.d/debian.sources"
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    echo "deb [signed-by=/nowhere] file://$scratch/mirror $codename main" >"$scratch/sources.list"
    from_sources
}
@test "the mirror of a one-line source" { sandboxed one_line_sources; }
# A source package mirror first, a disabled stanza, and the URI on the
# line after "URIs:", as deb822 allows.
deb822_uri_on_next_line() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    local codename
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    cat >"$scratch/sources.list.d/debian.sources" <<EOF
Types: deb-src
URIs: file:///nowhere
Suites: $codename
Components: main

Types: deb
URIs: file:///disabled
Suites: $codename
Components: main
Enabled: no

Types: deb
URIs:
 file://$scratch/mirror
Suites: $codename
Components: main
EOF
    from_sources
}
@test "the mirror of a deb822 source whose URI is on the line after URIs:" {
    sandboxed deb822_uri_on_next_line
}

mirror_unreadable_newest() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    local newest=$output older newer
    within_scratch "$newest"
    # An older one beside it, and a newer one that is damaged.
    older=${newest%-*}-20240101T000000Z.tar newer=${newest%-*}-20260101T000000Z.tar
    cp -- "$newest" "$older"
    head -c 15000 -- "$newest" >"$newer"
    rm "$scratch/mirror/dists/trixie/Release"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    [ "$output" == "$newest" ]
    local unread="the Date of file:(//)?$scratch/mirror/dists/trixie/Release"
    expect_said "debian13-root: cannot read $unread; using the newest tarball made before"
    expect_said "debian13-root: $newer is damaged \(.+\): passing it over"
}
@test "where the mirror cannot be read, the newest whole tarball, the mirror named" {
    sandboxed mirror_unreadable_newest
}

mirror_unreadable_none() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    rm "$scratch/mirror/dists/trixie/Release"
    run --separate-stderr debian13_root
    [ "$status" -eq 1 ]
    [ -z "$output" ]
    expect_said "debian13-root: no whole tarball made before for this package list in $cache"
}
@test "where the mirror cannot be read and no tarball was made: status 1" {
    sandboxed mirror_unreadable_none
}

date_unreadable() {
    fake_mirror "in the spring"
    run --separate-stderr debian13_root
    [ "$status" -eq 1 ]
    [ "${#stderr_lines[@]}" -eq 1 ]
    expect_said "debian13-root: the Date of .*/Release, 'in the spring', is not a date .*"
    expect_made_nothing
}
@test "a Release file whose Date is not a date: status 1, one line, nothing made" {
    sandboxed date_unreadable
}

argument_refused() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr as_user 65534 env "${fakes[@]}" "$ci/debian13-root" --frobnicate
    [ "$status" -eq 2 ]
    [ "${#stderr_lines[@]}" -eq 1 ]
    [[ $stderr == "usage: "* ]]
    expect_made_nothing
}
@test "an argument: status 2, the usage said, nothing made" { sandboxed argument_refused; }

help_printed() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr as_user 65534 env "${fakes[@]}" "$ci/debian13-root" --help
    [ "$status" -eq 0 ]
    [[ $output == usage:* ]]
    expect_made_nothing
}
@test "--help: status 0, the usage printed, nothing made" { sandboxed help_printed; }

# cache_from VAR=VALUE...: debian13-root with the fakes, but HOME and
# XDG_CACHE_HOME as given (unset where not given), run in an empty
# directory, $scratch/work.
cache_from() {
    mkdir "$scratch/work"
    run --separate-stderr as_user 65534 env -C "$scratch/work" "${fakes[@]}" \
        env -u XDG_CACHE_HOME -u HOME "$@" "$ci/debian13-root"
}
relative_cache_ignored() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    mkdir "$scratch/user"
    cache_from HOME="$scratch/user" XDG_CACHE_HOME=relative
    [ "$status" -eq 0 ]
    cache=$scratch/user/.cache/increments-ci
    expect_made 20250809T094818Z
    empty "$scratch/work"
}
@test "a relative XDG_CACHE_HOME is ignored: the tarball in HOME's cache, no file where it ran" {
    sandboxed relative_cache_ignored
}

# refused MESSAGE...: status 1, one line "debian13-root: MESSAGE", its
# words joined by spaces, nothing made in the working directory, the
# cache or anywhere else.
refused() {
    [ "$status" -eq 1 ]
    [ "${#stderr_lines[@]}" -eq 1 ]
    local said="^debian13-root: $*"
    [[ $stderr =~ $said ]]
    [[ ! -e $scratch/work ]] || empty "$scratch/work"
    expect_made_nothing
    expect_nothing_left
}
relative_home_refused() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    cache_from HOME=home
    refused "the cache home/\.cache/increments-ci is not an absolute path"
}
@test "a relative HOME: status 1, said not absolute, nothing made" {
    sandboxed relative_home_refused
}

cache_in_working_tree_refused() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    mkdir "$scratch/tree" && cp -r -- "$ci" "$scratch/tree/"
    run --separate-stderr as_user 65534 env "${fakes[@]}" XDG_CACHE_HOME="$scratch/tree/./cache" \
        "$scratch/tree/.ci/debian13-root"
    refused "the cache .* lies in this working tree"
    [[ ! -e $scratch/tree/cache ]]
}
@test "a cache in the working tree: status 1, said so, nothing made" {
    sandboxed cache_in_working_tree_refused
}

cache_names_a_file() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    touch "$scratch/file"
    cache_from XDG_CACHE_HOME="$scratch/file"
    refused "cannot make the cache $scratch/file/increments-ci \(.*\): set XDG_CACHE_HOME"
}
@test "a cache below a file: status 1, the fix named" { sandboxed cache_names_a_file; }

# HOME read-only, as / is to a user.
cache_unwritable() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    mkdir "$scratch/user"
    mount --bind "$scratch/user" "$scratch/user"
    mount -o remount,bind,ro "$scratch/user"
    cache_from HOME="$scratch/user"
    umount "$scratch/user"
    refused "cannot make the cache $scratch/user/\.cache/increments-ci \(.*\): set XDG_CACHE_HOME"
}
@test "an unwritable cache: status 1, the fix named" { sandboxed cache_unwritable; }

home_unset() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    cache_from
    refused "neither XDG_CACHE_HOME nor HOME is set: .*set HOME$"
}
@test "HOME unset: status 1, HOME named" { sandboxed home_unset; }

# A colon and a double quote are a path's like any other letters: tar takes
# a name with a / before its first colon for a local file's.
cache_path_of_any_letters() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root XDG_CACHE_HOME="$scratch/a:b\"c"
    [ "$status" -eq 0 ]
    cache=$scratch/a:b\"c/increments-ci
    expect_made 20250809T094818Z
    local first=$output
    run --separate-stderr debian13_root XDG_CACHE_HOME="$scratch/a:b\"c"
    [ "$status" -eq 0 ]
    [ "$output" == "$first" ]
    expect_builds 1
}
@test "a cache path holding a colon and a double quote: made there, found whole again" {
    sandboxed cache_path_of_any_letters
}
# The one line printed cannot carry a newline: refused before anything is
# made, in one line that names the fix.
cache_path_with_newline() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    cache_from XDG_CACHE_HOME="$scratch/a"$'\n'"b"
    refused "the cache path .* holds a newline, .*: set XDG_CACHE_HOME to a path without one$"
    [[ ! -e $scratch/a$'\n'b ]]
}
@test "a cache path holding a newline: status 1, refused at once" {
    sandboxed cache_path_with_newline
}

# Root of the case's namespace, which maps only the caller.
namespace_root_refused() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr env "${fakes[@]}" "$ci/debian13-root"
    refused "this is root of a user namespace that maps too few user ids.*" \
        "run it as the machine's root"
}
@test "root of a namespace that maps few ids: status 1, the machine's root named, no build" {
    sandboxed namespace_root_refused
}

# /etc/subuid names the user by id, as newuidmap and unshare accept.
subordinate_ids_by_uid() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    subordinate_ids "65534:100000:65536"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    expect_made 20250809T094818Z
}
@test "subordinate ids given by user id: status 0, made" { sandboxed subordinate_ids_by_uid; }

# path_without COMMAND...: $scratch/path, which holds this machine's
# commands and the stand-ins, but not COMMAND.
path_without() {
    local tool
    mkdir "$scratch/path"
    for tool in /usr/bin/* /usr/sbin/* "$scratch"/fakes/*; do
        [[ " $* " == *" ${tool##*/} "* ]] || ln -sf -- "$tool" "$scratch/path/"
    done
}
user_without_uidmap() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    path_without newuidmap newgidmap
    run --separate-stderr debian13_root PATH="$scratch/path"
    refused "newuidmap or newgidmap not found: install the Debian package uidmap"
}
@test "a user without uidmap: status 1, uidmap named" { sandboxed user_without_uidmap; }

tar_missing() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    path_without tar
    run --separate-stderr debian13_root PATH="$scratch/path"
    refused "tar not found \(Debian package tar\)$"
}
@test "no tar: status 1, tar named before anything is made" { sandboxed tar_missing; }

user_without_name() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr as_user 4321 env "${fakes[@]}" "$ci/debian13-root"
    refused "user id 4321 has no user name"
}
@test "a user without a name: status 1, the user name named" { sandboxed user_without_name; }

# The user has a name (nobody), and /etc/subuid and /etc/subgid give
# ranges to others only.
user_without_subordinate_ids() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    subordinate_ids "someone-else:100000:65536"
    run --separate-stderr debian13_root
    refused "/etc/subuid gives nobody no subordinate ids: as root, usermod --add-subuids"
}
@test "a user without subordinate ids: status 1, usermod named" {
    sandboxed user_without_subordinate_ids
}

# As root of a user namespace that may make none below it, as with
# user.max_user_namespaces=0.
namespaces_off() {
    fake_mirror "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr unshare --user --map-root-user -- \
        bash -c 'echo 0 >/proc/sys/user/max_user_namespaces && exec "$@"' - \
        env "${fakes[@]}" "$ci/debian13-root"
    refused "cannot make a user namespace \(.*\): allow them with sysctl user.max_user_namespaces="
}
@test "user namespaces turned off: status 1, the sysctl named" { sandboxed namespaces_off; }

# fetch_waits FILE: whether a process of the case but its first has FILE,
# the mirror's Release file, open.
fetch_waits() {
    local fd
    for fd in /proc/[0-9]*/fd/*; do
        [[ $fd == /proc/1/fd/* || $(readlink -- "$fd") != "$1" ]] || return 0
    done 2>/dev/null
    return 1
}
# stopped SIGNAL STAGE: debian13-root, a tarball of an older Release
# beside it, sent SIGNAL once it is at STAGE, where it waits for:
#   ids       awk, which reads the user's subordinate ids in the
#             foreground, until the signal is sent
#   reading   apt-get, which reads the sources, in a step
#   fetching  apt's fetch of the Release file, contained, in a step: a
#             FIFO that the case holds open and writes nothing to
#   making    mmdebstrap, contained, once it has written part of the
#             tarball, in the step that makes it
#   checking  tar, which checks the tarball made, in that step
#   syncing   sync, which writes it out, in that step
# Each but awk waits $outlasting seconds, longer than settle's window, in
# the process the script's tie reaches. It ends by SIGNAL (ended_by), not
# an exit with 128 + N, and leaves nothing: no process, mount or file of
# its own, and in the cache the older tarball alone; then the next run
# succeeds.
stopped() {
    local signal=$1 stage=$2 older job ended hold release=$scratch/mirror/dists/trixie/Release
    fake_mirror "Sat, 01 Feb 2025 00:00:00 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    older=${output##*/}
    # The stages below are told by what the log says from now on.
    rm "$scratch/log"
    release "Sat, 09 Aug 2025 09:48:18 UTC"
    mkdir -p "$scratch/slow"
    local slow=(PATH="$scratch/slow:$scratch/fakes:$PATH")
    case $stage in
    ids) stand_in awk ids '*" /etc/subuid "*' go ;;
    reading) stand_in apt-get reading '*" indextargets "*' stopped ;;
    fetching) rm "$release" && mkfifo "$release" ;;
    making) slow+=(STUB_SECONDS="$outlasting") ;;
    checking) stand_in tar checking '*" --list "*' stopped ;;
    syncing) stand_in sync syncing '*' stopped ;;
    esac
    # SIGINT at its default, which a shell sets aside for a background job.
    ended_by "$scratch/ended" env --default-signal=INT \
        unshare --user --map-user=65534 --map-group=65534 -- \
        env "${fakes[@]}" "${slow[@]}" "$ci/debian13-root" >/dev/null &
    job=$!
    case $stage in
    fetching)
        # Read and written by the case: the fetch's read waits for ever.
        exec {hold}<>"$release"
        settle fetch_waits "$release"
        ;;
    making) settle grep -q -x paused "$scratch/log" ;;
    *) settle grep -q -x "$stage" "$scratch/log" ;;
    esac
    signal_recorded "$signal" "$scratch/ended"
    touch "$scratch/go"
    wait "$job"
    ended=$(ended_of "$scratch/ended")
    [ "$ended" == "signal $signal" ]
    expect_nothing_left
    [[ $stage != fetching ]] || exec {hold}<&-
    expect_cache "$older"
    release "Sat, 09 Aug 2025 09:48:18 UTC"
    run --separate-stderr debian13_root
    [ "$status" -eq 0 ]
    expect_made 20250809T094818Z
}
# The trap's: bash alone would take awk's normal end for a handled SIGINT.
# While a step runs, SIGINT ends the script in its wait as SIGTERM does,
# trap or not.
@test "SIGINT while awk reads the ids: ends by it once awk ends, nothing left, the next run makes" {
    sandboxed stopped INT ids
}
@test "SIGTERM while mmdebstrap runs: ends by it, nothing left, the next run makes the tarball" {
    sandboxed stopped TERM making
}
@test "SIGKILL while apt-get reads the sources: nothing left, the next run makes the tarball" {
    sandboxed stopped KILL reading
}
@test "SIGKILL while the Release file is fetched: nothing left, the next run makes the tarball" {
    sandboxed stopped KILL fetching
}
@test "SIGKILL while mmdebstrap runs: nothing left, the next run makes the tarball" {
    sandboxed stopped KILL making
}
@test "SIGKILL while tar checks the tarball made: nothing left, the next run makes the tarball" {
    sandboxed stopped KILL checking
}
@test "SIGKILL while sync writes the tarball out: nothing left, the next run makes the tarball" {
    sandboxed stopped KILL syncing
}
