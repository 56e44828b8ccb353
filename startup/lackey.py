"""One run of a program under valgrind's lackey, which traces every
instruction and every data access, read whole or not at all. pages,
make-order and the benchmark's breakdown read their runs through it.

The trace comes through a pipe as it is written, so no file can cut it
short, and it counts only when it is whole: its summary is there, counts as
many instructions as it lists, and says the program exited 0, and valgrind
exited 0.
"""

import os
import re
import shlex
import shutil
import subprocess


class TraceError(Exception):
    """A run whose trace cannot be used, said in one line."""


# lackey's lines: an instruction ("I  ADDRESS,SIZE"), a load, store or
# modify (" L ADDRESS,SIZE"), and, among its own "==PID==" lines, the
# summary that ends its log, which counts the instructions it traced.
ACCESS = re.compile(r"^(I | [LSM]) ([0-9a-f]+),\d+$")
SUMMARY = re.compile(r"^==\d+==\s+(guest instrs|Exit code):\s+([\d,]+)$")


def parse(lines, program):
    """The instruction and the data addresses of lackey's trace of program,
    each in order; a trace not whole fails."""
    instructions, data, summary = [], [], {}
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        if line.startswith("=="):
            entry = SUMMARY.match(line)
            if entry:
                summary[entry.group(1)] = int(entry.group(2).replace(",", ""))
            continue
        access = ACCESS.match(line)
        if not access:
            raise TraceError(f"lackey's trace, line {number}, is not a trace line: {line[:60]!r}")
        (instructions if access.group(1) == "I " else data).append(int(access.group(2), 16))
    if "Exit code" not in summary or "guest instrs" not in summary:
        raise TraceError(f"lackey's trace is cut short: it lacks its summary"
                         f" ({len(instructions)} instructions listed)")
    if summary["guest instrs"] != len(instructions) or not instructions:
        raise TraceError(f"lackey's trace is not whole: it lists {len(instructions)} instructions"
                         f" of the {summary['guest instrs']} it counted")
    if summary["Exit code"] != 0:
        raise TraceError(f"{program} exited with status {summary['Exit code']} under lackey")
    return instructions, data


def trace(program, env=None):
    """The instruction and the data addresses of one run of program, with no
    input, its output discarded, in env (None: this process's environment)."""
    # Found on this process's PATH, whatever env holds.
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise TraceError("valgrind not found (Debian package valgrind)")
    read_end, write_end = os.pipe()
    # No debugger attaches (--vgdb=no), so valgrind makes none of its FIFOs
    # in /tmp: a run killed would leave them there, and runs in PID
    # namespaces of their own would share their names, which hold the PID.
    # By its path: valgrind would look a bare name up on PATH.
    command = [valgrind, "--tool=lackey", "--trace-mem=yes", "--vgdb=no", f"--log-fd={write_end}",
               os.path.abspath(program)]
    try:
        process = subprocess.Popen(command, env=env, pass_fds=(write_end,),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    except OSError as error:
        os.close(read_end)
        raise TraceError(f"cannot run {shlex.join(command)}: {error.strerror}") from None
    finally:
        os.close(write_end)
    with open(read_end, encoding="ascii", errors="replace") as log:
        lines = log.readlines()
    status = process.wait()
    if status != 0:
        how = f"killed by signal {-status}" if status < 0 else f"exit status {status}"
        raise TraceError(f"{shlex.join(command)} failed ({how})")
    return parse(lines, program)
