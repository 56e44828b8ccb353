/* Times programs side by side, round-robin, so that drift in the machine's
 * load falls on every program alike, and measures their peak memory:
 *
 *   timer ROUNDS BATCH NAME=PROGRAM...
 *   timer --peak RUNS NAME=PROGRAM...
 *
 * Each round runs every program BATCH times in a row, starting with a
 * different program each round, with standard input and output on
 * /dev/null and this process's environment. Per program it prints one line:
 *
 *   NAME MEDIAN-US RATIO-TO-FIRST RATIO-TO-LAST MINOR-FAULTS
 *
 * MEDIAN-US is the median over rounds of the wall time per run; the ratios
 * are the medians over rounds of that round's time per run against the
 * first program's and the last one's; MINOR-FAULTS is the mean per run,
 * from wait4.
 *
 * With --peak it prints, per program, NAME MEAN-KIB DEVIATION-KIB: the
 * mean of the peak resident set (VmHWM) over RUNS runs, round-robin, each
 * read as the run exits, under ptrace, and how far one run's peak lies
 * from that mean on average. wait4's ru_maxrss would not do: it also
 * counts the memory of the process that was replaced by exec, here this
 * one.
 *
 * One run's peak is not a figure that holds: it moves by tens of KiB from
 * run to run of the same file, by chance. Around each page fault the
 * kernel maps the file's pages that are in the page cache within a window
 * aligned to 64 KiB of address space, while a position-independent
 * program is loaded at an address that is random to the 4 KiB page
 * (ASLR), so how many pages come in with the faults depends on where it
 * landed; and the stack's random offset within its page adds a page or
 * takes one away. With ASLR off (setarch -R) every run of a file has the
 * same peak, but that one placement is as arbitrary as any other, and
 * differs from program to program. The mean over many runs is what a run
 * costs on average, whatever the placement.
 *
 * On standard error it shows how far it has got: a terminal sees one
 * line, rewritten in place and cleared at the end; anything else gets a
 * line as each measurement starts and then one every PIPE_INTERVAL
 * seconds. */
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
extern char** environ;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): libc's

/* A program to run: the name it is reported by, and its path, handed on as
 * its argv[0]. Both point into this process's own arguments. */
struct program {
    const char* name;
    char* path;
};

struct totals {
    double* seconds;  /* per round: wall time per run */
    double* to_first; /* per round: against the first program */
    double* to_last;  /* per round: against the last program */
    long minor_faults;
};

/* The progress of the measurement under way, shown on standard error: a
 * terminal sees one line, rewritten in place; anything else a line now and
 * then. One measurement runs at a time, and an error message must first
 * clear the terminal's line, wherever it stops the measurement: hence one
 * state for the whole process. */
static struct {
    const char* what; /* "timing" or "peak memory" */
    int rounds;
    int terminal; /* standard error is a terminal */
    double started;
    double shown; /* when it was last shown; 0 before that */
    int width;    /* of the line a terminal shows, which the next one overwrites */
} progress;       // NOLINT(cppcoreguidelines-avoid-non-const-global-variables): said above

/* Clears a terminal's progress line, so that what follows starts on a
 * clean one. Spaces clear it, which any terminal shows right. */
static void end_progress(void)
{
    if (progress.terminal && progress.width > 0)
        (void)fprintf(stderr, "\r%*s\r", progress.width, "");
    progress.width = 0;
}

static void fail(const char* what, const char* program)
{
    end_progress();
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

static void start_progress(const char* what, int rounds)
{
    progress.what = what;
    progress.rounds = rounds;
    progress.terminal = isatty(STDERR_FILENO);
    progress.started = now();
    progress.shown = 0;
}

/* How often the progress is shown, in seconds: on a terminal, often enough
 * to look alive; elsewhere, where each showing is a line of a log, seldom. */
static const double TERMINAL_INTERVAL = 0.25;
static const double PIPE_INTERVAL = 10;

/* Shows that round (from 0) is under way, running the program name, and,
 * once some of the work is done, about how long the rest will take: done
 * is the fraction of it done so far. The first call shows at once; later
 * ones only once the interval has passed. */
static void show_progress(int round, const char* name, double done)
{
    const double t = now();
    const double interval = progress.terminal ? TERMINAL_INTERVAL : PIPE_INTERVAL;
    if (progress.shown > 0 && t - progress.shown < interval)
        return;
    progress.shown = t;
    if (progress.terminal)
        (void)fputc('\r', stderr);
    int width = fprintf(stderr, "timer: %s, round %d", progress.what, round + 1);
    width += fprintf(stderr, " of %d: %s", progress.rounds, name);
    if (done > 0) {
        const double elapsed = t - progress.started;
        width += fprintf(stderr, "; about %.0f s left", elapsed * (1 - done) / done);
    }
    if (!progress.terminal) {
        (void)fputc('\n', stderr);
        return;
    }
    /* Spaces cover the rest of a longer line before. */
    if (width < progress.width)
        (void)fprintf(stderr, "%*s", progress.width - width, "");
    progress.width = width > progress.width ? width : progress.width;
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

/* Runs program batch times; returns the wall time per run. */
static double run_batch(struct totals* t, const struct program* program, int batch,
                        const posix_spawn_file_actions_t* files)
{
    char* argv[] = {program->path, NULL};
    const double start = now();
    for (int i = 0; i < batch; ++i) {
        pid_t pid = 0;
        int status = 0;
        struct rusage usage;
        if (posix_spawn(&pid, program->path, files, NULL, argv, environ) != 0)
            fail("cannot run", program->path);
        if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("failed:", program->path);
        t->minor_faults += usage.ru_minflt;
    }
    return (now() - start) / batch;
}

/* Says that ptrace was refused, and why that may be, and stops. */
static void ptrace_refused(const char* request, const char* program)
{
    (void)fprintf(stderr,
                  "timer: ptrace refused %s for %s: %s. The peak-memory reading needs it: is"
                  " this process already traced (run under a debugger or strace), or does"
                  " kernel.yama.ptrace_scope forbid it?\n",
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

/* count zeroed doubles; stops if out of memory. */
static double* new_samples(int count)
{
    double* samples = calloc((size_t)count, sizeof *samples);
    if (samples == NULL)
        fail("out of memory", "");
    return samples;
}

/* The mean of some values, and how far they lie from it on average. */
struct spread {
    double mean;
    double deviation;
};

static struct spread spread_of(const double* values, int count)
{
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += values[i];
    struct spread spread = {.mean = sum / count, .deviation = 0};
    for (int i = 0; i < count; ++i) {
        const double off = values[i] - spread.mean;
        spread.deviation += off > 0 ? off : -off;
    }
    spread.deviation /= count;
    return spread;
}

/* Prints each program's mean peak over runs runs, taken round-robin, every
 * program once a round, and the mean deviation from it. */
static int print_peaks(int runs, int programs, const struct program* program)
{
    double* kib = new_samples(programs * runs); /* run r of program p at p * runs + r */
    start_progress("peak memory", runs);
    const double all = (double)programs * runs;
    for (int r = 0; r < runs; ++r) {
        for (int p = 0; p < programs; ++p) {
            show_progress(r, program[p].name, ((r * programs) + p) / all);
            kib[((size_t)p * (size_t)runs) + (size_t)r] = (double)peak_of_one_run(program[p].path);
        }
    }
    end_progress();
    for (int p = 0; p < programs; ++p) {
        const struct spread spread = spread_of(kib + ((size_t)p * (size_t)runs), runs);
        printf("%s %.1f %.1f\n", program[p].name, spread.mean, spread.deviation);
    }
    free(kib);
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
    const struct program* program;
};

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
    start_progress("timing", plan->rounds);
    const double batches = (double)plan->rounds * plan->programs;
    for (int r = 0; r < plan->rounds; ++r) {
        for (int k = 0; k < plan->programs; ++k) {
            const int p = (r + k) % plan->programs;
            show_progress(r, plan->program[p].name, ((r * plan->programs) + k) / batches);
            totals[p].seconds[r] = run_batch(&totals[p], &plan->program[p], plan->batch, &files);
        }
        record_ratios(r, totals, plan->programs);
    }
    end_progress();
    posix_spawn_file_actions_destroy(&files);
}

static const char USAGE[] = "usage: timer ROUNDS BATCH NAME=PROGRAM...\n"
                            "       timer --peak RUNS NAME=PROGRAM...\n";

/* The programs of arguments, each NAME=PROGRAM, split in place at the
 * first '='; NULL if one is not of that form. */
static struct program* programs_of(int count, char** arguments)
{
    struct program* program = calloc((size_t)count, sizeof *program);
    if (program == NULL)
        fail("out of memory", "");
    for (int p = 0; p < count; ++p) {
        char* const equals = strchr(arguments[p], '=');
        if (equals == NULL || equals == arguments[p] || equals[1] == '\0') {
            free(program);
            return NULL;
        }
        *equals = '\0';
        program[p].name = arguments[p];
        program[p].path = equals + 1;
    }
    return program;
}

static int time_programs(const struct plan* plan)
{
    struct totals* totals = calloc((size_t)plan->programs, sizeof *totals);
    if (totals == NULL)
        fail("out of memory", "");
    for (int p = 0; p < plan->programs; ++p) {
        totals[p].seconds = new_samples(plan->rounds);
        totals[p].to_first = new_samples(plan->rounds);
        totals[p].to_last = new_samples(plan->rounds);
    }
    run_rounds(plan, totals);

    const double runs = (double)plan->rounds * plan->batch;
    for (int p = 0; p < plan->programs; ++p) {
        printf("%s %.1f %.3f %.3f %.1f\n", plan->program[p].name,
               median(totals[p].seconds, plan->rounds) * MICROSECONDS_PER_SECOND,
               median(totals[p].to_first, plan->rounds), median(totals[p].to_last, plan->rounds),
               (double)totals[p].minor_faults / runs);
        free(totals[p].seconds);
        free(totals[p].to_first);
        free(totals[p].to_last);
    }
    free(totals);
    return 0;
}

int main(int argc, char** argv)
{
    const int peak = argc >= 2 && strcmp(argv[1], "--peak") == 0;
    const int first = 3; /* the first program's argument */
    struct program* const program = argc > first ? programs_of(argc - first, argv + first) : NULL;
    if (program == NULL) {
        (void)fputs(USAGE, stderr);
        return 2;
    }
    const struct plan plan = {
        .rounds = count_argument(argv[peak ? 2 : 1]),
        .batch = peak ? 1 : count_argument(argv[2]),
        .programs = argc - first,
        .program = program,
    };
    int status = 2;
    if (plan.rounds < 1 || plan.batch < 1)
        (void)fprintf(stderr, "timer: counts are from 1 to %d\n%s", MAX_COUNT, USAGE);
    else if (peak)
        status = print_peaks(plan.rounds, plan.programs, program);
    else
        status = time_programs(&plan);
    free(program);
    return status;
}
