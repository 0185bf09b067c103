// The record of a socket before it becomes a stream: the listening socket, or one just accepted.
#pragma once

namespace console {

enum class SocketStatus { NotConnected, Bound, Listening, Connected, ConvertedToStream, Closed };

// The status is tested and changed only between waits, and threads take turns on one OS thread,
// so each test-call-change sequence is atomic without a mutex of its own.
struct Socket {
    int fd = -1;
    int family = 0;
    int type = 0;
    int protocol = 0;
    SocketStatus status = SocketStatus::NotConnected;
};

}  // namespace console
