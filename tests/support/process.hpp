#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace testsupport {

// What /proc tells of another process of this host.

// True while `pid` sleeps: it waits for a descriptor, a lock or a timer.
bool asleep(pid_t pid);

// True once SIGINT is no longer caught by `pid`: its first delivery has put the default back.
bool interruptHandlerGone(pid_t pid);

// What descriptor `fd` of `pid` refers to ("socket:[123]", "/dev/null", ...); none when the
// descriptor is closed.
std::optional<std::string> descriptorTarget(pid_t pid, int fd);

}  // namespace testsupport
