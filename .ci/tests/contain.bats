# Tests of .ci/contain: COMMAND runs as the first process of namespaces
# of its own, with TMPDIR a tmpfs of theirs, exits with COMMAND's status,
# and leaves nothing however it is stopped.

# shellcheck disable=SC2154 # outlasting, which helpers.bash sets
load helpers

# A copy, run from its directory: out of the way of the /dev/shm it
# mounts on.
setup() {
    cp -- "$BATS_TEST_DIRNAME"/../{contain,user-namespaces.bash} "$BATS_TEST_TMPDIR/"
    contain=$BATS_TEST_TMPDIR/contain
    cd "$BATS_TEST_TMPDIR" || return
}

@test "COMMAND's status, output and input are its own, and it runs as PID 1 with CONTAINED set" {
    run bash "$contain" 9 bash -c 'read -r line; echo "$$ ${CONTAINED:-} $line"; exit 7' \
        <<<"given"
    [ "$status" -eq 7 ]
    [ "$output" == "1 1 given" ]
}

# contain runs it as a job of its own shell, which bash starts with SIGINT
# and SIGQUIT ignored.
@test "COMMAND ignores no signal, whatever its caller and contain's shell ignored" {
    run bash -c 'trap "" TERM && exec bash "$1" 9 grep "^SigIgn:" /proc/self/status' - "$contain"
    [ "$status" -eq 0 ]
    [[ $output =~ ^SigIgn:[[:space:]]+0+$ ]]
}

@test "with standard input closed, COMMAND runs, its standard input closed too" {
    run bash -c 'exec 0<&- && exec bash "$1" 9 sh -c "[ ! -e /proc/self/fd/0 ] && echo closed"' \
        - "$contain"
    [ "$status" -eq 0 ]
    [ "$output" == closed ]
}

@test "TMPDIR is a tmpfs of COMMAND's alone, which goes with it" {
    run bash "$contain" 9 bash -c 'touch "$TMPDIR/kept-inside" && echo "$TMPDIR" &&
        findmnt --noheadings --output SOURCE,FSTYPE --mountpoint "$TMPDIR" | tail -n 1'
    [ "$status" -eq 0 ]
    local scratch=${lines[0]}
    [[ ${lines[1]} == "contain "*tmpfs ]]
    [ ! -e "$scratch/kept-inside" ]
}

@test "below a contained tool, the inner scratch is a new tmpfs, and the outer's stays in sight" {
    run bash "$contain" 9 bash -c '
        echo outer >"$TMPDIR/outer-file"
        outer=$TMPDIR
        bash "$0" 9 bash -c "[[ \$TMPDIR != \"\$1\" && -e \$1/outer-file ]] &&
            touch \"\$TMPDIR/inner-file\" && echo \"\$TMPDIR\"" - "$outer" &&
            echo "outer still $(<"$outer/outer-file")"' "$contain"
    [ "$status" -eq 0 ]
    [ "${lines[1]}" == "outer still outer" ]
    [ ! -e "${lines[0]}/inner-file" ]
}

# A user namespace with user namespaces turned off below it: its root sets
# the limit, which counts for every namespace below, once a user of it
# that is not root has its own namespace to run contain in.
@test "where no user namespace can be made, one line names the sysctl; status FAILURE-STATUS" {
    unshare --user --map-root-user true ||
        skip "no user namespace can be made here to turn them off in"
    run unshare --user --map-root-user bash -c '
        coproc inner {
            unshare --user --map-user=1000 --map-group=1000 \
                bash -c "echo ready; read -r; exec bash \"\$1\" 9 true" - "$0"
        }
        read -r <&"${inner[0]}"
        echo 0 >/proc/sys/user/max_user_namespaces
        echo go >&"${inner[1]}"
        wait "$inner_PID"' "$contain"
    [ "$status" -eq 9 ]
    [ "${#lines[@]}" -eq 1 ]
    [[ $output == *"allow them with sysctl user.max_user_namespaces=63000"* ]]
}

# As root of a user namespace, chrooted into a directory that is no mount
# point, made of binds of the machine's /usr, /dev and /proc; chroot is
# in sbin, which an ordinary user's PATH may lack.
@test "in a plain chroot, one line says / is not a mount point and the way out; FAILURE-STATUS" {
    unshare --user --map-root-user true || skip "no user namespace can be made here to chroot in"
    local root=$BATS_TEST_TMPDIR/root
    mkdir -p "$root"/{usr,dev,proc,ci}
    for link in bin lib lib64 sbin; do ln -s "usr/$link" "$root/$link"; done
    cp -- "$contain" "$BATS_TEST_TMPDIR/user-namespaces.bash" "$root/ci/"
    # Root's namespaces, then a user namespace, as in-root and debian13-root make.
    run unshare --user --map-root-user --mount bash -c '
        for dir in usr dev proc; do mount --rbind "/$dir" "$0/$dir"; done &&
            PATH=$PATH:/usr/sbin:/sbin exec chroot "$0" bash -c "bash /ci/contain 9 true
                echo \"status \$?\"
                source /ci/user-namespaces.bash && user_namespaces_or_say probe"' "$root"
    [ "${#lines[@]}" -eq 3 ]
    [[ ${lines[0]} == "true: cannot make PID and mount namespaces ("*"): / is not a mount point"* ]]
    [ "${lines[1]}" == "status 9" ]
    [[ ${lines[2]} == "probe: cannot make a user namespace ("*"): / is not a mount point, "* ]]
    [[ ${lines[2]} == *"as in a plain chroot, "*": run CI on the machine or in a container" ]]
}

# Root without capabilities, as in a container's default profile.
@test "where root may not make namespaces, one line says so and the way out; FAILURE-STATUS" {
    unshare --user --map-root-user true || skip "no user namespace can be made here"
    run unshare --user --map-root-user \
        setpriv --bounding-set=-all --inh-caps=-all bash "$contain" 9 true
    [ "$status" -eq 9 ]
    [ "${#lines[@]}" -eq 1 ]
    [[ $output == "true: cannot make PID and mount namespaces ("*"Operation not permitted): "* ]]
    [[ $output == *": no CAP_SYS_ADMIN, "*"run CI on the machine"* ]]
}

@test "run from the /dev/shm it would cover, it refuses with a line" {
    local shm
    shm=$(awk '$5 == "/dev/shm" { source = $(NF - 1) } END { print source }' /proc/self/mountinfo)
    [[ $shm != contain ]] || skip "run below a contained tool, whose /dev/shm is its scratch"
    # /dev/shm itself, so that the case makes nothing there.
    cd /dev/shm
    run bash "$contain" 9 true
    [ "$status" -eq 9 ]
    [[ $output == *"cannot run from /dev/shm"* ]]
}

@test "a wrong command line is refused with the usage" {
    run bash "$contain" 9
    [ "$status" -eq 2 ]
    [[ $output == "usage: "* ]]
}

# stopped SIGNAL: contain stopped by SIGNAL while COMMAND, which ignores
# SIGTERM and SIGINT, sleeps holding a lock: it ends by the signal,
# and the lock is soon free, so no process is left. contain traps none:
# any signal that ends it leaves the rest to its ties.
stopped() {
    local record=$BATS_TEST_TMPDIR/ended
    ended_by "$record" env --default-signal bash "$contain" 9 bash -c '
        trap "" TERM INT
        exec 9>"$1/held"
        flock 9
        touch "$1/started"
        exec sleep "$2"' - "$BATS_TEST_TMPDIR" "$outlasting" &
    local tool=$!
    settle test -e "$BATS_TEST_TMPDIR/started"
    signal_recorded "$1" "$record"
    wait "$tool"
    ended=$(ended_of "$record")
    [ "$ended" == "signal $1" ]
    settle flock --nonblock "$BATS_TEST_TMPDIR/held" true
}

@test "stopped by SIGTERM while it waits for COMMAND, which ignores it: nothing is left" {
    stopped TERM
}
@test "stopped by SIGKILL, which the kernel's ties carry to COMMAND: nothing is left" {
    stopped KILL
}

# A setpriv first on PATH that, given --pdeathsig, kills contain and waits
# for it to go before it sets the signal: COMMAND must not run. run
# returns once all that holds its output has ended, COMMAND too.
@test "SIGKILLed before its child is tied to it, COMMAND does not run" {
    mkdir "$BATS_TEST_TMPDIR/bin"
    cat >"$BATS_TEST_TMPDIR/bin/setpriv" <<EOF
#!/bin/bash
if [[ \$1 == --pdeathsig ]]; then
    kill -KILL "\$PPID"
    while kill -0 "\$PPID" 2>/dev/null; do sleep 0.01; done
fi
exec $(type -P setpriv) "\$@"
EOF
    chmod +x "$BATS_TEST_TMPDIR/bin/setpriv"
    PATH=$BATS_TEST_TMPDIR/bin:$PATH run bash "$contain" 9 touch "$BATS_TEST_TMPDIR/ran"
    [ "$status" -eq 137 ]
    [ ! -e "$BATS_TEST_TMPDIR/ran" ]
}

# Each start is SIGKILLed 1 to 50 ms in, at any stage of contain's set-up;
# COMMAND holds a shared lock, so an exclusive one is free only once no
# COMMAND of any start is left. Before PID 1 checked that contain was still
# there, a few in a hundred were left.
@test "SIGKILLed at any moment of its start, it leaves no COMMAND running" {
    local start run
    for ((start = 0; start < 200; start++)); do
        env --default-signal bash "$contain" 9 flock --shared "$BATS_TEST_TMPDIR/held" \
            sleep "$outlasting" \
            </dev/null >/dev/null 2>&1 3>&- &
        run=$!
        sleep "0.0$(printf %02d $((RANDOM % 50 + 1)))"
        kill -KILL "$run"
        wait "$run" || true
    done
    settle flock --nonblock "$BATS_TEST_TMPDIR/held" true
}
