/*
 * Answers questions about a process by reading its entries under /proc afresh on each call, so an
 * answer is a snapshot that may already be outdated. Most of the functions pick one "key: value"
 * line through procField and convert its text; a missing file or key becomes none, -1 or false.
 */
#include "support/process.hpp"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {
namespace {

std::string procPath(pid_t pid, const std::string& rest) {
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

// The text after "<key>:" on the first line of the /proc file that starts with it.
std::optional<std::string> procField(const std::string& path, const std::string& key) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // The colon makes the key match whole, and the text returned keeps its leading blanks,
        // which the number parsers skip.
        if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
    }
    return std::nullopt;
}

}  // namespace

bool asleep(pid_t pid) {
    std::ifstream stat(procPath(pid, "stat"));
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may hold blanks; the state follows it.
    std::size_t end = all.rfind(')');
    // Searching from the end copes with names that hold a parenthesis: "7 (a) b) S 1" still yields
    // ") S ".
    return end != std::string::npos && all.compare(end, 4, ") S ") == 0;
}

bool interruptHandlerGone(pid_t pid) {
    const std::optional<std::string> caught = procField(procPath(pid, "status"), "SigCgt");
    // Signal n is bit n - 1 of the hexadecimal mask, so SIGINT, 2, tests the value 2.
    return caught && (std::stoull(*caught, nullptr, 16) & (1ULL << (SIGINT - 1))) == 0;
}

std::optional<std::string> descriptorTarget(pid_t pid, int fd) {
    char target[4096];
    ssize_t length =
        ::readlink(procPath(pid, "fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    if (length < 0) return std::nullopt;
    // readlink adds no terminating null, so the length bounds the text.
    return std::string(target, static_cast<std::size_t>(length));
}

std::optional<int> descriptorFlags(pid_t pid, int fd) {
    const std::optional<std::string> flags =
        procField(procPath(pid, "fdinfo/" + std::to_string(fd)), "flags");
    if (!flags) return std::nullopt;
    // The kernel prints the flags in octal: "0100002" ends in access mode 2, O_RDWR.
    return static_cast<int>(std::stol(*flags, nullptr, 8));
}

// For the caller's own pid, the count includes the descriptor that lists the directory.
long openDescriptors(pid_t pid) {
    std::error_code error;
    std::filesystem::directory_iterator entries(procPath(pid, "fd"), error);
    if (error) return -1;
    long count = 0;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) return -1;
        ++count;
    }
    return count;
}

long residentKiB(pid_t pid) {
    const std::optional<std::string> resident = procField(procPath(pid, "status"), "VmRSS");
    // stol stops at the " kB" after the number.
    return resident ? std::stol(*resident) : -1;
}

long voluntarySwitches(pid_t pid) {
    const std::optional<std::string> switches =
        procField(procPath(pid, "status"), "voluntary_ctxt_switches");
    return switches ? std::stol(*switches) : -1;
}

}  // namespace testsupport
