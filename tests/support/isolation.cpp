/*
 * Puts the calling process into Linux namespaces of its own and adjusts what it finds there:
 * network settings, mounts and descriptor limits. Both ways in go through enterPrivateMounts,
 * which has to run before the functions that write /proc/sys or bind-mount, since those act on
 * whatever namespace the process is in at that moment. Failures travel as text: the first step
 * that fails ends the call with its reason, and the steps before it stay in effect.
 */
#include "support/isolation.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace testsupport {
namespace {

// Shared by bindOver and undoBindMounts; holds the targets in the order they were mounted.
std::vector<std::string>& boundTargets() {
    static std::vector<std::string> targets;
    return targets;
}

// Reads errno, so it must run before another call, close included, can overwrite it.
std::string failure(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

bool writeProcFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    return ok;
}

// Maps the caller's ids to root inside the new user namespace so that it may mount and
// configure the interface.
std::string mapIdsToRoot(uid_t uid, gid_t gid) {
    // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this comes
    // first.
    if (!writeProcFile("/proc/self/setgroups", "deny")) return failure("write setgroups");
    // The fields are inside id, outside id and count: uid 1000 gives "0 1000 1", which maps that
    // single id to root.
    if (!writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n"))
        return failure("write uid_map");
    if (!writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return failure("write gid_map");
    return {};
}

std::string addLoopbackAddress(const std::string& address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket for the address");
    ifreq request{};
    // The label lo:1 adds the address beside the one lo already has, where plain lo would replace
    // it.
    std::strncpy(request.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* ip = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    ip->sin_family = AF_INET;
    std::string result;
    if (inet_pton(AF_INET, address.c_str(), &ip->sin_addr) != 1) {
        result = "not an IPv4 address: " + address;
    } else if (ioctl(fd, SIOCSIFADDR, &request) != 0) {
        result = failure("SIOCSIFADDR lo:1");
    }
    close(fd);
    return result;
}

std::string bringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("socket for loopback");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string result;
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        result = failure("SIOCGIFFLAGS lo");
    } else {
        // SIOCSIFFLAGS sets the whole word, so the new bits are added to the flags just read.
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) result = failure("SIOCSIFFLAGS lo");
    }
    close(fd);
    return result;
}

// Unshares the namespaces in `flags` and a mount namespace, with a user namespace when not root,
// and makes the mounts private.
std::string enterPrivateMounts(int flags) {
    // The ids are read before unshare, because inside a user namespace that has no map yet both
    // calls give the overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    flags |= CLONE_NEWNS;
    if (uid != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) return failure("unshare");
    if (uid != 0) {
        if (std::string why = mapIdsToRoot(uid, gid); !why.empty()) return why;
    }
    // Where / is a shared mount, later mounts would otherwise propagate back to the namespace the
    // process came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("making mounts private");
    return {};
}

}  // namespace

std::string enterPrivateNetwork() {
    if (std::string why = enterPrivateMounts(CLONE_NEWNET); !why.empty()) return why;
    // A new network namespace starts with its loopback interface down.
    return bringLoopbackUp();
}

std::string hideDeviceFiles() {
    if (std::string why = enterPrivateMounts(0); !why.empty()) return why;
    if (mount("none", "/dev", "tmpfs", 0, nullptr) != 0) return failure("mount tmpfs on /dev");
    return {};
}

std::string makeIpv4Only(const std::string& address) {
    for (const char* knob : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                             "/proc/sys/net/ipv6/conf/default/disable_ipv6",
                             "/proc/sys/net/ipv6/conf/lo/disable_ipv6"}) {
        if (!writeProcFile(knob, "1\n")) return failure(std::string("write ") + knob);
    }
    return addLoopbackAddress(address);
}

std::string limitTcpBuffers(int bytes) {
    // The fields are minimum, default and maximum: 8192 gives "4096 8192 8192", so autotuning
    // cannot grow a buffer past the default.
    const std::string sizes = "4096 " + std::to_string(bytes) + " " + std::to_string(bytes) + "\n";
    for (const char* knob : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
        if (!writeProcFile(knob, sizes)) return failure(std::string("write ") + knob);
    }
    return {};
}

std::string bindOver(const std::string& source, const std::string& target) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return failure("bind mount over " + target);
    // Recorded only after the mount succeeded, so that undoing never unmounts a target that was
    // not covered here.
    boundTargets().push_back(target);
    return {};
}

void undoBindMounts() {
    auto& targets = boundTargets();
    while (!targets.empty()) {
        // MNT_DETACH takes the mount away even while it is in use; the entry is dropped whatever
        // the result.
        umount2(targets.back().c_str(), MNT_DETACH);
        targets.pop_back();
    }
}

std::string ensureFileLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return failure("getrlimit");
    if (limit.rlim_cur >= wanted) return {};
    if (limit.rlim_max < wanted)
        return "hard descriptor limit " + std::to_string(limit.rlim_max) + " is below " +
               std::to_string(wanted);
    // Only the soft limit changes: with soft 1024, hard 4096 and 2000 wanted, the soft limit
    // becomes 2000.
    limit.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return failure("setrlimit");
    return {};
}

std::string checkFileLimitEnforced() {
    // The probe runs in a child because it lowers the hard limit too, which an unprivileged
    // process cannot raise again.
    pid_t child = fork();
    if (child < 0) return failure("fork");
    if (child == 0) {
        rlimit limit{8, 8};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        for (int i = 0; i < 16; ++i) {
            // With descriptors 0 to 2 open, five opens fill 3 to 7 and the sixth must fail with
            // EMFILE, giving exit code 0. Code 3 means another error, 4 that nothing was refused.
            if (open("/dev/null", O_RDONLY) < 0) _exit(errno == EMFILE ? 0 : 3);
        }
        _exit(4);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return "a descriptor limit of 8 is not enforced (probe status " + std::to_string(status) + ")";
}

// Gives 0 when the limit cannot be read.
rlim_t hardFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    return limit.rlim_max;
}

}  // namespace testsupport
