// The raw system calls, each wrapped once. Every call returns its result or a negative error
// number (-errno); EINTR is retried here wherever retrying is right, so callers never see it.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace console::sys {

long readSome(int fd, void* buffer, std::size_t size) noexcept;
long writeSome(int fd, const void* data, std::size_t size) noexcept;

// Linux releases the descriptor even when close reports EINTR, so it is never called twice:
// a second call could close a descriptor that has since been reused.
int closeFd(int fd) noexcept;

int getStatusFlags(int fd) noexcept;
// Adds O_NONBLOCK when `flags` lacks it; the outcome of setting the flags is not needed.
void addNonBlocking(int fd, int flags) noexcept;

int acceptConnection(int listenFd, sockaddr* address, socklen_t* length) noexcept;
int openSocket(int family, int type, int protocol) noexcept;
int setReuseAddress(int fd) noexcept;  // not retried on EINTR
int bindSocket(int fd, const sockaddr* address, socklen_t length) noexcept;
int listenSocket(int fd, int backlog) noexcept;

// Zero-time-out readiness test for writing.
bool canWriteNow(int fd) noexcept;

// Writes everything, waiting for the descriptor in place when it is non-blocking and full;
// for report lines, which must not depend on the scheduler. Failures are dropped.
void writeAllBlocking(int fd, const char* data, std::size_t size) noexcept;

int epollCreate() noexcept;
// Non-blocking, with a count of zero.
int eventFd() noexcept;
int epollAdd(int epollFd, int fd, std::uint32_t events, std::uint64_t key) noexcept;
int epollWait(int epollFd, epoll_event* events, int maxEvents, int timeoutMs) noexcept;

}  // namespace console::sys
