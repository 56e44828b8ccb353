#!/usr/bin/env bats
# What .ci/run promises its users, each case on a copy of this tree, with stand-ins first on PATH
# where a case needs one.
#   bats .ci/tests/run.bats

# shellcheck disable=SC2154 # stderr, which bats' run sets
bats_require_minimum_version 1.5.0
# Root would install, and reach the machine: the scripts leg runs these as another user.
setup_file() {
    ((EUID != 0)) || { echo "run these tests as a user other than root" >&2 && return 1; }
}
setup() {
    bats_load_library bats-support
    bats_load_library bats-assert
    source "$BATS_TEST_DIRNAME/../common.bash"
    tree=$BATS_TEST_TMPDIR/tree bin=$BATS_TEST_TMPDIR/bin
    copy_tree "$BATS_TEST_DIRNAME/../.." "$tree"
    mkdir "$bin" "$BATS_TEST_TMPDIR/tmp"
    export PATH=$bin:$PATH TMPDIR=$BATS_TEST_TMPDIR/tmp
}
# stand_in NAME BODY: a command NAME first on PATH that runs the bash BODY.
stand_in() { printf '#!/bin/bash\n%s\n' "$2" >"$bin/$1" && chmod +x "$bin/$1"; }
# settle COMMAND...: waits up to 60 s for COMMAND to succeed (the planted test waits 600 s).
settle() {
    local tries
    for ((tries = 0; tries < 600; tries++)); do "$@" && return 0; sleep 0.1; done
    return 1
}

@test "a leg not in the list is refused with the list; --help prints the list" {
    run --separate-stderr bash "$tree/.ci/run" gcc no-such-leg
    assert_failure 2
    [[ $stderr == *"there is no leg 'no-such-leg'"*$'\n  gcc '* ]]
    run bash "$tree/.ci/run" --help
    assert_success
    assert_line --regexp '^  debian13 +every leg above again'
}

@test "a user other than root is told which packages to install, and no leg runs" {
    stand_in dpkg-query 'exit 1'
    run bash "$tree/.ci/run" format
    assert_failure 1
    assert_output --regexp 'packages are missing: git .*\(apt-get install git .*\)'
    refute_output --partial '=== format'
}

@test "a file of the tree that the caller cannot read: no leg runs, and the run says why" {
    echo planted >"$tree/planted" && chmod 000 "$tree/planted"
    run bash "$tree/.ci/run" format
    assert_failure 1
    assert_output --partial 'planted: Cannot open: Permission denied'
    assert_output --partial 'run: this working tree could not be copied for the legs'
    refute_output --partial '=== format'
}

# The run is root of a user namespace, not the machine's, where it installs as root does.
@test "a TERM while apt-get installs, from a job that ignores SIGINT, ends the run at once" {
    stand_in dpkg-query 'exit 1'
    stand_in apt-get "[[ \$1 == update ]] && exit 0
        echo \$PPID >'$BATS_TEST_TMPDIR/run'; sleep 3; touch '$BATS_TEST_TMPDIR/finished'"
    bwrap --unshare-user --uid 0 --gid 0 --ro-bind / / --dev /dev \
        --bind "$BATS_TEST_TMPDIR" "$BATS_TEST_TMPDIR" bash "$tree/.ci/run" format &
    settle [ -s "$BATS_TEST_TMPDIR/run" ]
    kill -TERM "$(<"$BATS_TEST_TMPDIR/run")"
    local status=0
    wait "$!" || status=$?
    assert_equal "$status" 143
    [ ! -e "$BATS_TEST_TMPDIR/finished" ]
    settle [ -e "$BATS_TEST_TMPDIR/finished" ] # apt-get finishes what it began
}

# stopped SIGNAL: the run, with SIGINT at its default as at a prompt, stopped by SIGNAL while
# its gcc leg runs a planted test: it ends by SIGNAL, and leaves no process, and no file in its
# TMPDIR or the tree.
stopped() {
    local status=0 before seconds=600.$RANDOM
    local waits="/sleep $seconds\$"
    echo "add_test(NAME waits COMMAND sleep $seconds)" >>"$tree/tests/CMakeLists.txt"
    before=$(git -C "$tree" status --porcelain --ignored)
    env --default-signal=INT bash "$tree/.ci/run" gcc >"$BATS_TEST_TMPDIR/output" 2>&1 &
    settle pgrep -f "$waits"
    kill "-$1" "$!"
    wait "$!" || status=$?
    assert_equal "$(kill -l "$status")" "$1"
    gone() { ! pgrep -f "$waits"; }
    settle gone # within seconds: a planted test left running would outlast the wait
    assert_equal "$(ls -A "$TMPDIR")" ""
    assert_equal "$(git -C "$tree" status --porcelain --ignored)" "$before"
}
@test "SIGINT while a leg runs: the run ends by it, and leaves nothing" { stopped INT; }
@test "SIGTERM while a leg runs: the run ends by it, and leaves nothing" { stopped TERM; }
@test "SIGKILL while a leg runs: the run ends by it, and leaves nothing" { stopped KILL; }

@test "legs check the tree as it stands, from a git hook, the repository and index untouched" {
    git -C "$tree" -c user.name=ci -c user.email=ci@example.org commit -q -m tree
    printf '#!/usr/bin/env -S bash -e\n# %0100d\n' 0 >"$tree/planted"
    local index changes
    index=$(sha256sum <"$tree/.git/index") changes=$(git -C "$tree" status --porcelain)
    cd / # any directory
    GIT_DIR=$tree/.git GIT_INDEX_FILE=$tree/.git/index run bash "$tree/.ci/run" format
    assert_failure 1
    assert_line './planted:2: over 100 columns'
    assert_equal "$(sha256sum <"$tree/.git/index")" "$index"
    assert_equal "$(git -C "$tree" status --porcelain)" "$changes"
}

@test "the format leg names each line over 100 columns in C++, CMake, Python and shell" {
    local line cpp cmake
    printf -v line '%0101d' 0
    cpp=./main.cpp:$(($(wc -l <"$tree/main.cpp") + 1))
    cmake=./CMakeLists.txt:$(($(wc -l <"$tree/CMakeLists.txt") + 1))
    printf '// %s\n' "${line:3}" >>"$tree/main.cpp"
    printf '# %s\n' "${line:2}" >>"$tree/CMakeLists.txt"
    printf '#!/usr/bin/python3\n\n# %s\n' "${line:2}" >"$tree/planted-python"
    printf '# %s\n' "${line:2}" >"$tree/planted.sh"
    printf '\t%s\n' "${line:8}" >>"$tree/planted.sh" # a tab to column 8
    run bash "$tree/.ci/run" format
    assert_failure 1
    for line in "$cpp" "$cmake" ./planted-python:3 ./planted.sh:1 ./planted.sh:2; do
        assert_line "$line: over 100 columns"
    done
}

@test "the shellcheck leg reads *.sh and scripts that env -S starts, and fails on a finding" {
    printf 'echo "$never_set"\n' >"$tree/planted.sh"
    printf '#!/usr/bin/env -S bash -e\necho "$never_set"\n' >"$tree/planted"
    run bash "$tree/.ci/run" shellcheck
    assert_failure 1
    assert_output --partial 'In ./planted.sh line 1:'
    assert_output --partial 'In ./planted line 2:'
}

# breaks LEG SAID EDIT...: the leg LEG fails, saying SAID, once EDIT has changed the tree,
# uncommitted; legs that run the CI scripts' tests run a passing one alone.
breaks() {
    local leg=$1 said=$2
    shift 2
    (cd -- "$tree" && eval "$*")
    if [[ $leg == scripts || $leg == user ]]; then
        rm -r "$tree/.ci/tests" && mkdir "$tree/.ci/tests"
        printf '@test planted { %s; }\n' "$([[ $leg == user ]] && echo true || echo false)" \
            >"$tree/.ci/tests/planted.bats"
    fi
    run bash "$tree/.ci/run" "$leg"
    assert_failure 1
    assert_output --partial "$said"
    assert_line --regexp "^=== $leg \(Debian [0-9]+\): FAILED in [0-9]+ s$"
}
planted_error() { sed -i "1i #if $1\n#error planted\n#endif" main.cpp; }
planted_cmake() { echo "$1" >>"${2:-CMakeLists.txt}"; }
@test "gcc fails on a test that leaves a file in /tmp" {
    breaks gcc 'the tests left files' \
        planted_cmake "'add_test(NAME leaves COMMAND touch /tmp/left)'" tests/CMakeLists.txt
}
@test "clang fails on Clang's error" { breaks clang '#error planted' planted_error __clang__; }
@test "sanitize fails on its build's error" {
    breaks sanitize '#error planted' \
        planted_error "'defined(__has_feature) && __has_feature(address_sanitizer)'"
}
@test "arm64 fails on its build's error" {
    breaks arm64 '#error planted' planted_error __aarch64__
}
@test "lint fails on a source that no target builds" {
    breaks lint 'the lint build compiled no ./planted.cpp' 'echo "int f();" >planted.cpp &&' \
        planted_cmake "'add_library(planted EXCLUDE_FROM_ALL planted.cpp)'"
}
@test "reproduce fails on a random build id" {
    breaks reproduce 'differ' \
        planted_cmake "'target_link_options(main PRIVATE -Wl,--build-id=uuid)'"
}
@test "reprobe fails on a configure that needs LLD" {
    breaks reprobe 'ended with status 1, not 0' \
        planted_cmake "'execute_process(COMMAND ld.lld --version COMMAND_ERROR_IS_FATAL ANY)'"
}
@test "paths fails on the build directory in main" {
    breaks paths 'main holds a path of the build machine' planted_cmake \
        "'target_link_options(main PRIVATE -Wl,-rpath,\${PROJECT_BINARY_DIR})'"
}
@test "scripts fails on a failing case" { breaks scripts 'not ok 1 planted' true; }
@test "user fails on a test that needs the caller's environment" {
    export PLANTED=set
    breaks user 'needs_the_callers_environment (Failed)' planted_cmake \
        "'add_test(NAME needs_the_callers_environment COMMAND test -n \"\$ENV{PLANTED}\")'" \
        tests/CMakeLists.txt
}
@test "debian13 fails on a leg that fails in the root, and names it" {
    stand_in dpkg-query 'shift 2 && printf "ii %s\n" "$@"'
    tar -cf "$BATS_TEST_TMPDIR/root.tar" -C "$tree" README.md
    printf '#!/bin/sh\necho "%s"\n' "$BATS_TEST_TMPDIR/root.tar" >"$tree/.ci/debian13-root"
    # The root, as the leg hands it on: that tar lists it shows the right file got through.
    printf '#!/bin/sh\ntar -tf "$1" && echo "=== gcc (Debian 13): FAILED in 0 s"\nexit 1\n' \
        >"$tree/.ci/in-root"
    breaks debian13 'CI failed: gcc (Debian 13), debian13 (Debian 13)' true
}
@test "habits fails on a configure that refuses a path with a space" {
    breaks habits 'habit odd-path: configure ended with status 1' planted_cmake \
        "'if(CMAKE_SOURCE_DIR MATCHES \" \") message(FATAL_ERROR planted) endif()'"
}
