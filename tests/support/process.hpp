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

// The file status flags of descriptor `fd` of `pid` (O_ACCMODE and the rest); none when closed.
std::optional<int> descriptorFlags(pid_t pid, int fd);

// The number of descriptors `pid` has open, or -1 when it cannot be read.
long openDescriptors(pid_t pid);

// The resident memory of `pid` in KiB, or -1 when it cannot be read.
long residentKiB(pid_t pid);

// The times `pid` has given up the processor of its own accord: each wait, sleep or pause.
long voluntarySwitches(pid_t pid);

}  // namespace testsupport
