/*
 * Runs a server program as a child process and tells tests what it wrote, what state its sockets
 * are in and how it ended. The parent prepares the argument arrays and descriptors and forks; the
 * child arranges signals, limits and standard streams before exec. Waiting, interrupting and
 * killing share one reaping step that keeps the wait status, so later questions are answered from
 * memory. Socket states come from the kernel's tables in /proc, without contacting the server.
 */
#include "support/server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "support/files.hpp"
#include "support/syscall_filter.hpp"

extern char** environ;

namespace testsupport {
namespace {

std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The inherited environment without locale settings, so only the options choose the locale.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.starts_with("LC_") || text.starts_with("LANG=") || text.starts_with("LANGUAGE="))
            continue;
        result.emplace_back(text);
    }
    result.insert(result.end(), extra.begin(), extra.end());
    return result;
}

// The result points into texts, which must neither change nor go away before exec; the closing
// null is the end mark execve requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// The state of the first socket in the kernel's table whose ports match; remotePort 0 matches
// any. Empty when none does.
std::string stateIn(const char* table, unsigned port, unsigned remotePort,
                    std::string_view wanted = {}) {
    char local[16];
    char remote[16];
    // The tables print ports as four upper-case hexadecimal digits after the address: 3556 becomes
    // :0DE4.
    std::snprintf(local, sizeof local, ":%04X", port);
    std::snprintf(remote, sizeof remote, ":%04X", remotePort);
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, ours, theirs, state;
        fields >> slot >> ours >> theirs >> state;
        if (!ours.ends_with(local) || (remotePort != 0 && !theirs.ends_with(remote))) continue;
        // A wanted state passes over other sockets on the same port, so a search for 0A skips
        // established connections in 01.
        if (wanted.empty() || state == wanted) return state;
    }
    return {};
}

// Only async-signal-safe calls from here to exec.
[[noreturn]] void becomeServer(const char* program, char* const* argv, char* const* envp, int out,
                               int err, const ServerOptions& options) {
    // Ends the child when the thread that forked it dies, even if no destructor runs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    // Blocked and ignored signals survive exec, so both are set here instead of being inherited
    // from the test process.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, options.ignoreInterrupt ? SIG_IGN : SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    if (options.fileLimit) {
        rlimit limit{*options.fileLimit, *options.fileLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(121);
    }
    if (options.stdoutTerminal) setsid();
    int in = open("/dev/null", O_RDONLY);
    // The descriptor limit set above already applies: with a limit below 3 one of these calls
    // fails, and the child ends with 122.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(122);
    for (int fd : options.closedDescriptors)
        close(fd);
    closefrom(3);
    // Last, so that the filter meets none of the calls above.
    if (options.failingCall &&
        failSystemCall(options.failingCall->number, options.failingCall->error) != nullptr)
        _exit(123);
    execve(program, argv, envp);
    _exit(127);
}

}  // namespace

ServerProcess::ServerProcess(std::string program, std::string directory)
    : program_(std::move(program)), directory_(std::move(directory)) {}

ServerProcess::~ServerProcess() {
    kill();
    if (terminal_ >= 0) close(terminal_);
}

std::string ServerProcess::start(const ServerOptions& options) {
    // Built before the fork, because allocating memory between fork and exec is not
    // async-signal-safe.
    std::vector<std::string> argTexts{program_};
    argTexts.insert(argTexts.end(), options.args.begin(), options.args.end());
    std::vector<std::string> envTexts = childEnvironment(options.environment);
    std::vector<char*> argv = pointers(argTexts);
    std::vector<char*> envp = pointers(envTexts);

    int out = -1;
    if (options.stdoutTerminal) {
        terminal_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || grantpt(terminal_) != 0 || unlockpt(terminal_) != 0)
            return failure("posix_openpt");
        const char* name = ptsname(terminal_);
        if (name == nullptr) return failure("ptsname");
        out = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (out < 0) return failure("open pty");
        // Raw mode, so that the bytes the server writes arrive unchanged.
        termios mode{};
        if (tcgetattr(out, &mode) == 0) {
            cfmakeraw(&mode);
            tcsetattr(out, TCSANOW, &mode);
        }
        // Lets output() stop once the pty is drained instead of blocking until the child writes
        // more.
        fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
    } else if (options.outputDescriptor >= 0) {
        // A copy of its own, closed after the fork like the file.
        out = fcntl(options.outputDescriptor, F_DUPFD_CLOEXEC, 3);
        // The copy is numbered 3 or higher, so the child's dup2 onto 0 cannot overwrite it before
        // it is put in place as 1.
        if (out < 0) return failure("duplicate the output descriptor");
    } else {
        out =
            open((directory_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0) return failure("open stdout file");
    }
    int err =
        open((directory_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (err < 0) {
        close(out);
        return failure("open stderr file");
    }

    pid_ = fork();
    if (pid_ == 0) becomeServer(program_.c_str(), argv.data(), envp.data(), out, err, options);
    // The close calls below may change errno, which failure() needs as fork left it.
    const int forkError = errno;
    close(out);
    close(err);
    if (pid_ < 0) {
        errno = forkError;
        return failure("fork");
    }
    status_.reset();
    return {};
}

bool ServerProcess::waitListening(std::chrono::milliseconds bound, unsigned port) const {
    return waitUntil([&] { return hasSocketInState(port, "0A"); }, bound);
}

std::string ServerProcess::output() {
    if (terminal_ < 0) return readFile(directory_ + "/stdout");
    char buffer[4096];
    // Bytes read from the pty are gone from it, so they are gathered in terminalOutput_ across
    // calls. The rounds cap one call at 100000 * 4096 = 409,600,000 bytes, so a child that keeps
    // writing cannot hold it forever.
    for (int round = 0; round < 100000; ++round) {
        ssize_t n = read(terminal_, buffer, sizeof buffer);
        if (n <= 0) break;
        terminalOutput_.append(buffer, static_cast<size_t>(n));
    }
    return terminalOutput_;
}

std::string ServerProcess::errors() const {
    return readFile(directory_ + "/stderr");
}

bool ServerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds bound) {
    return waitUntil([&] { return output().find(text) != std::string::npos; }, bound);
}

bool ServerProcess::waitForErrors(const std::string& text, std::chrono::milliseconds bound) const {
    return waitUntil([&] { return errors().find(text) != std::string::npos; }, bound);
}

bool ServerProcess::reap(int flags) {
    // waitpid with -1 would take any child of the test process, and a reaped pid may be given to
    // another process, so neither case reaches the call.
    if (pid_ <= 0 || status_) return status_.has_value();
    int status = 0;
    pid_t done = -1;
    do {
        done = waitpid(pid_, &status, flags);
    } while (done < 0 && errno == EINTR);
    if (done == pid_) status_ = status;
    return status_.has_value();
}

bool ServerProcess::running() {
    return pid_ > 0 && !reap(WNOHANG);
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return std::nullopt;
    waitUntil([&] { return reap(WNOHANG); }, bound);
    return status_;
}

std::optional<int> ServerProcess::interrupt(std::chrono::milliseconds bound) {
    // running() reaps first, so no signal goes to a pid already given back; a child that ended
    // earlier yields the status it ended with.
    if (running()) ::kill(pid_, SIGINT);
    return waitExit(bound);
}

std::chrono::milliseconds ServerProcess::processorTime() const {
    std::string stat = readFile("/proc/" + std::to_string(pid_) + "/stat");
    // The command name, in parentheses, may hold blanks; the numbered fields follow it.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return {};
    // Skips the parenthesis and the blank, so the first field read is number 3. The search ran
    // from the end because the name may itself contain parentheses.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long ticks = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14 || number == 15) ticks += std::stoll(field);
    }
    // Fields 14 and 15 are user and system time in clock ticks: 12 and 3 at 100 ticks a second
    // give 15 * 1000 / 100 = 150 ms.
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

void ServerProcess::kill() {
    if (!running()) return;
    ::kill(pid_, SIGKILL);
    reap(0);
}

bool hasSocketInState(unsigned port, std::string_view state) {
    return !stateIn("/proc/net/tcp6", port, 0, state).empty() ||
           !stateIn("/proc/net/tcp", port, 0, state).empty();
}

std::string connectionState(unsigned port, unsigned remotePort) {
    // An IPv6 socket that accepts IPv4 clients has their connections listed in tcp6, so the IPv4
    // table is only the second choice.
    std::string state = stateIn("/proc/net/tcp6", port, remotePort);
    return state.empty() ? stateIn("/proc/net/tcp", port, remotePort) : state;
}

std::string describeStatus(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exited with status " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) {
        // Gives a description rather than the SIG name, so signal 9 reads "killed by signal 9
        // (Killed)"; null means an unknown number.
        const char* name = sigdescr_np(WTERMSIG(*status));
        return "killed by signal " + std::to_string(WTERMSIG(*status)) + " (" +
               (name != nullptr ? name : "?") + ")";
    }
    return "wait status " + std::to_string(*status);
}

bool endedBySignal(std::optional<int> status, int signal) {
    // An empty status, as for a child that has not ended, gives false here and in exitedWith.
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

bool exitedWith(std::optional<int> status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

}  // namespace testsupport
