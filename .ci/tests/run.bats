# Tests of .ci/run: the legs it takes, the packages it names, the copy it
# runs on, and what it leaves when stopped. Each case works on a copy of
# this tree in its own scratch, with stand-ins first on PATH: a dpkg-query
# that finds every package installed, and an apt-get that refuses and
# notes its call, so no case reaches this machine's packages.

# shellcheck disable=SC2154 # ci and outlasting, which helpers.bash sets
load helpers

setup() {
    tree=$BATS_TEST_TMPDIR/tree
    bin=$BATS_TEST_TMPDIR/bin
    bash "$ci/copy-tree" "$ci/.." "$tree"
    mkdir "$bin"
    printf '#!/bin/sh\nprintf "install ok installed"\n' >"$bin/dpkg-query"
    printf '#!/bin/sh\necho "apt-get $*" >>"%s/apt-get-calls"\nexit 1\n' "$BATS_TEST_TMPDIR" \
        >"$bin/apt-get"
    chmod +x "$bin/dpkg-query" "$bin/apt-get"
    export PATH=$bin:$PATH
}

@test "a leg list in one word is refused, and the legs named" {
    run bash "$tree/.ci/run" "gcc clang"
    [ "$status" -eq 2 ]
    [[ $output == *"there is no leg 'gcc clang'"* ]]
    [[ $output == *"gcc "*"the README's test command"* ]]
}

@test "a missing package is named, and not installed but by the machine's root" {
    # shellcheck source=../user-namespaces.bash
    source "$ci/user-namespaces.bash"
    if machine_root; then
        skip "run by the machine's root, which installs"
    fi
    cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
case "$*" in *" cmake") exit 1 ;; esac
printf "install ok installed"
EOF
    run bash "$tree/.ci/run" format
    [ "$status" -eq 1 ]
    [[ $output == *"packages are missing: cmake;"* ]]
    [ ! -e "$BATS_TEST_TMPDIR/apt-get-calls" ]
}

@test "a tree git cannot read is refused before any leg" {
    mkdir "$BATS_TEST_TMPDIR/archive"
    tar -C "$tree" --exclude=./.git -cf - . | tar -C "$BATS_TEST_TMPDIR/archive" -xf -
    run bash "$BATS_TEST_TMPDIR/archive/.ci/run" format
    [ "$status" -eq 1 ]
    [[ $output == *"copy of this working tree, which could not be made"* ]]
    [[ $output != *"=== format"* ]]
}

@test "the legs run on a copy, with a TMPDIR of the run's own, whatever TMPDIR it was given" {
    # A stand-in clang-format notes where it runs, what it is given, and
    # the TMPDIR it has.
    cat >"$bin/clang-format" <<EOF
#!/bin/sh
pwd >"$BATS_TEST_TMPDIR/where"
echo "\$@" >"$BATS_TEST_TMPDIR/given"
findmnt --noheadings --output SOURCE --target "\$TMPDIR" >"$BATS_TEST_TMPDIR/tmpdir"
EOF
    chmod +x "$bin/clang-format"
    echo 'int  left_here ;' >"$tree/left.cpp"
    echo "left.cpp" >>"$tree/.git/info/exclude"
    TMPDIR='relative;dir' run bash "$tree/.ci/run" format
    [ "$status" -eq 0 ]
    [[ $(<"$BATS_TEST_TMPDIR/where") != "$tree"* ]]
    [[ $(<"$BATS_TEST_TMPDIR/given") == *main.cpp* ]]
    [[ $(<"$BATS_TEST_TMPDIR/given") != *left.cpp* ]]
    [ "$(tail -n 1 "$BATS_TEST_TMPDIR/tmpdir")" == contain ]
    [[ $output == *"CI: every leg passed: format (Debian "* ]]
}

@test "the shellcheck leg reads every shell script git knows, and fails on a finding" {
    printf '#!/bin/sh\ncd /tmp\nls\n' >"$tree/planted-script"
    printf 'cd /tmp\nls\n' >"$tree/planted.bash"
    run bash "$tree/.ci/run" shellcheck
    [ "$status" -eq 1 ]
    [ "$(grep -o '^In [^ ]*' <<<"$output" | sort | tr '\n' ' ')" == \
        "In ./planted-script In ./planted.bash " ]
    local checked
    checked=" $(sed -n 's/^shellcheck -S warning over [0-9]* scripts: //p' <<<"$output") "
    [[ $checked == *" .ci/run "* && $checked == *" .ci/tests/run.bats "* ]]
    [[ $checked != *" bench/pages "* ]]
}

@test "the scripts leg runs the bats files, and names a file of .ci/tests bats would not read" {
    rm -- "$tree"/.ci/tests/*
    printf '@test "passes" {\n    true\n}\n' >"$tree/.ci/tests/ok.bats"
    run bash "$tree/.ci/run" scripts
    [ "$status" -eq 0 ]
    [[ $output == *"ok 1 passes"* ]]
    printf '@test "fails" {\n    false\n}\n' >"$tree/.ci/tests/lost.bat"
    run bash "$tree/.ci/run" scripts
    [ "$status" -eq 1 ]
    [[ $output == *"not named *.bats, so not run: .ci/tests/lost.bat"* ]]
}

# signalled SIGNAL LEG: the copy's run of LEG, sent SIGNAL once a stand-in
# it runs has made $BATS_TEST_TMPDIR/started; then $BATS_TEST_TMPDIR/go
# is made, for a stand-in that waits for it. `ended` says how the run
# ended (ended_by), `output` is what it said. Its input is one a read would
# take from, not bats' /dev/null. What runs outside the run's namespaces
# has the case's own TMPDIR.
signalled() {
    local job record=$BATS_TEST_TMPDIR/ended
    TMPDIR=$BATS_TEST_TMPDIR ended_by "$record" env --default-signal bash "$tree/.ci/run" "$2" \
        </dev/zero >"$BATS_TEST_TMPDIR/out" 2>&1 &
    job=$!
    settle test -e "$BATS_TEST_TMPDIR/started" ||
        { signal_recorded KILL "$record"; cat "$BATS_TEST_TMPDIR/out"; false; }
    signal_recorded "$1" "$record"
    touch "$BATS_TEST_TMPDIR/go"
    wait "$job"
    ended=$(ended_of "$record")
    output=$(<"$BATS_TEST_TMPDIR/out")
}

# The trap's: bash alone would go past a SIGINT sent to the run while it
# waits for a command that then ends as usual. dpkg-query's stand-in says
# it has started, and ends once the signal has been sent.
@test "stopped by SIGINT while it reads what is installed, the run stops before any leg" {
    cat >"$bin/dpkg-query" <<EOF
#!/bin/sh
touch "$BATS_TEST_TMPDIR/started"
until [ -e "$BATS_TEST_TMPDIR/go" ]; do sleep 0.1; done
printf "install ok installed"
EOF
    signalled INT format
    [ "$ended" == "signal INT" ]
    [[ $output != *"=== format"* ]]
}

# Installing is the machine's root's alone: the copy's run takes itself for
# it. apt-get's stand-in takes SIGINT, apt's own stop once the dpkg run at
# hand has ended: it ends at once, and a process of its group, as dpkg
# finishing, notes a moment later how it was stopped and what its input
# was. A stop not passed on as SIGINT (which a background job ignores, but
# for one of its own group), or a run that does not wait for the whole
# group, leaves no note by the time the run has ended.
@test "stopped by SIGTERM while apt-get installs, the run passes SIGINT on, ends after apt-get" {
    echo 'machine_root() { true; }' >>"$tree/.ci/user-namespaces.bash"
    printf '#!/bin/sh\ncase "$*" in *" cmake") exit 1 ;; esac\nprintf "install ok installed"\n' \
        >"$bin/dpkg-query"
    cat >"$bin/apt-get" <<EOF
#!/usr/bin/env bash
[[ \$1 == install ]] || exit 0
input=\$(readlink /proc/self/fd/0)
trap 'kill \$!
    { sleep 1; echo "SIGINT, input \$input" >"$BATS_TEST_TMPDIR/apt-get-stopped"; } &
    exit 100' INT
touch "$BATS_TEST_TMPDIR/started"
sleep $outlasting &
wait
EOF
    signalled TERM format
    [ "$ended" == "signal TERM" ]
    [ "$(cat "$BATS_TEST_TMPDIR/apt-get-stopped")" == "SIGINT, input /dev/null" ]
    [[ $output != *"=== format"* ]]
}

@test "the debian13 leg runs the legs the list names above it, in the root debian13-root prints" {
    printf '#!/bin/sh\necho /the/root.tar\n' >"$tree/.ci/debian13-root"
    # A leg after the others, which is not above debian13.
    printf '#: extra      a leg after the others\nleg_extra() { :; }\n' >>"$tree/.ci/run"
    printf '#!/bin/sh\necho "$*" >"%s/in-root-given"\n' "$BATS_TEST_TMPDIR" >"$tree/.ci/in-root"
    run bash "$tree/.ci/run" debian13
    [ "$status" -eq 0 ]
    local above
    above=$(bash "$tree/.ci/run" no-such-leg 2>&1 |
        sed -n '/^  debian13 /q; s/^  \([^ ]*\) .*/\1/p' | tr '\n' ' ')
    [[ " $above" == *" gcc "*" scripts "* && " $above" != *" user "* ]]
    [[ " $above" != *" extra "* ]]
    echo "in-root was given: $(<"$BATS_TEST_TMPDIR/in-root-given")"
    [ "$(<"$BATS_TEST_TMPDIR/in-root-given")" == "/the/root.tar bash .ci/run ${above% }" ]
}

# killed LEG: the copy's run of LEG, with a stand-in for the command it
# runs first that leaves a file in its TMPDIR and sleeps, holding a
# lock while it lives, SIGKILLed once the stand-in runs: the run ends by
# it and leaves no process, and, where the stand-in runs in the run's
# namespaces (not debian13-root's, which outside them dies with the run
# by its own tie), no file.
killed() {
    local leg=$1 stand_in
    case $leg in
    format) stand_in=$bin/clang-format ;;
    debian13) stand_in=$tree/.ci/debian13-root ;;
    esac
    cat >"$stand_in" <<EOF
#!/usr/bin/env bash
exec 9>"$BATS_TEST_TMPDIR/held"
flock 9
touch "\${TMPDIR:-/tmp}/left-by-the-leg"
echo "\${TMPDIR:-/tmp}" >"$BATS_TEST_TMPDIR/leg-tmpdir"
touch "$BATS_TEST_TMPDIR/started"
exec sleep $outlasting
EOF
    chmod +x "$stand_in"
    signalled KILL "$leg"
    [ "$ended" == "signal KILL" ]
    settle flock --nonblock "$BATS_TEST_TMPDIR/held" true
    [[ $leg == debian13 ]] || [ ! -e "$(<"$BATS_TEST_TMPDIR/leg-tmpdir")/left-by-the-leg" ]
}

@test "SIGKILLed while a leg runs, the run leaves nothing: its namespaces end with it" {
    killed format
}
@test "SIGKILLed while the Debian 13 root is made, the run leaves nothing: debian13-root is tied" {
    killed debian13
}

# What the tree's index lacks, the copy's has: a file git would add.
@test "run from a git hook, with the tree's GIT_DIR and GIT_INDEX_FILE, the tree's index stays" {
    printf 'int  planted ;\n' >"$tree/planted.cpp"
    local before
    before=$(cksum <"$tree/.git/index")
    cd "$tree"
    GIT_DIR=$tree/.git GIT_INDEX_FILE=$tree/.git/index run bash .ci/run format
    [ "$status" -eq 1 ]
    [[ $output == *"planted.cpp"*"code should be clang-formatted"* ]]
    [ "$(cksum <"$tree/.git/index")" == "$before" ]
}

@test "the format leg checks C and C++ files by every name GCC gives them" {
    local name
    for name in planted.hpp planted.cc planted.C; do printf 'int  planted ;\n' >"$tree/$name"; done
    run bash "$tree/.ci/run" format
    [ "$status" -eq 1 ]
    [ "$(grep -o '^\./planted[^:]*' <<<"$output" | sort -u | tr '\n' ' ')" == \
        "./planted.C ./planted.cc ./planted.hpp " ]
}

# Columns as a terminal shows them: a tab to the next multiple of 8, after
# text too, a letter one, whatever its bytes. A line of exactly 100 passes,
# 101 fail; a script that is not UTF-8 fails, as its columns cannot be
# told; a file that is no shell script may hold lines as long as it likes.
@test "the format leg names each shell line over 100 columns, by file and line" {
    local hundred
    hundred=$(printf '%0100d' 0)
    printf '#!/bin/sh\n\t%s\nabc\t%s\n#\xc3\xa9%s\n#\xc3\xa9%s\n\t%s\n' "${hundred:8}" \
        "${hundred:8}" "${hundred:2}" "${hundred:1}" "${hundred:7}" >"$tree/planted-script"
    printf '%s\n# %s\n' "$hundred" "${hundred:1}" >"$tree/planted.bash"
    printf '# caf\xe9\n' >"$tree/planted-latin1.bash"
    printf '%s\n' "$hundred$hundred" >"$tree/planted.txt"
    run bash "$tree/.ci/run" format
    [ "$status" -eq 1 ]
    local expected="shell lines over 100 columns: ./planted-latin1.bash (not UTF-8)"
    expected+=" ./planted-script:5 ./planted-script:6 ./planted.bash:2"
    [[ $output == *"$expected"$'\n'* ]]
}

# A stand-in cmake whose lint build compiles what git knows by the names
# .c and .cpp alone.
@test "the lint leg names a C++ source no target compiles, by any of its names" {
    printf 'int planted;\n' >"$tree/planted.cc"
    cat >"$bin/cmake" <<'STAND_IN'
#!/bin/bash
mkdir -p build-lint
git ls-files -z '*.c' '*.cpp' | xargs -0 -I{} printf '{ "file": "%s/{}" }\n' "$PWD" \
    >build-lint/compile_commands.json
STAND_IN
    chmod +x "$bin/cmake"
    run bash "$tree/.ci/run" lint
    [ "$status" -eq 1 ]
    [ "$(grep -c '^no target compiles' <<<"$output")" -eq 1 ]
    [[ $output == *"no target compiles ./planted.cc, so the lint build did not check it"* ]]
}

# A stand-in clang-format notes what of each nested repository the copy holds.
@test "a repository inside the tree, untracked, is left out of the copy, one with no commit too" {
    local nested
    for nested in committed empty; do
        git init -q "$tree/$nested"
        printf 'int  nested ;\n' >"$tree/$nested/nested.cpp"
    done
    git -C "$tree/committed" add nested.cpp
    git -C "$tree/committed" -c user.name=case -c user.email=case@localhost commit -q -m nested
    printf '#!/bin/sh\nfind committed empty -mindepth 1 >"%s/copied" 2>&1\n' "$BATS_TEST_TMPDIR" \
        >"$bin/clang-format"
    chmod +x "$bin/clang-format"
    run bash "$tree/.ci/run" format
    [ "$status" -eq 0 ]
    cat -- "$BATS_TEST_TMPDIR/copied"
    [ ! -s "$BATS_TEST_TMPDIR/copied" ]
}

# Each, copied, would leave the legs a tree that is not the one given.
# refused_copy PATTERN [PREFIX...]: the run, through PREFIX, fails before any leg
refused_copy() {
    run "${@:2}" bash "$tree/.ci/run" format
    [ "$status" -eq 1 ]
    [[ $output == *$1* ]]
    [[ $output != *"=== format"* ]]
}
@test "a file of the tree the copy cannot read fails the run before any leg" {
    chmod 0000 "$tree/main.cpp"
    # Root, of a root's namespace, reads it all the same but for the
    # capabilities to pass over modes.
    local as=()
    ((EUID != 0)) || as=(setpriv "--bounding-set=-dac_override,-dac_read_search")
    refused_copy "main.cpp: Cannot open: Permission denied" "${as[@]}"
}
@test "a sparse checkout fails the run before any leg" {
    git -C "$tree" sparse-checkout set --no-cone '/*' '!/bench/'
    refused_copy "is a sparse checkout, whose absent files the copy would take for deleted"
}
