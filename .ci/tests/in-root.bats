#!/usr/bin/env bats
# What .ci/in-root promises, in a small root made of this machine's own programs.
#   bats .ci/tests/in-root.bats

# shellcheck disable=SC2154 # stderr, which bats' run sets
bats_require_minimum_version 1.5.0
setup() {
    bats_load_library bats-support
    bats_load_library bats-assert
    source "$BATS_TEST_DIRNAME/../common.bash"
    tree=$BATS_TEST_TMPDIR/tree root=$BATS_TEST_TMPDIR/root
    copy_tree "$BATS_TEST_DIRNAME/../.." "$tree"
    in_root=$tree/.ci/in-root
    local tool files=()
    mkdir -p "$root"/{usr/bin,proc,tmp}
    ln -s usr/bin "$root/bin"
    for tool in bash cat id; do files+=("$(type -P "$tool")"); done
    cp -L -t "$root/usr/bin" -- "${files[@]}"
    # Each library the tools load, at its own path.
    ldd "${files[@]}" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*[^:]$/ { print $1 }' |
        sort -u | xargs cp -L --parents -t "$root"
}
packed() { tar -C "$root" -cf "$root.tar" .; } # packed: the root as root.tar

@test "COMMAND runs as root there on the tree at /src, with the caller's input and output" {
    echo "as it stands" >"$tree/planted-by-in-root-test"
    packed
    run --separate-stderr "$in_root" "$root.tar" bash -c \
        'id -u && echo "$PWD $HOME" && cat planted-by-in-root-test - && echo said >&2 && exit 3' \
        <<<"the caller's input"
    assert_failure 3
    assert_equal "$output" $'0\n/src /root\nas it stands\nthe caller\'s input'
    assert_equal "$stderr" said
}

@test "a ROOT.tar open on descriptor 4, as /dev/fd/4: COMMAND has no descriptor but 0 to 2" {
    packed
    # 3: the tree's copy, 4: the root, 5: what packs the copy, 7: the caller's own.
    run --separate-stderr "$in_root" /dev/fd/4 bash -c \
        'for fd in 3 4 5 7; do [[ ! -e /proc/self/fd/$fd ]] || echo "$fd open"; done; echo ran' \
        4<"$root.tar" 7</dev/null
    assert_success
    assert_equal "$output" ran
}

@test "a file of the tree that the caller cannot read: no COMMAND runs, and in-root says why" {
    packed
    echo planted >"$tree/planted" && chmod 000 "$tree/planted"
    run --separate-stderr "$in_root" "$root.tar" echo ran
    assert_failure 125
    assert_equal "$output" ""
    [[ $stderr == *"planted: Cannot open: Permission denied"* ]]
    [[ $stderr == *"in-root: this working tree could not be copied for COMMAND (see above)" ]]
}

@test "a copy of the tree that the sandbox cannot unpack: no COMMAND runs, and in-root says so" {
    packed
    # Directories that the sandbox makes with this umask cannot be entered.
    run --separate-stderr bash -c 'umask 0177 && exec "$@"' umasked "$in_root" "$root.tar" echo ran
    assert_failure 125
    assert_equal "$output" ""
    [[ $stderr == *"in-root: the copy of the working tree could not be unpacked (see above)" ]]
}

# refused SAID ARGUMENT...: in-root ARGUMENT... fails with status 125, saying SAID in one line.
refused() {
    run --separate-stderr "$in_root" "${@:2}"
    assert_failure 125
    assert_equal "$stderr" "in-root: $1"
}
@test "a ROOT.tar that is no file is refused" {
    refused 'no-such.tar is not a file: name a Debian root tarball, e.g. "$(.ci/debian13-root)"' \
        no-such.tar true
}
@test "a ROOT.tar that tar cannot unpack is named, to be removed, though handed as /dev/fd/4" {
    echo "no tarball" >"$root.tar"
    refused "tar cannot unpack $root.tar (tar: This does not look like a tar archive; tar:"`
        `" Exiting with failure status due to previous errors): remove it, and"`
        `" .ci/debian13-root makes it anew" /dev/fd/4 true 4<"$root.tar"
}
@test "a root without bash is refused" {
    rm "$root/usr/bin/bash" && packed
    refused "$root.tar is not a Debian root: it has no /bin/bash" "$root.tar" true
}
@test "a command line without COMMAND gets the usage, status 2; --help prints it" {
    run --separate-stderr "$in_root" "$root.tar"
    assert_failure 2
    assert_equal "$stderr" "$("$in_root" --help)"
    [[ $stderr == "usage: .ci/in-root ROOT.tar COMMAND..."* ]]
}
