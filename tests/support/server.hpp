#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A system call that fails with `error` at every call, for the child only.
struct FailingCall {
    long number;  // SYS_...
    int error;
};

struct ServerOptions {
    std::vector<std::string> args;           // after the program path, which is argv[0]
    std::vector<std::string> environment;    // "NAME=value" entries added to the inherited ones
    std::optional<rlim_t> fileLimit;         // RLIMIT_NOFILE (soft and hard) of the child
    bool stdoutTerminal = false;             // stdout to a pseudo-terminal instead of a file
    int outputDescriptor = -1;               // else stdout to this descriptor of the caller's
    std::vector<int> closedDescriptors;      // of 0, 1 and 2: the child starts with these closed
    bool ignoreInterrupt = false;            // start the child with SIGINT ignored
    std::optional<FailingCall> failingCall;  // through a seccomp filter, set just before exec
};

// A server program run as a child process. Standard output goes to a file (or a pty) and
// standard error to a file, both read back at any time. The child is killed on destruction.
// Before exec it exits with 121 when its descriptor limit cannot be set, 122 when its standard
// streams cannot be set up, 123 when its failing system call cannot be set up, and 127 when exec
// fails. The caller's output descriptor stays the caller's to close.
class ServerProcess {
  public:
    ServerProcess(std::string program, std::string directory);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Empty text on success, else why the child could not be started.
    std::string start(const ServerOptions& options = {});

    // True once a socket listens on `port` in this network namespace, before the bound.
    bool waitListening(std::chrono::milliseconds bound = 10s, unsigned port = 3556) const;

    std::string output();        // standard output so far
    std::string errors() const;  // standard error so far
    bool waitForOutput(const std::string& text, std::chrono::milliseconds bound = 10s);
    bool waitForErrors(const std::string& text, std::chrono::milliseconds bound = 10s) const;

    bool running();
    // The wait status once the child has ended within the bound.
    std::optional<int> waitExit(std::chrono::milliseconds bound = 10s);
    // Sends SIGINT and waits for the end.
    std::optional<int> interrupt(std::chrono::milliseconds bound = 10s);
    void kill();

    // Processor time the running child has used so far, user and system together.
    std::chrono::milliseconds processorTime() const;

    pid_t pid() const { return pid_; }

  private:
    bool reap(int flags);

    std::string program_;
    std::string directory_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    int terminal_ = -1;  // pty master when stdout is a terminal
    std::string terminalOutput_;
};

// True when a TCP socket of this network namespace on local `port` is in `state`, the kernel's
// hexadecimal code ("0A" listening, "06" TIME_WAIT).
bool hasSocketInState(unsigned port, std::string_view state);
// The state code of the connection from local `port` to `remotePort`; empty when there is none.
std::string connectionState(unsigned port, unsigned remotePort);

// "exited with status N", "killed by signal N (NAME)" or "still running".
std::string describeStatus(std::optional<int> status);

bool endedBySignal(std::optional<int> status, int signal);
bool exitedWith(std::optional<int> status, int code);

}  // namespace testsupport
