/* Times programs side by side, round-robin, so that drift in the machine's
 * load falls on every program alike, and measures their peak memory:
 *
 *   timer ROUNDS BATCH PROGRAM...
 *   timer --peak PROGRAM...
 *
 * Each round runs every program BATCH times in a row, starting with a
 * different program each round, with standard input and output on
 * /dev/null and this process's environment. Per program it prints one line:
 *
 *   PROGRAM MEDIAN-US RATIO-TO-FIRST RATIO-TO-LAST MINOR-FAULTS
 *
 * MEDIAN-US is the median over rounds of the wall time per run; the ratios
 * are the medians over rounds of that round's time per run against the
 * first program's and the last one's; MINOR-FAULTS is the mean per run,
 * from wait4.
 *
 * With --peak it prints, per program, PROGRAM PEAK-KIB: the largest peak
 * resident set (VmHWM) of five runs, read as each run exits under ptrace. wait4's
 * ru_maxrss would not do: it also counts the memory of the process that
 * was replaced by exec, here this one. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>  // NOLINT(misc-include-cleaner): struct rusage, which POSIX puts here
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* The environment the programs are given: POSIX has the program declare
 * it, with this type. */
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the C library's
extern char** environ;

struct totals {
    double* seconds;  /* per round: wall time per run */
    double* to_first; /* per round: against the first program */
    double* to_last;  /* per round: against the last program */
    long minor_faults;
};

static void fail(const char* what, const char* program)
{
    (void)fprintf(stderr, "timer: %s %s\n", what, program);
    exit(1);
}

static const double NANOSECONDS_PER_SECOND = 1e9;
static const double MICROSECONDS_PER_SECOND = 1e6;

static double now(void)
{
    struct timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0)
        fail("cannot read the clock", "");
    return (double)t.tv_sec + ((double)t.tv_nsec / NANOSECONDS_PER_SECOND);
}

/* qsort's comparison of two doubles; the signature is the one qsort calls. */
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
static int compare_doubles(const void* a, const void* b)
{
    const double x = *(const double*)a;
    const double y = *(const double*)b;
    return (x > y) - (x < y);
}

static double median(double* values, int count)
{
    qsort(values, (size_t)count, sizeof *values, compare_doubles);
    const int middle = count / 2;
    return count % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

/* Runs program batch times; returns the wall time per run. program is one
 * of this process's own arguments, handed on as the child's argv[0]. */
static double run_batch(char* program, int batch, const posix_spawn_file_actions_t* files,
                        struct totals* t)
{
    char* argv[] = {program, NULL};
    const double start = now();
    for (int i = 0; i < batch; ++i) {
        pid_t pid = 0;
        int status = 0;
        struct rusage usage;
        if (posix_spawn(&pid, program, files, NULL, argv, environ) != 0)
            fail("cannot run", program);
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("failed:", program);
        t->minor_faults += usage.ru_minflt;
    }
    return (now() - start) / batch;
}

/* Says that ptrace was refused, and why that may be, and stops. */
static void ptrace_refused(const char* request, const char* program)
{
    (void)fprintf(
        stderr,
        "timer: ptrace refused %s for %s: %s. The peak-memory reading needs it: is this process"
        " already traced (run under a debugger or strace), or does kernel.yama.ptrace_scope forbid"
        " it?\n",
        request, program, strerror(errno));
    exit(1);
}

enum { STATUS_LINE_SIZE = 256 }; /* longer than the VmHWM line of /proc/PID/status */

/* The peak resident set of the stopped process pid, in KiB, from the line
 * "VmHWM: <number> kB" of its /proc/PID/status; -1 if there is none. */
static long peak_kib_of(pid_t pid)
{
    char path[sizeof "/proc/2147483647/status"]; /* fits any pid */
    if (snprintf(path, sizeof path, "/proc/%d/status", (int)pid) >= (int)sizeof path)
        return -1;
    FILE* const file = fopen(path, "r");
    if (file == NULL)
        return -1;
    static const char label[] = "VmHWM:";
    char line[STATUS_LINE_SIZE];
    long kib = -1;
    while (fgets(line, sizeof line, file) != NULL) {
        if (strncmp(line, label, sizeof label - 1) != 0)
            continue;
        char* end = NULL;
        const long value = strtol(line + sizeof label - 1, &end, 10);
        if (strcmp(end, " kB\n") == 0)
            kib = value;
        break;
    }
    (void)fclose(file); /* read only: closing it cannot lose anything */
    return kib;
}

/* The child's exit status when PTRACE_TRACEME fails, and, as the shell's,
 * when exec does. */
enum { PTRACE_REFUSED = 126, EXEC_FAILED = 127 };

/* One run of program, stopped as it exits to read its VmHWM, in KiB. */
static long peak_of_one_run(const char* program)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("cannot fork for", program);
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        if (ptrace(PTRACE_TRACEME, 0, NULL, NULL) != 0)
            _exit(PTRACE_REFUSED);
        execl(program, program, (char*)NULL);
        _exit(EXEC_FAILED);
    }
    int status = 0;
    waitpid(pid, &status, 0); /* stopped at exec */
    if (WIFEXITED(status) && WEXITSTATUS(status) == PTRACE_REFUSED) {
        errno = EPERM;  // NOLINT(misc-include-cleaner): errno.h's, by POSIX
        ptrace_refused("PTRACE_TRACEME", program);
    }
    if (!WIFSTOPPED(status))
        fail("did not start:", program);
    /* ptrace takes the options in its pointer argument. */
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    if (ptrace(PTRACE_SETOPTIONS, pid, NULL, (void*)PTRACE_O_TRACEEXIT) != 0)
        ptrace_refused("PTRACE_SETOPTIONS", program);
    if (ptrace(PTRACE_CONT, pid, NULL, NULL) != 0)
        ptrace_refused("PTRACE_CONT", program);
    waitpid(pid, &status, 0); /* stopped at exit */
    const long kib = peak_kib_of(pid);
    if (ptrace(PTRACE_CONT, pid, NULL, NULL) != 0)
        ptrace_refused("PTRACE_CONT", program);
    waitpid(pid, &status, 0);
    if (kib <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("failed:", program);
    return kib;
}

enum { PEAK_RUNS = 5 }; /* runs per program; the largest peak counts */

static int print_peaks(int programs, char** program)
{
    for (int p = 0; p < programs; ++p) {
        long most = 0;
        for (int run = 0; run < PEAK_RUNS; ++run) {
            const long kib = peak_of_one_run(program[p]);
            if (kib > most)
                most = kib;
        }
        printf("%s %ld\n", program[p], most);
    }
    return 0;
}

enum { MAX_COUNT = 1000000 }; /* rounds or runs per batch: far more than a run needs */

/* text as a count from 1 to MAX_COUNT, or 0 if it is anything else. */
static int count_argument(const char* text)
{
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > MAX_COUNT)
        return 0;
    return (int)value;
}

/* What to time: rounds rounds of batch runs of each of the programs. */
struct plan {
    int rounds;
    int batch;
    int programs;
    char** program; /* their paths, from this process's arguments */
};

/* count zeroed doubles; stops if out of memory. */
static double* new_samples(int count)
{
    double* samples = calloc((size_t)count, sizeof *samples);
    if (samples == NULL)
        fail("out of memory", "");
    return samples;
}

/* Each program's time per run in round r against the first program's and
 * the last one's. */
static void record_ratios(int r, struct totals* totals, int programs)
{
    const double first = totals[0].seconds[r];
    const double last = totals[programs - 1].seconds[r];
    for (int p = 0; p < programs; ++p) {
        totals[p].to_first[r] = totals[p].seconds[r] / first;
        totals[p].to_last[r] = totals[p].seconds[r] / last;
    }
}

/* Runs the plan's rounds, each starting with a different program, with
 * standard input and output on /dev/null, and records each round in
 * totals. */
static void run_rounds(const struct plan* plan, struct totals* totals)
{
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (int r = 0; r < plan->rounds; ++r) {
        for (int k = 0; k < plan->programs; ++k) {
            const int p = (r + k) % plan->programs;
            totals[p].seconds[r] = run_batch(plan->program[p], plan->batch, &files, &totals[p]);
        }
        record_ratios(r, totals, plan->programs);
    }
    posix_spawn_file_actions_destroy(&files);
}

int main(int argc, char** argv)
{
    if (argc >= 3 && strcmp(argv[1], "--peak") == 0)
        return print_peaks(argc - 2, argv + 2);
    if (argc < 4) {
        (void)fprintf(stderr,
                      "usage: timer ROUNDS BATCH PROGRAM...\n       timer --peak PROGRAM...\n");
        return 2;
    }
    const struct plan plan = {
        .rounds = count_argument(argv[1]),
        .batch = count_argument(argv[2]),
        .programs = argc - 3,
        .program = argv + 3,
    };
    if (plan.rounds < 1 || plan.batch < 1) {
        (void)fprintf(stderr, "timer: ROUNDS and BATCH must be whole numbers from 1 to %d\n",
                      MAX_COUNT);
        return 2;
    }

    struct totals* totals = calloc((size_t)plan.programs, sizeof *totals);
    if (totals == NULL)
        fail("out of memory", "");
    for (int p = 0; p < plan.programs; ++p) {
        totals[p].seconds = new_samples(plan.rounds);
        totals[p].to_first = new_samples(plan.rounds);
        totals[p].to_last = new_samples(plan.rounds);
    }
    run_rounds(&plan, totals);

    for (int p = 0; p < plan.programs; ++p) {
        printf("%s %.1f %.3f %.3f %.1f\n", plan.program[p],
               median(totals[p].seconds, plan.rounds) * MICROSECONDS_PER_SECOND,
               median(totals[p].to_first, plan.rounds), median(totals[p].to_last, plan.rounds),
               (double)totals[p].minor_faults / ((double)plan.rounds * plan.batch));
        free(totals[p].seconds);
        free(totals[p].to_first);
        free(totals[p].to_last);
    }
    free(totals);
    return 0;
}
