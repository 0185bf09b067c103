#include "support/process.hpp"

#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>

namespace testsupport {
namespace {

std::string procPath(pid_t pid, const std::string& rest) {
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

}  // namespace

bool asleep(pid_t pid) {
    std::ifstream stat(procPath(pid, "stat"));
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may hold blanks; the state follows it.
    std::size_t end = all.rfind(')');
    return end != std::string::npos && all.compare(end, 4, ") S ") == 0;
}

bool interruptHandlerGone(pid_t pid) {
    std::ifstream status(procPath(pid, "status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
            return (caught & (1ULL << (SIGINT - 1))) == 0;
        }
    }
    return false;
}

std::optional<std::string> descriptorTarget(pid_t pid, int fd) {
    char target[4096];
    ssize_t length =
        ::readlink(procPath(pid, "fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (length < 0) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

}  // namespace testsupport
