// Black-box tests of the program. Each case spawns the built binary with
// chosen arguments, environment, standard file descriptors, signal
// dispositions and file-size limit, then compares the exact bytes it wrote,
// wherever they can be captured, and how it ended.
//
//   main_behaviour_test [GOOGLETEST-OPTION...] [EMULATOR [EMULATOR-OPTION...] BINARY]
//
// With no argument it spawns the binary it was built for (MAIN_BINARY);
// given a command, it spawns BINARY through it (EMULATOR a path, e.g. the
// full path of qemu-aarch64), so that a binary built for another
// architecture meets the same cases on this machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale is POSIX's
#include <poll.h>
// POSIX declares sigaction, mkostemp, the pseudo-terminal calls and
// strsignal in these C headers; their C++ forms need not declare them.
#include <signal.h>  // NOLINT(modernize-deprecated-headers)
#include <spawn.h>
#include <stdlib.h>  // NOLINT(modernize-deprecated-headers)
#include <string.h>  // NOLINT(modernize-deprecated-headers)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// What a case sets up and what it expects
// ---------------------------------------------------------------------------

enum class Input : std::uint8_t {  // the child's standard input
    PipeWithData,                  // a pipe holding kStdinData, its write end closed
    EndOfFile,                     // /dev/null
    Closed,
};

enum class Output : std::uint8_t {  // the child's standard output
    Pipe,                           // captured
    RegularFile,                    // captured from an unlinked temporary file
    Terminal,                       // captured from a pseudo-terminal in raw mode
    Closed,                         // not open: not captured
    DevFull,                        // every write fails with ENOSPC: not captured
    ReadOnly,    // open for reading only, so writes fail with EBADF: not captured
    BrokenPipe,  // a pipe whose read end is already closed: not captured
    FullPipe,    // a non-blocking pipe already full, so writes fail with EAGAIN: not captured
    UnconnectedSocket,  // a stream socket never connected: writes fail with ENOTCONN; not captured
};

bool captures(Output out)
{
    return out == Output::Pipe || out == Output::RegularFile || out == Output::Terminal;
}

enum class Errors : std::uint8_t {  // the child's standard error
    Messages,  // captured from a SOCK_SEQPACKET socket: each write(2) is one message
    Pipe,      // captured, the writes' boundaries lost
    Closed,    // not open: not captured
};

enum class Disposition : std::uint8_t {  // how the child starts with a signal
    Default,
    Ignored,  // inherited as ignored, as after a shell's trap '' PIPE or XFSZ
    Blocked,  // in the child's signal mask
};

struct Environment {
    bool inherit = true;           // start from this process's environment
    std::vector<std::string> set;  // NAME=value, replacing any inherited NAME
};

// How the child ended: its exit status, or the signal that killed it.
struct Ending {
    bool by_signal = false;
    int number = 0;
    friend bool operator==(const Ending&, const Ending&) = default;
};

Ending exited(int status) { return {.by_signal = false, .number = status}; }
Ending killed_by(int signal) { return {.by_signal = true, .number = signal}; }

void PrintTo(const Ending& ending, std::ostream* os)
{
    if (ending.by_signal)
        *os << "killed by signal " << ending.number << " (" << strsignal(ending.number) << ")";
    else
        *os << "exit status " << ending.number;
}

// The expected bytes are compared only where the stream is captured; a
// closed stream or /dev/full leaves nothing to read back.
struct Case {
    std::string_view name;
    // A real locale the case runs in, which it needs installed, with glibc's
    // translations of its messages; without them the case is skipped.
    const char* locale = nullptr;
    std::vector<std::string> args;  // after argv[0]
    bool empty_argv = false;        // spawned with argv = {NULL}, not {path, args...}
    Environment env;
    Input in = Input::PipeWithData;
    Output out = Output::Pipe;
    Errors err = Errors::Messages;  // so every diagnostic must come in one write(2)
    Disposition sigpipe = Disposition::Default;
    Disposition sigxfsz = Disposition::Default;
    // The child's RLIMIT_FSIZE, in bytes; unset: this process's.
    std::optional<rlim_t> file_size_limit;
    std::string expected_stdout = "5\n";
    std::string expected_stderr;
    Ending expected_end = exited(0);
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr std::string_view kStdinData = "input the program must leave unread\n";

// The one line the program writes when standard output cannot be written,
// with the system's reason, in English whatever the locale.
std::string diagnostic(std::string_view reason)
{
    return "main: cannot write standard output: " + std::string(reason) + "\n";
}

// The installed locale with translated messages that the locale cases use,
// and the same setting for every locale variable.
constexpr const char* kRealLocale = "de_DE.UTF-8";
Environment in_real_locale()
{
    return {.set = {std::string("LANG=") + kRealLocale, std::string("LC_ALL=") + kRealLocale,
                    "LANGUAGE=de"}};
}

// Why a case in `name` cannot show a fault here, or nullopt if it can: the
// locale must be installed, and glibc's messages translated in it, or a
// program that wrongly took its locale from the environment would still
// write the English text.
std::optional<std::string> locale_missing(const char* name)
{
    locale_t locale = ::newlocale(LC_ALL_MASK, name, nullptr);
    if (locale == nullptr)
        return std::string("locale ") + name + " is not installed (Debian package locales-all)";
    const std::string reason = ::strerror_l(ENOSPC, locale);
    ::freelocale(locale);
    if (reason == "No space left on device")
        return std::string("glibc's messages are not translated for ") + name +
               " (Debian package libc-l10n)";
    return std::nullopt;
}

std::vector<std::string> many_arguments(std::size_t count)
{
    std::vector<std::string> args;
    args.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        args.push_back("arg" + std::to_string(i));
    return args;
}

// ---------------------------------------------------------------------------
// Running the binary
// ---------------------------------------------------------------------------

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::system_error(errno, std::generic_category(), what);
}

void check_spawn(int rc, const char* what)
{
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), what);
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A pipe, a socket pair or a terminal: the end this process reads, and the
// end the child is handed.
struct Channel {
    UniqueFd read_end;
    UniqueFd write_end;
};

constexpr std::size_t kChunkSize = 4096;  // bytes per read(2) and per filler write(2)

// Close-on-exec, so that the child holds only the ends it is handed.
Channel make_pipe(int flags = 0)
{
    std::array<int, 2> fds{};
    check(::pipe2(fds.data(), O_CLOEXEC | flags) == 0, "pipe2");
    return {.read_end = UniqueFd(fds[0]), .write_end = UniqueFd(fds[1])};
}

// A non-blocking pipe (a file status flag, which the child shares) that is
// already full, so that the child's write fails with EAGAIN instead of
// waiting.
Channel make_full_pipe()
{
    Channel channel = make_pipe(O_NONBLOCK);
    const std::array<char, kChunkSize> filler{};
    while (::write(channel.write_end.get(), filler.data(), filler.size()) > 0) {
    }
    check(errno == EAGAIN, "fill pipe");
    return channel;
}

// A connected SOCK_SEQPACKET pair keeps the boundaries of writes: each
// write(2) the child makes is one message, and each read(2) here takes one.
Channel make_message_channel()
{
    std::array<int, 2> fds{};
    check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds.data()) == 0, "socketpair");
    ::shutdown(fds[0], SHUT_WR);
    return {.read_end = UniqueFd(fds[0]), .write_end = UniqueFd(fds[1])};
}

// Never connected, so the child's writes fail with ENOTCONN.
UniqueFd make_unconnected_socket()
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    check(fd.get() >= 0, "socket");
    return fd;
}

// What one read(2) returns, or nullopt at end of file. A terminal's master
// side reports the end, once every slave descriptor is closed, as EIO.
std::optional<std::string> read_chunk(int fd)
{
    std::array<char, kChunkSize> buffer{};
    auto read_once = [&] { return ::read(fd, buffer.data(), buffer.size()); };
    ssize_t n = read_once();
    while (n < 0 && errno == EINTR)
        n = read_once();
    if ((n < 0 && errno == EIO) || n == 0)
        return std::nullopt;
    check(n > 0, "read");
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

// What each read(2) returned, up to end of file: one entry per message on
// a SOCK_SEQPACKET socket.
using Capture = std::vector<std::string>;

std::string joined(const Capture& capture)
{
    std::string bytes;
    for (const std::string& chunk : capture)
        bytes += chunk;
    return bytes;
}

std::string read_to_end(int fd)
{
    std::string bytes;
    while (std::optional<std::string> chunk = read_chunk(fd))
        bytes += *chunk;
    return bytes;
}

// A pseudo-terminal in raw mode, so that the bytes the child writes to it
// reach the master side unchanged (no newline to CR LF translation).
Channel make_raw_terminal()
{
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    check(master.get() >= 0, "posix_openpt");
    check(::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0, "unlockpt");
    const char* name = ::ptsname(master.get());
    check(name != nullptr, "ptsname");
    // open(2) is variadic only for the mode of a file it creates.
    UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));  // NOLINT(*-vararg)
    check(slave.get() >= 0, "open terminal");
    termios mode{};
    check(::tcgetattr(slave.get(), &mode) == 0, "tcgetattr");
    ::cfmakeraw(&mode);
    check(::tcsetattr(slave.get(), TCSANOW, &mode) == 0, "tcsetattr");
    return {.read_end = std::move(master), .write_end = std::move(slave)};
}

// Reads both streams to end of file together, so that a child filling one
// of them cannot stall while the other is being waited on. poll skips a
// closed UniqueFd (-1).
void drain(UniqueFd& out, Capture& out_capture, UniqueFd& err, Capture& err_capture)
{
    auto take = [](const pollfd& polled, UniqueFd& fd, Capture& capture) {
        if (polled.revents == 0)
            return;
        if (std::optional<std::string> chunk = read_chunk(fd.get()))
            capture.push_back(std::move(*chunk));
        else
            fd.reset();
    };
    while (out.get() >= 0 || err.get() >= 0) {
        std::array<pollfd, 2> fds{{{.fd = out.get(), .events = POLLIN, .revents = 0},
                                   {.fd = err.get(), .events = POLLIN, .revents = 0}}};
        const int ready = ::poll(fds.data(), fds.size(), -1);
        if (ready < 0 && errno == EINTR)
            continue;
        check(ready >= 0, "poll");
        take(fds[0], out, out_capture);
        take(fds[1], err, err_capture);
    }
}

// posix_spawn can reset a signal to its default action but cannot set one
// to ignored, and it sets no resource limit. A spawned child inherits both
// from this process, so a case sets them here, only around the spawn.

// Ignores `signal` in this process while in scope.
class ScopedIgnoredSignal {
public:
    explicit ScopedIgnoredSignal(int signal) : signal_(signal)
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        check(::sigaction(signal_, &ignore, &saved_) == 0, "sigaction");
    }
    ScopedIgnoredSignal(const ScopedIgnoredSignal&) = delete;
    ScopedIgnoredSignal& operator=(const ScopedIgnoredSignal&) = delete;
    ~ScopedIgnoredSignal() { ::sigaction(signal_, &saved_, nullptr); }

private:
    int signal_;
    struct sigaction saved_ = {};
};

// Lowers this process's file-size limit (the soft one; the hard limit stays,
// so the old one can come back) while in scope.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes)
    {
        check(::getrlimit(RLIMIT_FSIZE, &saved_) == 0, "getrlimit");
        const rlimit limited = {.rlim_cur = bytes, .rlim_max = saved_.rlim_max};
        check(::setrlimit(RLIMIT_FSIZE, &limited) == 0, "setrlimit");
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
    ~ScopedFileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_ = {};
};

class FileActions {
public:
    FileActions() { check_spawn(posix_spawn_file_actions_init(&actions_), "file actions"); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

    void dup_to(int fd, int target)
    {
        check_spawn(posix_spawn_file_actions_adddup2(&actions_, fd, target), "adddup2");
    }
    void open_at(int target, const char* path, int flags)
    {
        check_spawn(posix_spawn_file_actions_addopen(&actions_, target, path, flags, 0), "addopen");
    }
    void close_at(int target)
    {
        check_spawn(posix_spawn_file_actions_addclose(&actions_, target), "addclose");
    }
    [[nodiscard]] const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() { check_spawn(posix_spawnattr_init(&attr_), "spawn attributes"); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    [[nodiscard]] posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_{};
};

std::vector<std::string> build_environment(const Environment& env)
{
    std::vector<std::string> entries;
    auto replaced = [&env](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        return std::ranges::any_of(
            env.set, [&name](const std::string& setting) { return setting.starts_with(name); });
    };
    if (env.inherit) {
        // environ is a C array, ended by a null pointer.
        // NOLINTNEXTLINE(*-pointer-arithmetic)
        for (char* const* entry = environ; *entry != nullptr; ++entry) {
            if (!replaced(*entry))
                entries.emplace_back(*entry);
        }
    }
    entries.insert(entries.end(), env.set.begin(), env.set.end());
    return entries;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers(strings.size() + 1, nullptr);
    // s.data() must give a char*, which a const reference would not.
    // cppcheck-suppress constParameterReference
    std::ranges::transform(strings, pointers.begin(), [](std::string& s) { return s.data(); });
    return pointers;
}

Ending wait_for(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        check(errno == EINTR, "waitpid");
    if (WIFSIGNALED(status))
        return killed_by(WTERMSIG(status));
    return exited(WEXITSTATUS(status));
}

// The command that runs the program under test: its first word is the
// path spawned, its last the program, whose name is the program's argv[0].
// Set once, by main, before any case runs.
std::vector<std::string>& program_command()
{
    static std::vector<std::string> command{MAIN_BINARY};
    return command;
}

bool emulated() { return program_command().size() > 1; }

struct Result {
    std::string stdout_bytes;
    Capture stderr_capture;
    std::string stdin_left;  // what was still unread in a PipeWithData stdin
    Ending end;
};

Result run(const Case& c)
{
    FileActions files;
    Channel stdin_channel;
    Channel stdout_channel;
    Channel stderr_channel;
    UniqueFd out_file;
    UniqueFd held_open;  // an end of the child's stdout that this process keeps but does not read

    switch (c.in) {
    case Input::PipeWithData:
        stdin_channel = make_pipe();
        check(::write(stdin_channel.write_end.get(), kStdinData.data(), kStdinData.size()) ==
                  static_cast<ssize_t>(kStdinData.size()),
              "write stdin data");
        stdin_channel.write_end.reset();
        files.dup_to(stdin_channel.read_end.get(), STDIN_FILENO);
        break;
    case Input::EndOfFile: files.open_at(STDIN_FILENO, "/dev/null", O_RDONLY); break;
    case Input::Closed: files.close_at(STDIN_FILENO); break;
    }

    switch (c.out) {
    case Output::Pipe:
        stdout_channel = make_pipe();
        files.dup_to(stdout_channel.write_end.get(), STDOUT_FILENO);
        break;
    case Output::RegularFile: {
        std::string path = ::testing::TempDir() + "main_stdout_XXXXXX";
        out_file = UniqueFd(::mkostemp(path.data(), O_CLOEXEC));
        check(out_file.get() >= 0, "mkostemp");
        check(::unlink(path.c_str()) == 0, "unlink");
        files.dup_to(out_file.get(), STDOUT_FILENO);
        break;
    }
    case Output::Terminal:
        stdout_channel = make_raw_terminal();
        files.dup_to(stdout_channel.write_end.get(), STDOUT_FILENO);
        break;
    case Output::Closed: files.close_at(STDOUT_FILENO); break;
    case Output::DevFull: files.open_at(STDOUT_FILENO, "/dev/full", O_WRONLY); break;
    case Output::ReadOnly: files.open_at(STDOUT_FILENO, "/dev/null", O_RDONLY); break;
    case Output::BrokenPipe:
        stdout_channel = make_pipe();
        stdout_channel.read_end.reset();
        files.dup_to(stdout_channel.write_end.get(), STDOUT_FILENO);
        break;
    case Output::FullPipe:
        stdout_channel = make_full_pipe();
        // Held open, never read, so the pipe stays full while the child runs.
        held_open = std::move(stdout_channel.read_end);
        files.dup_to(stdout_channel.write_end.get(), STDOUT_FILENO);
        break;
    case Output::UnconnectedSocket:
        held_open = make_unconnected_socket();
        files.dup_to(held_open.get(), STDOUT_FILENO);
        break;
    }

    switch (c.err) {
    case Errors::Messages:
        stderr_channel = make_message_channel();
        files.dup_to(stderr_channel.write_end.get(), STDERR_FILENO);
        break;
    case Errors::Pipe:
        stderr_channel = make_pipe();
        files.dup_to(stderr_channel.write_end.get(), STDERR_FILENO);
        break;
    case Errors::Closed: files.close_at(STDERR_FILENO); break;
    }

    // The child's signal mask holds only the signals the case blocks, and
    // those it does not ignore start at their default action.
    const std::array<std::pair<int, Disposition>, 2> dispositions{
        {{SIGPIPE, c.sigpipe}, {SIGXFSZ, c.sigxfsz}}};
    SpawnAttributes spawn;
    sigset_t mask;
    sigemptyset(&mask);
    sigset_t to_default;
    sigemptyset(&to_default);
    for (const auto& [signal, disposition] : dispositions) {
        if (disposition == Disposition::Blocked)
            sigaddset(&mask, signal);
        if (disposition != Disposition::Ignored)
            sigaddset(&to_default, signal);
    }
    check_spawn(posix_spawnattr_setsigmask(spawn.get(), &mask), "setsigmask");
    check_spawn(posix_spawnattr_setsigdefault(spawn.get(), &to_default), "setsigdefault");
    check_spawn(
        posix_spawnattr_setflags(spawn.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
        "setflags");

    const std::vector<std::string>& command = program_command();
    std::vector<std::string> arg_strings;
    if (!c.empty_argv)
        arg_strings = command;
    arg_strings.insert(arg_strings.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv = pointers_to(arg_strings);
    std::vector<std::string> env_strings = build_environment(c.env);
    std::vector<char*> envp = pointers_to(env_strings);

    pid_t pid = 0;
    {
        std::list<ScopedIgnoredSignal> ignored;  // a list, as they cannot move
        for (const auto& [signal, disposition] : dispositions) {
            if (disposition == Disposition::Ignored)
                ignored.emplace_back(signal);
        }
        std::optional<ScopedFileSizeLimit> limited;
        if (c.file_size_limit)
            limited.emplace(*c.file_size_limit);
        check_spawn(::posix_spawn(&pid, command.front().c_str(), files.get(), spawn.get(),
                                  argv.data(), envp.data()),
                    ("posix_spawn " + command.front()).c_str());
    }

    // Only the child may hold the write ends now, so the pipes and the
    // terminal reach end of file when it exits.
    stdout_channel.write_end.reset();
    stderr_channel.write_end.reset();

    Result result;
    Capture stdout_capture;
    drain(stdout_channel.read_end, stdout_capture, stderr_channel.read_end, result.stderr_capture);
    result.stdout_bytes = joined(stdout_capture);
    result.end = wait_for(pid);

    if (c.in == Input::PipeWithData)
        result.stdin_left = read_to_end(stdin_channel.read_end.get());
    if (c.out == Output::RegularFile) {
        check(::lseek(out_file.get(), 0, SEEK_SET) == 0, "lseek");
        result.stdout_bytes = read_to_end(out_file.get());
    }
    return result;
}

// ---------------------------------------------------------------------------
// The cases
// ---------------------------------------------------------------------------

// A throw while building the table ends the test run, as it should.
// NOLINTNEXTLINE(cert-err58-cpp)
const std::vector<Case> kCases = {
    {.name = "plain_run"},

    // Arguments are never looked at.
    {.name = "one_argument", .args = {"x"}},
    {.name = "several_arguments", .args = {"1", "2", "3", "4"}},
    {.name = "option_like_arguments", .args = {"--help", "--version", "-", "--", "-5"}},
    {.name = "empty_argument", .args = {""}},
    {.name = "ten_thousand_arguments", .args = many_arguments(10000)},
    // An empty argv: since Linux 5.18 the kernel hands the program {""}
    // instead, so main sees argc 1 and an empty program name.
    {.name = "empty_argv", .empty_argv = true},

    // Standard input is never read: a pipe's data is all still there.
    {.name = "stdin_at_end_of_file", .in = Input::EndOfFile},
    {.name = "stdin_closed", .in = Input::Closed},

    // The environment, locale variables included, changes nothing.
    {.name = "empty_environment", .env = {.inherit = false}},
    // A real locale with translated messages in LANG, LC_ALL and LANGUAGE:
    // the line and the diagnostic stay exactly as in the C locale.
    {.name = "real_locale_good_run", .locale = kRealLocale, .env = in_real_locale()},
    {.name = "real_locale_stdout_dev_full",
     .locale = kRealLocale,
     .env = in_real_locale(),
     .out = Output::DevFull,
     .expected_stderr = diagnostic("No space left on device"),
     .expected_end = exited(1)},
    {.name = "lc_all_c_utf8", .env = {.set = {"LC_ALL=C.UTF-8"}}},
    {.name = "lc_all_unknown_locale", .env = {.set = {"LC_ALL=xx_NO.SUCH-LOCALE"}}},

    // Standard output: a regular file gets exactly the two bytes; when it
    // cannot be written, the program says why and exits 1.
    {.name = "stdout_regular_file", .out = Output::RegularFile},
    {.name = "stdout_terminal", .out = Output::Terminal},
    {.name = "stdout_closed",
     .out = Output::Closed,
     .expected_stderr = diagnostic("Bad file descriptor"),
     .expected_end = exited(1)},
    {.name = "stdout_read_only",
     .out = Output::ReadOnly,
     .expected_stderr = diagnostic("Bad file descriptor"),
     .expected_end = exited(1)},
    {.name = "stdout_dev_full",
     .out = Output::DevFull,
     .expected_stderr = diagnostic("No space left on device"),
     .expected_end = exited(1)},
    {.name = "stdout_full_non_blocking_pipe",
     .out = Output::FullPipe,
     .expected_stderr = diagnostic("Resource temporarily unavailable"),
     .expected_end = exited(1)},
    {.name = "stdout_unconnected_socket",
     .out = Output::UnconnectedSocket,
     .expected_stderr = diagnostic("Transport endpoint is not connected"),
     .expected_end = exited(1)},

    // A pipe whose reader has gone: SIGPIPE's default action kills the
    // process; with SIGPIPE ignored or blocked the write fails with EPIPE.
    {.name = "stdout_broken_pipe", .out = Output::BrokenPipe, .expected_end = killed_by(SIGPIPE)},
    {.name = "stdout_broken_pipe_sigpipe_ignored",
     .out = Output::BrokenPipe,
     .sigpipe = Disposition::Ignored,
     .expected_stderr = diagnostic("Broken pipe"),
     .expected_end = exited(1)},
    {.name = "stdout_broken_pipe_sigpipe_blocked",
     .out = Output::BrokenPipe,
     .sigpipe = Disposition::Blocked,
     .expected_stderr = diagnostic("Broken pipe"),
     .expected_end = exited(1)},
    {.name = "sigpipe_ignored_good_run", .sigpipe = Disposition::Ignored},

    // A file-size limit (ulimit -f) with room for the 5 but not the newline:
    // the second byte's write raises SIGXFSZ, whose default action kills the
    // process; with SIGXFSZ ignored or blocked the write fails with EFBIG.
    // Either way the 5 the file took stays.
    {.name = "stdout_file_size_limit",
     .out = Output::RegularFile,
     .file_size_limit = 1,
     .expected_stdout = "5",
     .expected_end = killed_by(SIGXFSZ)},
    {.name = "stdout_file_size_limit_sigxfsz_ignored",
     .out = Output::RegularFile,
     .sigxfsz = Disposition::Ignored,
     .file_size_limit = 1,
     .expected_stdout = "5",
     .expected_stderr = diagnostic("File too large"),
     .expected_end = exited(1)},
    {.name = "stdout_file_size_limit_sigxfsz_blocked",
     .out = Output::RegularFile,
     .sigxfsz = Disposition::Blocked,
     .file_size_limit = 1,
     .expected_stdout = "5",
     .expected_stderr = diagnostic("File too large"),
     .expected_end = exited(1)},

    // Standard error is only for the diagnostic. Every other case reads it
    // as messages, so the diagnostic must be one write(2) there: runs that
    // share one stderr cannot interleave its pieces. A pipe, which keeps no
    // boundaries, gets the same bytes, and a closed stderr changes nothing
    // but the diagnostic.
    {.name = "stdout_dev_full_stderr_pipe",
     .out = Output::DevFull,
     .err = Errors::Pipe,
     .expected_stderr = diagnostic("No space left on device"),
     .expected_end = exited(1)},
    {.name = "stderr_closed", .err = Errors::Closed},
    {.name = "stdout_dev_full_stderr_closed",
     .out = Output::DevFull,
     .err = Errors::Closed,
     .expected_end = exited(1)},
};

// The messages a SOCK_SEQPACKET stderr receives when the child writes
// `bytes` in one write(2), or nothing at all.
Capture in_one_write(const std::string& bytes)
{
    if (bytes.empty())
        return {};
    return {bytes};
}

void expect_stderr(const Case& c, const Capture& actual)
{
    switch (c.err) {
    case Errors::Messages:
        EXPECT_EQ(actual, in_one_write(c.expected_stderr)) << "write(2) calls to standard error";
        break;
    case Errors::Pipe: EXPECT_EQ(joined(actual), c.expected_stderr) << "standard error"; break;
    case Errors::Closed: break;  // nothing to read back
    }
}

class MainBinary : public ::testing::TestWithParam<Case> {};

TEST_P(MainBinary, Behaves)
{
    const Case& c = GetParam();
    if (c.empty_argv && emulated())
        GTEST_SKIP()
            << "an emulator hands the program the argv it is given, so its argv cannot be empty";
    if (c.locale != nullptr) {
        if (const std::optional<std::string> missing = locale_missing(c.locale))
            GTEST_SKIP() << *missing;
    }
    const Result actual = run(c);

    EXPECT_EQ(actual.end, c.expected_end);
    if (captures(c.out)) {
        EXPECT_EQ(actual.stdout_bytes, c.expected_stdout) << "standard output";
    }
    expect_stderr(c, actual.stderr_capture);
    if (c.in == Input::PipeWithData) {
        EXPECT_EQ(actual.stdin_left, kStdinData) << "unread standard input";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MainBinary, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // What GoogleTest leaves, past the driver's own name, is the command.
    if (argc > 1)
        // NOLINTNEXTLINE(*-pointer-arithmetic): argv is a C array
        program_command().assign(argv + 1, argv + argc);
    return RUN_ALL_TESTS();
}
