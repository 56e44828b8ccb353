#!/usr/bin/env bats
# The benchmark scripts' own tests: how bench/run and bench/breakdown take
# their arguments, and what bench/timer prints, on standard output and as
# its progress, and that one short run of bench/run measures every program.
# Nothing here is timed, and no verdict on a goal is asked for.
#
#   bats bench/tests.bats

setup_file() {
    export BENCH=$BATS_TEST_DIRNAME
    export TIMER=$BATS_FILE_TMPDIR/timer
    cc -O2 -o "$TIMER" "$BENCH/timer.c"
}

# check CASE STATUS OUT ERR EXPECTED-STATUS OUT-PATTERN ERR-PATTERN: one
# case's verdict; each pattern is a bash extended pattern ("" for empty).
check() {
    local name=$1 status=$2 out=$3 err=$4
    # shellcheck disable=SC2053 # the expected output and error are patterns
    if [[ $status != "$5" ]] || [[ $out != $6 ]] || [[ $err != $7 ]]; then
        echo "$name: expected status $5, standard output like '$6', standard error like '$7';" \
            "got $status, '$out', '$err'"
        return 1
    fi
}

# run_case COMMAND...: sets status, out and err.
run_case() {
    status=0
    "$@" >"$BATS_TEST_TMPDIR/out" 2>"$BATS_TEST_TMPDIR/err" || status=$?
    out=$(<"$BATS_TEST_TMPDIR/out") err=$(<"$BATS_TEST_TMPDIR/err")
}

@test "bench/run and bench/breakdown: --help on standard output, usage errors exit 2" {
    local failed=0 script arguments expected out_like err_like
    # script | arguments | status | standard output | standard error
    while IFS='|' read -r script arguments expected out_like err_like; do
        read -ra words <<<"$arguments"
        run_case "$BENCH/$script" "${words[@]}"
        check "$script $arguments" "$status" "$out" "$err" "$expected" "$out_like" "$err_like" ||
            failed=1
    done <<'EOF'
run|--help|0|usage: bench/run *|
run|-h|0|usage: bench/run *|
run|--tried --markdown --help|0|usage: bench/run *|
run|5 2 --help|0|usage: bench/run *|
run|--help --bogus|0|usage: bench/run *|
run|--bogus|2||bench/run: unknown option --bogus?usage: bench/run *
run|--bogus --help|2||bench/run: unknown option --bogus?usage: bench/run *
run|-x|2||bench/run: unknown option -x?usage: bench/run *
run|1 2 3|2||bench/run: more than ROUNDS and BATCH: 1 2 3?usage: *
run|0|2||bench/run: ROUNDS and BATCH are counts from 1 to 1000000, not 0?usage: *
run|5 x|2||bench/run: ROUNDS and BATCH are counts * not x?usage: *
run|1000001|2||bench/run: ROUNDS and BATCH are counts * not 1000001?usage: *
run|--root|2||bench/run: --root needs a root's tarball?usage: *
run|--tried --root /nonexistent.tar|2||bench/run: --root '/nonexistent.tar' is not a file*
breakdown|--help|0|usage: bench/breakdown PROGRAM...*|
breakdown|-h|0|usage: bench/breakdown PROGRAM...*|
breakdown|--help --bogus|0|usage: bench/breakdown PROGRAM...*|
breakdown||2||breakdown: no PROGRAM?usage: bench/breakdown *
breakdown|--bogus|2||breakdown: unknown option --bogus?usage: bench/breakdown *
breakdown|--bogus --help|2||breakdown: unknown option --bogus?usage: bench/breakdown *
breakdown|some/program -x|2||breakdown: unknown option -x?usage: bench/breakdown *
EOF
    ((failed == 0))
}

@test "bench/run --root hands the other options on, in any order, to the run in the root" {
    # A copy of bench/run beside a stand-in .ci/in-root that prints what it is given.
    local tree=$BATS_TEST_TMPDIR/tree failed=0 arguments expected
    mkdir -p "$tree/bench" "$tree/.ci" "$tree/caller"
    cp "$BENCH/run" "$tree/bench/run"
    printf '#!/bin/sh\necho "$*"\n' >"$tree/.ci/in-root"
    chmod +x "$tree/.ci/in-root"
    : >"$tree/caller/root.tar"
    # arguments | what in-root is given, with R for the tarball's absolute path
    while IFS='|' read -r arguments expected; do
        read -ra words <<<"$arguments"
        run_case bash -c 'cd "$1/caller" && shift && ../bench/run "$@"' - "$tree" "${words[@]}"
        expected=${expected//R/$tree/caller/root.tar}
        check "run $arguments" "$status" "$out" "$err" 0 "$expected" "" || failed=1
    done <<'EOF'
--root root.tar|R bench/run 300 20
--tried --root root.tar --markdown 5 2|R bench/run --markdown --tried 5 2
7 --root root.tar|R bench/run 7 20
--markdown 9 3 --root ./root.tar --tried|R bench/run --markdown --tried 9 3
EOF
    ((failed == 0))
}

@test "bench/timer refuses what is not a run it can make, with status 2" {
    local failed=0 arguments
    while read -r arguments; do
        read -ra words <<<"$arguments"
        run_case "$TIMER" "${words[@]}"
        check "timer $arguments" "$status" "$out" "$err" 2 "" "*usage: timer ROUNDS BATCH *" ||
            failed=1
    done <<'EOF'

3 2
3 2 /bin/true
3 2 =/bin/true
3 2 name=
0 2 a=/bin/true
3 x a=/bin/true
--peak 5
--peak /bin/true a=/bin/true
--peak 0 a=/bin/true
--peak 5 /bin/true
EOF
    ((failed == 0))
}

@test "bench/timer prints one line of figures a program, by the name it is given" {
    local n='[0-9]+(\.[0-9]+)?' first second
    # Each against itself, the first as the first and the second as the last, is 1.000.
    first="first $n 1\.000 $n $n" second="second $n $n 1\.000 $n"
    run_case "$TIMER" 3 2 first=/bin/true second=/bin/true
    [[ $status == 0 ]] || { echo "timing failed with $status: $err"; return 1; }
    [[ $out =~ ^$first$'\n'$second$ ]] || {
        echo "timing: not NAME MEDIAN-US RATIO-TO-FIRST RATIO-TO-LAST FAULTS a program: '$out'"
        return 1
    }
    run_case "$TIMER" --peak 4 only=/bin/true
    [[ $status == 0 ]] || { echo "peak reading failed with $status: $err"; return 1; }
    [[ $out =~ ^only\ [1-9][0-9]*\.[0-9]\ $n$ ]] ||
        { echo "peak reading: not NAME MEAN-KIB DEVIATION-KIB: '$out'"; return 1; }
}

@test "bench/timer's progress: a line in a pipe, one line rewritten and cleared on a terminal" {
    run_case "$TIMER" 3 2 first=/bin/true second=/bin/true
    [[ $err == "timer: timing, round 1 of 3: first" ]] ||
        { echo "in a pipe: expected the first round's line alone, got ${err@Q}"; return 1; }
    run_case "$TIMER" --peak 4 only=/bin/true
    [[ $err == "timer: peak memory, round 1 of 4: only" ]] ||
        { echo "in a pipe: expected the first round's line alone, got ${err@Q}"; return 1; }
    # script gives the timer a terminal; standard output and error share it.
    local shown cr=$'\r' cleared
    shown=$(script -q -e -c "'$TIMER' 3 2 first=/bin/true" /dev/null | tr -d '\n')
    # The progress line, with no newline, then spaces over it to its start,
    # then the figures from the start of the line.
    cleared="^$cr?timer: timing, round 1 of 3: first$cr +${cr}first "
    [[ $shown =~ $cleared ]] || {
        echo "on a terminal: expected the line, cleared, then the figures: ${shown@Q}"
        return 1
    }
}

@test "bench/run 1 1 builds and measures every program, to its table" {
    local program failed=0 tree=$BATS_TEST_TMPDIR/tree
    # On a copy of the tree, so that its builds are in no tree another run checks.
    source "$BENCH/../.ci/common.bash"
    copy_tree "$BENCH/.." "$tree"
    run_case "$tree/bench/run" 1 1
    # A goal that one round on a busy machine misses is status 1, after the table.
    [[ $status == [01] ]] || { echo "bench/run 1 1: status $status: '$err'" && failed=1; }
    for program in floor main no-libc floor-usual-layout true; do
        [[ $out == *$'\n'"$program "* ]] ||
            { echo "bench/run 1 1: no row for $program: '$out' '$err'" && failed=1; }
    done
    ((failed == 0))
}
