#include "console/stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "console/error.hpp"
#include "console/scheduler.hpp"
#include "console/sys.hpp"

namespace console {

namespace {

// Only one thread runs at a time and nothing waits between a read and the copy out of this
// buffer, so every read side can share it.
char readScratch[kByteBufferSize];

IOError closedSide(std::string_view operation, const Stream& stream) {
    return attachStream(IOError(ErrorKind::IllegalOperation, "", "handle is closed"), operation,
                        &stream, stream.name());
}

void ensureBuffer(Stream::WriteSide& side) {
    if (!side.bytes) side.bytes = std::make_unique<char[]>(kByteBufferSize);
}

struct StandardStreams {
    Stream* output = nullptr;
    std::optional<IOError> outputFailure;
    Stream* error = nullptr;
};

StandardStreams& standardStreams() {
    static StandardStreams* streams = new StandardStreams;  // never destroyed: no write at exit
    return *streams;
}

}  // namespace

Stream::Stream(std::string name, int fd, bool byteStream, Buffering buffering,
               std::unique_ptr<Converter> converter, bool isStandardOutput)
    : name_(std::move(name)),
      fd_(fd),
      byteStream_(byteStream),
      isStandardOutput_(isStandardOutput) {
    write.buffering = buffering;
    write.converter = std::move(converter);
    write.convertsToLocale = write.converter != nullptr;
    if (byteStream) read = std::make_unique<ReadSide>();
}

Stream::~Stream() {
    if (!byteStream_ || !write.open) return;
    // Best effort and never waiting: what the socket takes now is sent, the rest is lost.
    while (write.start < write.end) {
        long written =
            sys::writeSome(fd_, write.bytes.get() + write.start, write.end - write.start);
        if (written <= 0) break;
        write.start += static_cast<std::size_t>(written);
    }
    int ignored = 0;
    closeDescriptor(&ignored);
    write.open = false;
}

void Stream::closeDescriptor(int* failure) noexcept {
    Scheduler::instance().forgetDescriptor(fd_);
    int closed = sys::closeFd(fd_);
    if (closed < 0) *failure = -closed;
}

Stream& standardOutput() {
    StandardStreams& streams = standardStreams();
    if (streams.output) return *streams.output;
    if (streams.outputFailure) throw *streams.outputFailure;
    try {
        auto converter = Converter::forLocale();
        Buffering buffering = ::isatty(1) ? Buffering::Line : Buffering::Block;
        streams.output = new Stream("<stdout>", 1, false, buffering, std::move(converter), true);
    } catch (const IOError& failure) {
        streams.outputFailure = failure;
        throw;
    }
    return *streams.output;
}

Stream& standardError() {
    StandardStreams& streams = standardStreams();
    if (!streams.error) {
        // Nothing writes text through standard error, so its converter waits for a first text.
        streams.error = new Stream("<stderr>", 2, false, Buffering::None, nullptr, false);
        streams.error->write.convertsToLocale = true;
    }
    return *streams.error;
}

const Stream* existingStandardOutput() noexcept {
    return standardStreams().output;
}

std::shared_ptr<Stream> wrapSocket(Socket& socket) {
    if (socket.status == SocketStatus::ConvertedToStream) {
        throw IOError(ErrorKind::UserError, "", "the socket is already a stream");
    }
    int flags = sys::getStatusFlags(socket.fd);
    if (flags < 0) throw errnoError("setNonBlockingFD", -flags);
    sys::addNonBlocking(socket.fd, flags);
    // A socket is never a terminal, so both sides are block-buffered.
    auto stream = std::make_shared<Stream>("<socket: " + std::to_string(socket.fd) + ">", socket.fd,
                                           true, Buffering::Block, nullptr, false);
    socket.status = SocketStatus::ConvertedToStream;
    return stream;
}

// Writes out the write side's byte buffer; the caller holds the side's lock. On failure the
// bytes not yet taken stay in the buffer.
Task<void> writeOut(Stream& stream) {
    Stream::WriteSide& side = stream.write;
    while (side.start < side.end) {
        if (stream.isStandardOutput_ && !sys::canWriteNow(stream.fd_)) {
            co_await waitWritable(stream.fd_);
        }
        long written =
            sys::writeSome(stream.fd_, side.bytes.get() + side.start, side.end - side.start);
        if (written == -EAGAIN) {
            co_await waitWritable(stream.fd_);
            continue;
        }
        if (written < 0) throw errnoError("write", static_cast<int>(-written));
        side.start += static_cast<std::size_t>(written);
    }
    side.start = side.end = 0;
}

namespace {

// Hands text[from, from + count) to the stream under the write side's lock, writing the buffer
// out whenever it fills, and once more at the end when `flush` is set.
Task<void> commit(Stream& stream, const std::string& text, std::size_t from, std::size_t count,
                  bool flush) {
    Stream::WriteSide& side = stream.write;
    Lock::Guard guard = co_await side.lock.acquire();
    if (!side.open) throw closedSide("commitBuffer", stream);
    try {
        if (side.convertsToLocale && !side.converter) side.converter = Converter::forLocale();
        ensureBuffer(side);
        const auto* chars = reinterpret_cast<const unsigned char*>(text.data()) + from;
        while (count > 0) {
            std::size_t before = side.end;
            std::size_t room = kByteBufferSize - side.end;
            std::size_t taken;
            if (side.converter) {
                Converter::Step step =
                    side.converter->convert(chars, count, side.bytes.get() + side.end, room);
                taken = step.taken;
                side.end += step.produced;
            } else {
                taken = std::min(count, room);
                std::memcpy(side.bytes.get() + side.end, chars, taken);
                side.end += taken;
            }
            chars += taken;
            count -= taken;
            if (side.end == kByteBufferSize || (count > 0 && taken == 0)) {
                try {
                    co_await writeOut(stream);
                } catch (const IOError&) {
                    // The bytes of the step that filled the buffer go with the rest of the text.
                    side.end = before;
                    if (side.start >= side.end) side.start = side.end = 0;
                    throw;
                }
            }
        }
        if (flush && side.start < side.end) co_await writeOut(stream);
    } catch (const IOError& failure) {
        throw attachStream(failure, "commitBuffer", &stream, stream.name());
    }
}

}  // namespace

namespace {

struct Piece {
    std::size_t end;
    bool endsLine;
};

// The piece of `text` that starts at `start`: at most kPieceSize - 1 characters, and on a
// line-buffered stream cut behind the first line feed, which writes it out.
Piece nextPiece(const std::string& text, std::size_t start, bool cutAtLineFeed) {
    std::size_t limit = std::min(text.size(), start + kPieceSize - 1);
    if (cutAtLineFeed) {
        const void* feed = std::memchr(text.data() + start, '\n', limit - start);
        if (feed)
            return {static_cast<std::size_t>(static_cast<const char*>(feed) - text.data()) + 1,
                    true};
    }
    return {limit, false};
}

}  // namespace

Task<void> writeLine(Stream& stream, std::string text) {
    co_await yieldIfDue();
    Buffering buffering;
    {
        Lock::Guard guard = co_await stream.write.lock.acquire();
        if (!stream.write.open) throw closedSide("hPutStr", stream);
        buffering = stream.write.buffering;
    }
    text.push_back('\n');
    // An unbuffered stream writes out every piece, so that it never holds a byte.
    bool writeEach = buffering == Buffering::None;
    std::size_t start = 0;
    while (start < text.size()) {
        Piece piece = nextPiece(text, start, buffering == Buffering::Line);
        co_await commit(stream, text, start, piece.end - start, piece.endsLine || writeEach);
        start = piece.end;
    }
}

namespace {

// One step of readLine, between waits: takes what the buffers and the descriptor hold now.
// True when the line is complete in `line`; false when the descriptor has nothing yet.
bool readAvailable(Stream& stream, std::string& line) {
    Stream::ReadSide& side = *stream.read;
    if (!side.unread.empty()) {
        auto feed = side.unread.find('\n');
        if (feed != std::string::npos) {
            line.assign(side.unread, 0, feed);
            side.unread.erase(0, feed + 1);
            return true;
        }
        line = std::move(side.unread);
        side.unread.clear();
    }
    for (;;) {
        long got = sys::readSome(stream.descriptor(), readScratch, sizeof readScratch);
        if (got == -EAGAIN) return false;
        if (got < 0) throw errnoError("read", static_cast<int>(-got));
        if (got == 0) {
            if (line.empty()) throw IOError(ErrorKind::EndOfFile, "hGetLine");
            return true;
        }
        std::size_t size = static_cast<std::size_t>(got);
        const char* feed = static_cast<const char*>(std::memchr(readScratch, '\n', size));
        std::size_t chunk = feed ? static_cast<std::size_t>(feed - readScratch) : size;
        if (line.size() + chunk > kMaxLineLength) {
            throw IOError(ErrorKind::ResourceExhausted, "hGetLine", "line too long");
        }
        line.append(readScratch, chunk);
        if (feed) {
            side.unread.assign(feed + 1, size - chunk - 1);
            return true;
        }
    }
}

}  // namespace

Task<std::string> readLine(Stream& stream) {
    co_await yieldIfDue();
    Stream::ReadSide& side = *stream.read;
    Lock::Guard guard = side.lock.tryAcquire();
    if (!guard) guard = co_await acquireWaiting(side.lock);
    if (!side.open) throw closedSide("hGetLine", stream);
    std::string line;
    try {
        for (;;) {
            bool complete = readAvailable(stream, line);
            if (complete) break;
            // A failure to watch the descriptor is this operation's failure too.
            co_await waitReadable(stream.descriptor());
        }
    } catch (const IOError& failure) {
        throw attachStream(failure, "hGetLine", &stream, stream.name());
    }
    co_return line;
}

Task<void> flushStream(Stream& stream) {
    co_await yieldIfDue();
    Lock::Guard guard = co_await stream.write.lock.acquire();
    if (!stream.write.open) throw closedSide("hFlush", stream);
    try {
        if (stream.write.start < stream.write.end) co_await writeOut(stream);
    } catch (const IOError& failure) {
        throw attachStream(failure, "hFlush", &stream, stream.name());
    }
}

Task<void> closeStream(Stream& stream) {
    if (stream.read) {
        // A read side never closes the descriptor: its write side does.
        Lock::Guard guard = co_await stream.read->lock.acquire();
        stream.read->open = false;
        std::string().swap(stream.read->unread);
    }
    Stream::WriteSide& side = stream.write;
    Lock::Guard guard = co_await side.lock.acquire();
    if (!side.open) co_return;
    std::optional<IOError> failure;
    try {
        if (side.start < side.end) co_await writeOut(stream);
    } catch (const IOError& writeFailure) {
        failure = writeFailure;
    }
    int closeError = 0;
    stream.closeDescriptor(&closeError);
    if (closeError != 0 && !failure) failure = errnoError("close", closeError);
    side.bytes.reset();
    side.start = side.end = 0;
    side.converter.reset();
    side.open = false;
    if (failure) throw attachStream(*failure, "hClose", &stream, stream.name());
}

Task<Lock::Guard> acquireWaiting(Lock& lock) {
    co_return co_await lock.acquire();
}

}  // namespace console
