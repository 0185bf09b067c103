// Buffered streams: standard output and standard error, and the byte stream over a connected
// socket. Texts hold one character per byte (codes 0 to 255).
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "console/encoding.hpp"
#include "console/lock.hpp"
#include "console/socket.hpp"
#include "console/task.hpp"

namespace console {

inline constexpr std::size_t kByteBufferSize = 8096;
// A piece of a text handed over in one commit holds at most kPieceSize - 1 characters.
inline constexpr std::size_t kPieceSize = 2048;
// The longest line readLine gathers; a longer one fails with "line too long".
inline constexpr std::size_t kMaxLineLength = 1048576;

enum class Buffering { Line, Block, None };

class Stream {
  public:
    struct WriteSide {
        // bytes[start, end) wait to be written; both go back to 0 when the buffer empties. The
        // buffer is allocated at the first write and dropped at close.
        Lock lock;
        bool open = true;
        Buffering buffering = Buffering::Block;
        std::unique_ptr<char[]> bytes;
        std::size_t start = 0;
        std::size_t end = 0;
        std::unique_ptr<Converter> converter;  // none on a byte stream
        bool convertsToLocale = false;         // the converter is made when first needed
    };
    struct ReadSide {
        // Bytes read past the last line feed, kept for the next readLine. A side waiting for
        // data holds no buffer: reads go into one scratch buffer of the program's.
        Lock lock;
        bool open = true;
        std::string unread;
    };

    // A byte stream, over a socket, has a read side too and owns its descriptor.
    Stream(std::string name, int fd, bool byteStream, Buffering buffering,
           std::unique_ptr<Converter> converter, bool isStandardOutput);
    // A byte stream's release: write out what goes without waiting, close, drop every failure.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    const std::string& name() const noexcept { return name_; }
    int descriptor() const noexcept { return fd_; }

    WriteSide write;
    std::unique_ptr<ReadSide> read;

  private:
    friend Task<void> writeOut(Stream&);
    friend Task<void> closeStream(Stream&);
    void closeDescriptor(int* failure) noexcept;

    std::string name_;
    int fd_;
    bool byteStream_;
    bool isStandardOutput_;
};

// Standard output comes into being at its first use; a converter that cannot be opened fails
// this and every later use with the same error.
Stream& standardOutput();
Stream& standardError();
// Standard output if it has come into being, else null: for identity tests that must not bring
// it into being.
const Stream* existingStandardOutput() noexcept;

std::shared_ptr<Stream> wrapSocket(Socket& socket);

Task<void> writeLine(Stream& stream, std::string text);
Task<std::string> readLine(Stream& stream);
Task<void> flushStream(Stream& stream);
Task<void> closeStream(Stream& stream);

}  // namespace console
