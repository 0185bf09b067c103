#pragma once

#include <sys/resource.h>

#include <string>

namespace testsupport {

// Moves the calling process, which must be single-threaded, into network and mount namespaces
// of its own (and a user namespace when it is not root), with loopback up and the mounts made
// private, so that servers started afterwards share nothing with other test processes.
// Gives an empty text on success, else the reason it cannot be done here.
std::string enterPrivateNetwork();

// Moves the calling process, which must be single-threaded, into user and mount namespaces of
// its own and covers /dev with an empty file system, so that no device file (/dev/null among
// them) can be opened by it or by what it executes. Empty text on success, else why not.
std::string hideDeviceFiles();

// Inside the private network: turns IPv6 off and gives loopback the extra IPv4 address (a /24),
// so that the resolver's passive answer, which disregards loopback addresses, holds IPv4 only.
std::string makeIpv4Only(const std::string& address);

// Inside the private network: caps the TCP send and receive buffers of every new socket at
// `bytes`, so that a reply larger than both buffers together waits for its reader.
std::string limitTcpBuffers(int bytes);

// Bind-mounts `source` over `target` inside the private mount namespace; empty text on success.
std::string bindOver(const std::string& source, const std::string& target);
// Takes back every bind mount made by bindOver, the latest first, so that a later private
// namespace of the same process does not inherit mounts of files that are gone.
void undoBindMounts();

// Raises this process's soft descriptor limit to at least `wanted`; empty text on success.
std::string ensureFileLimit(rlim_t wanted);

// Empty text when a lowered RLIMIT_NOFILE really refuses descriptors here, else why not.
std::string checkFileLimitEnforced();

// The hard descriptor limit of this process.
rlim_t hardFileLimit();

}  // namespace testsupport
