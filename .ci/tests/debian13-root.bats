#!/usr/bin/env bats
# What .ci/debian13-root promises, with a stand-in mmdebstrap that notes each call.
#   bats .ci/tests/debian13-root.bats

# shellcheck disable=SC2154 # stderr, which bats' run sets
bats_require_minimum_version 1.5.0
setup() {
    bats_load_library bats-support
    bats_load_library bats-assert
    ci=$BATS_TEST_TMPDIR/ci made=$BATS_TEST_TMPDIR/made
    cp -r "$BATS_TEST_DIRNAME/.." "$ci"
    mkdir "$BATS_TEST_TMPDIR/bin"
    # It writes its target, the argument before the mirror, and notes that it did.
    printf '#!/bin/bash\n[[ -z ${FAIL-} ]] || exit 1\necho "${@: -2:1}" >>"%s"\n%s\n' "$made" \
        'tar -cf "${@: -2:1}" -T /dev/null' >"$BATS_TEST_TMPDIR/bin/mmdebstrap"
    printf '#!/bin/sh\necho "deb any http://mirror.invalid/debian"\n' \
        >"$BATS_TEST_TMPDIR/bin/apt-get" # the sources of any machine
    chmod +x "$BATS_TEST_TMPDIR/bin/mmdebstrap" "$BATS_TEST_TMPDIR/bin/apt-get"
    export PATH=$BATS_TEST_TMPDIR/bin:$PATH XDG_CACHE_HOME=$BATS_TEST_TMPDIR/cache
    cache=$XDG_CACHE_HOME/increments-ci
}
makes() { run --separate-stderr bash "$ci/debian13-root" "$@"; } # makes ARGUMENT...

@test "made once, readable by all, renamed into place, printed by each run; a part left goes" {
    umask 077
    makes
    assert_success
    [[ $output == "$cache"/debian13-*.tar && -f $output ]]
    assert_equal "$(stat -c %a -- "$output")" 644
    local tarball=$output
    touch "$cache/debian13-stopped.tar.part"
    makes
    assert_output "$tarball"
    assert_equal "$(cat "$made")" "$tarball.part"
    assert_equal "$(ls "$cache")" "$(printf '%s\n' "${tarball##*/}" lock)"
}

@test "made anew when the package list changes, the old one removed" {
    makes
    local old=$output
    echo hello >>"$ci/packages"
    makes
    assert_success
    [[ $output != "$old" && -f $output && ! -e $old ]]
}

@test "made anew when a week old, or on --refresh" {
    makes
    touch -d '8 days ago' "$output"
    makes
    makes --refresh
    makes
    assert_equal "$(wc -l <"$made")" 3
}

@test "where it cannot be made anew, the one there is used, and that is said" {
    makes
    local tarball=$output
    FAIL=yes makes --refresh
    assert_success
    assert_output "$tarball"
    [[ $stderr == *"could not make it anew (see above); using the one made "* ]]
    rm "$tarball"
    FAIL=yes makes
    assert_failure 1
    assert_equal "$(ls "$cache")" lock
}

@test "an argument gets the usage, status 2; --help prints it" {
    makes --no-such-option
    assert_failure 2
    assert_equal "$stderr" "$(bash "$ci/debian13-root" --help)"
    [ ! -e "$made" ]
}
