/* The limit beneath the floor: a program that skips the C library, and with
 * it the whole start-up that main and the floor share (auxiliary vector,
 * tunables, CPU features, self-relocation, thread set-up, stdio). Its own
 * entry point makes the same write(2) of the same two bytes and exits. No
 * C library means no stack-protector canary (it lives in the thread block
 * the C library sets up) and no fortified calls: the build leaves both out.
 * The system calls are made directly, by their x86-64 numbers. */
#include <asm/unistd_64.h>

/* The kernel's calling convention: the number and up to three arguments,
 * all in 64-bit registers. */
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
static long system_call(long number, long first, long second, long third)
{
    long result = 0;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(first), "S"(second), "d"(third)
                     : "rcx", "r11", "memory");
    return result;
}

/* The kernel enters here, with no C runtime to call main: _start, a
 * reserved identifier, is the name the linker gives the entry point, and
 * nothing in the program calls it. */
// cppcheck-suppress unusedFunction
_Noreturn void _start(void)  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
{
    static const char line[] = "5\n";
    const long written = system_call(__NR_write, 1, (long)line, sizeof line - 1);
    system_call(__NR_exit_group, written == (long)sizeof line - 1 ? 0 : 1, 0, 0);
    __builtin_unreachable();
}
