// readLine over a socketpair that another thread feeds in chunks the fuzzer chooses: the lines
// read, joined with line feeds, give back the input, and the end of input is "end of file".
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/error.hpp"
#include "console/program.hpp"
#include "console/scheduler.hpp"
#include "console/socket.hpp"
#include "console/stream.hpp"
#include "console_testing.hpp"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "readLine: %s\n", what.c_str());
    std::abort();
}

// Each chunk is a length byte and up to that many bytes of input.
std::vector<std::string> chunksOf(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> chunks;
    std::size_t at = 0;
    while (at < size) {
        std::size_t length = data[at++];
        length = std::min(length, size - at);
        chunks.emplace_back(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return chunks;
}

// Writes each chunk whole, then lets the reader run before the next; ends the stream at last.
console::Task<void> feed(int fd, std::vector<std::string> chunks, bool* done) {
    for (const std::string& chunk : chunks) {
        std::size_t written = 0;
        while (written < chunk.size()) {
            ssize_t n = ::write(fd, chunk.data() + written, chunk.size() - written);
            if (n > 0) {
                written += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EAGAIN) {
                co_await console::waitWritable(fd);
            } else if (n < 0 && errno != EINTR) {
                fail("write to the socketpair failed");
            }
        }
        co_await console::yieldTurn();
    }
    ::close(fd);
    *done = true;
}

struct Outcome {
    std::vector<std::string> lines;
    std::string ending;  // the text of the error that ended the reading
};

console::Task<void> readAll(std::shared_ptr<console::Stream> stream, int writer,
                            std::vector<std::string> chunks, Outcome* outcome) {
    bool fed = false;
    console::startThread(feed(writer, std::move(chunks), &fed));
    for (;;) {
        try {
            std::string line = co_await console::readLine(*stream);
            outcome->lines.push_back(std::move(line));
        } catch (const console::IOError& failure) {
            outcome->ending = console::errorText(failure);
            break;
        }
    }
    co_await console::closeStream(*stream);
    while (!fed)
        co_await console::yieldTurn();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        fail("no socketpair");
    std::vector<std::string> chunks = chunksOf(data, size);
    std::string input;
    for (const std::string& chunk : chunks)
        input += chunk;

    console::Socket socket{fds[0], AF_UNIX, SOCK_STREAM, 0, console::SocketStatus::Connected};
    std::shared_ptr<console::Stream> stream = console::wrapSocket(socket);
    Outcome outcome;
    console::testing::runUntilDone(readAll(stream, fds[1], std::move(chunks), &outcome));

    std::string joined;
    for (std::size_t i = 0; i < outcome.lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += outcome.lines[i];
    }
    if (input.compare(0, joined.size(), joined) != 0) fail("the lines are no prefix of the input");
    // Every byte is read before the end: the last line either ends the input or has its feed.
    const bool whole = joined == input || joined + '\n' == input;
    if (!whole) fail("input left unread before the end");
    const std::string expected = "<socket: " + std::to_string(fds[0]) + ">: hGetLine: end of file";
    if (outcome.ending != expected) fail("the end read as \"" + outcome.ending + "\"");
    return 0;
}
