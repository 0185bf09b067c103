/*
 * Checks console streams from the outside: which bytes reach the descriptor and when, what a read
 * gives, and what text a failure carries. The tests put a stream on one end of a socket pair,
 * pipe, TCP connection or temporary file, run its operations as coroutines with runUntilDone, and
 * examine the other end or the file. Sockets of type SOCK_SEQPACKET keep the bounds of single
 * writes, so message sizes show how the buffer was emptied. Tests that redirect standard
 * descriptors or make system calls fail do so in a child process, which sends back a report string
 * for the parent to compare. Numbers such as 8096 and 2047 in the tables are the buffer and piece
 * sizes that the streams keep to.
 */
#include "console/stream.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "console/error.hpp"
#include "console/program.hpp"
#include "console/scheduler.hpp"
#include "console_testing.hpp"
#include "support/syscall_filter.hpp"

namespace console {
namespace {

using testing::DescriptorPair;
using testing::Outcome;
using testing::runUntilDone;
using testing::spawn;
using testing::waitFor;

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::armWatchdog();
        // A write to a vanished peer must fail, not end the test.
        std::signal(SIGPIPE, SIG_IGN);
    }
};

// The messages waiting on a SOCK_SEQPACKET socket, one per write of the other end; an empty
// string stands for the end of input.
std::vector<std::string> messages(int fd) {
    std::vector<std::string> seen;
    // Larger than the messages these tests send; recv would silently cut a longer one, and its
    // size would be wrong.
    std::string buffer(70000, '\0');
    for (;;) {
        // With MSG_DONTWAIT an empty socket gives -1, which ends the loop instead of blocking the
        // test.
        ssize_t got = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) return seen;
        seen.emplace_back(buffer.data(), static_cast<std::size_t>(got));
        // The end of input would be reported again on each further call, so it is recorded once
        // and the loop stops.
        if (got == 0) return seen;
    }
}

// The stream takes over the descriptor, so callers pass one that no DescriptorPair still holds.
// The Socket is a local: its changed status is lost on return, and wrapping the same number again
// would not be noticed here. The family stays AF_UNIX even for the pipes and TCP ends that some
// tests pass.
std::shared_ptr<Stream> wrap(int fd) {
    Socket socket{fd, AF_UNIX, SOCK_STREAM, 0, SocketStatus::Connected};
    return wrapSocket(socket);
}

std::vector<std::size_t> sizesOf(const std::vector<std::string>& seen) {
    std::vector<std::size_t> sizes;
    for (const std::string& message : seen)
        sizes.push_back(message.size());
    return sizes;
}

// The lines are a copy in the coroutine's frame and so last across its waits; the stream is a bare
// pointer that the caller must keep alive.
Task<void> writeLines(Stream* stream, std::vector<std::string> lines) {
    for (const std::string& line : lines) {
        co_await writeLine(*stream, line);
    }
}

std::string textOf(std::size_t count, char c) {
    return std::string(count, c);
}

std::string hundred() {
    return textOf(100, 'x');
}

// ---- When bytes reach the descriptor ----

struct WriteSizeCase {
    const char* name;
    Buffering buffering;
    const char* locale;  // null: no converter
    std::vector<std::string> lines;
    // Sizes of the messages seen once the lines are written, one entry per write: {101, 1} means
    // two writes, {} none.
    std::vector<std::size_t> beforeFlush;
    // Sizes of the further messages that the flush causes.
    std::vector<std::size_t> atFlush;
};

// The sizes include the line feed. A line of 20000 characters makes 20001 bytes: two full buffers
// of 8096 go out at once and 3809 wait for the flush. In the converter case 8095 characters leave
// one byte free, but \xE9 needs two in UTF-8, so 8095 bytes go out and the two bytes plus the line
// feed, 3 in all, follow at the flush.
TEST_F(StreamTest, WritesReachTheDescriptorAsTheBufferingSays) {
    const std::vector<WriteSizeCase> cases = {
        {"line: one write per line", Buffering::Line, nullptr, {hundred(), ""}, {101, 1}, {}},
        {"line: cut behind each line feed", Buffering::Line, nullptr, {"a\nbc"}, {2, 3}, {}},
        {"line: longer than the buffer",
         Buffering::Line,
         nullptr,
         {textOf(9000, 'x')},
         {8096, 905},
         {}},
        {"block: nothing before a flush",
         Buffering::Block,
         nullptr,
         std::vector<std::string>(80, hundred()),
         {},
         {8080}},
        {"block: 8095 characters and the line feed fill it",
         Buffering::Block,
         nullptr,
         {textOf(8095, 'x')},
         {8096},
         {}},
        {"block: 8094 characters wait", Buffering::Block, nullptr, {textOf(8094, 'x')}, {}, {8095}},
        {"block: full buffers go whole",
         Buffering::Block,
         nullptr,
         {textOf(20000, 'x')},
         {8096, 8096},
         {3809}},
        {"block: a character that does not fit leaves a byte free",
         Buffering::Block,
         "C.utf8",
         {textOf(8095, 'x') + "\xE9"},
         {8095},
         {3}},
        {"line: through the converter", Buffering::Line, "C.utf8", {"caf\xE9", "x"}, {6, 2}, {}},
    };
    for (const WriteSizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorPair pair;
        testing::makeSocketPair(pair, SOCK_SEQPACKET);
        std::unique_ptr<Converter> converter;
        if (c.locale) {
            // The locale has to be set before the converter is made, since forLocale takes no
            // argument that would name one.
            ASSERT_NE(std::setlocale(LC_CTYPE, c.locale), nullptr);
            converter = Converter::forLocale();
        }
        Stream stream("<test>", pair.first, false, c.buffering, std::move(converter), false);
        runUntilDone(writeLines(&stream, c.lines));
        // Reading the messages also removes them, so the second look below finds only what the
        // flush wrote.
        EXPECT_EQ(sizesOf(messages(pair.second)), c.beforeFlush);
        runUntilDone(flushStream(stream));
        EXPECT_EQ(sizesOf(messages(pair.second)), c.atFlush);
        // Locale is a setting of the whole process; it goes back to "C" so that the next case does
        // not inherit it.
        std::setlocale(LC_CTYPE, "C");
    }
}

// A file that may not grow refuses every write; once it may, what the buffer kept goes out.
struct RefusedWriteCase {
    const char* name;
    Buffering buffering;
    std::vector<std::string> refused;  // written while the file may not grow
    bool flushRefused;                 // and then flushed
    std::string failure;               // the last of their failures
    std::string kept;                  // what the file holds after "later" and a flush
};

// The limit holds for the whole process, not for one file, so a low value should stay in force
// only around the writes that are to fail.
void setFileSizeLimit(rlim_t bytes) {
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit changes. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

Task<void> writeRecordingFailures(Stream* stream, std::vector<std::string> lines, bool flush,
                                  std::string* failure) {
    // Each line has its own try block: a refused line does not keep the next from being written,
    // and the last failure is the one that remains.
    for (const std::string& line : lines) {
        try {
            co_await writeLine(*stream, line);
        } catch (const IOError& error) {
            *failure = errorText(error);
        }
    }
    try {
        if (flush) co_await flushStream(*stream);
    } catch (const IOError& error) {
        *failure = errorText(error);
    }
}

// In the second case 8000 characters and a line feed leave 8001 bytes in the buffer. The 200 that
// follow do not fit into 8096, so the buffer has to be written out, which is refused. The 8001
// bytes stay and the step that needed the room is dropped, so the file later holds the first line
// and "later" but none of the second line.
TEST_F(StreamTest, RefusedWriteKeepsWhatTheBufferHeld) {
    const std::string tooLarge = "<test>: commitBuffer: permission denied (File too large)";
    const std::vector<RefusedWriteCase> cases = {
        {"line: the line stays for the next write-out",
         Buffering::Line,
         {"first"},
         false,
         tooLarge,
         "first\nlater\n"},
        {"block: the step that filled the buffer goes",
         Buffering::Block,
         {textOf(8000, 'a'), textOf(200, 'b')},
         false,
         tooLarge,
         textOf(8000, 'a') + "\nlater\n"},
        {"block: a failed flush keeps everything",
         Buffering::Block,
         {"first"},
         true,
         "<test>: hFlush: permission denied (File too large)",
         "first\nlater\n"},
    };
    // The default action of SIGXFSZ ends the process. Ignored, the write fails with EFBIG, which
    // the stream reports as "File too large".
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit original{};
    ::getrlimit(RLIMIT_FSIZE, &original);
    for (const RefusedWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        Stream stream("<test>", ::fileno(file), false, c.buffering, nullptr, false);
        std::string failure;
        setFileSizeLimit(0);
        runUntilDone(writeRecordingFailures(&stream, c.refused, c.flushRefused, &failure));
        // Lifted before the checks, so that test output sent to a file is not refused too.
        setFileSizeLimit(original.rlim_cur);
        runUntilDone(writeLine(stream, "later"));
        runUntilDone(flushStream(stream));
        EXPECT_EQ(failure, c.failure);
        // The 100 spare bytes let surplus output show up; a buffer of exactly the expected size
        // would hide it.
        std::string kept(c.kept.size() + 100, '\0');
        ssize_t got = ::pread(::fileno(file), kept.data(), kept.size(), 0);
        kept.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        // Compared as a truth value so that a failure prints a byte count and not thousands of
        // characters.
        EXPECT_TRUE(kept == c.kept) << kept.size() << " bytes kept";
        std::fclose(file);
    }
}

TEST_F(StreamTest, ByteStreamWritesEveryCharacterAsOneByte) {
    // The length is given because the text starts with a zero byte, at which a plain C string
    // would end.
    const std::string bytes("\0\x80\xff\r\n", 5);
    const std::vector<std::string> texts = {"", bytes};
    for (const std::string& text : texts) {
        DescriptorPair pair;
        testing::makeSocketPair(pair, SOCK_SEQPACKET);
        std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
        runUntilDone(writeLine(*stream, text));
        runUntilDone(closeStream(*stream));
        // The closing empty string is the end of input, so both the single write and the close are
        // checked. For the empty text the first message is the line feed alone.
        EXPECT_EQ(messages(pair.second), (std::vector<std::string>{text + "\n", ""}));
    }
}

// ---- Standard output, in a child whose descriptor 1 is redirected first ----

void makeRaw(int fd) {
    termios mode{};
    ::tcgetattr(fd, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(fd, TCSANOW, &mode);
}

// What a pty's master holds, waiting up to ten seconds for it to arrive.
std::string readMaster(int master, std::size_t expected) {
    std::string seen;
    char buffer[4096];
    // Stops as soon as enough bytes are there, so a passing test does not sit out the timeout.
    while (seen.size() < expected) {
        pollfd ready{master, POLLIN, 0};
        // The ten seconds start anew with each round. On a timeout the loop ends, and the short
        // text makes the comparison fail.
        if (::poll(&ready, 1, 10000) <= 0) break;
        ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(got));
    }
    return seen;
}

// The brackets keep the bounds of the writes visible: "[a][b]" is two writes, "[ab]" is one.
std::string joined(const std::vector<std::string>& seen) {
    std::string all;
    for (const std::string& message : seen)
        all += "[" + message + "]";
    return all;
}

TEST_F(StreamTest, StandardOutputIsLineBufferedOnATerminal) {
    testing::ChildReport child = testing::inChild([] {
        int master = -1;
        int slave = -1;
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return std::string("pty");
        makeRaw(slave);
        ::dup2(slave, 1);
        runUntilDone(writeLine(standardOutput(), "on a terminal"));
        // The 14 bytes are the 13 characters and the line feed. They are read before the flush, so
        // they can only come from the line itself having been written out.
        std::string report = "before flush: " + readMaster(master, 14);
        runUntilDone(flushStream(standardOutput()));
        return report;
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.report, "before flush: on a terminal\n");
}

struct StandardStreamCase {
    const char* name;
    int fd;
    // A function and not a stream, so that it is first called in the child, after its descriptor
    // has been redirected.
    Stream& (*stream)();
    std::string seen;
};

TEST_F(StreamTest, StandardStreamsBufferAsTheirDescriptorsSay) {
    const std::vector<StandardStreamCase> cases = {
        {"standard output, not a terminal: block", 1, standardOutput,
         "before flush:  at flush: [not a terminal\nsecond\n]"},
        {"standard error: none", 2, standardError,
         "before flush: [not a terminal\n][second\n] at flush: "},
    };
    for (const StandardStreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ChildReport child = testing::inChild([&c] {
            DescriptorPair pair;
            testing::makeSocketPair(pair, SOCK_SEQPACKET);
            ::dup2(pair.first, c.fd);
            runUntilDone(writeLine(c.stream(), "not a terminal"));
            runUntilDone(writeLine(c.stream(), "second"));
            // Taken before the flush and so empties the socket; what the last line finds is the
            // flush's doing alone.
            std::string report = "before flush: " + joined(messages(pair.second));
            runUntilDone(flushStream(c.stream()));
            return report + " at flush: " + joined(messages(pair.second));
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.report, c.seen);
    }
}

Task<void> writeAndRecord(std::string text, std::string* failure) {
    try {
        co_await writeLine(standardOutput(), std::move(text));
    } catch (const IOError& error) {
        *failure = errorText(error);
    }
}

struct LocaleCase {
    const char* locale;
    std::string failure;
    std::string flushed;
};

TEST_F(StreamTest, StandardOutputConvertsToTheLocalesCharacterSet) {
    // These 2048 characters come ahead of the one that the "C" locale cannot convert, and they
    // must survive its failure: the expected text has them followed directly by "next", while
    // \xE9, the "c" behind it and that line's feed are gone.
    const std::string before = textOf(2047, 'a') + "b";
    const std::vector<LocaleCase> cases = {
        {"C.utf8", "", before + "\xC3\xA9" + "c\nnext\n"},
        {"C",
         "<stdout>: commitBuffer: invalid argument (Invalid or incomplete multibyte or wide "
         "character)",
         before + "next\n"},
    };
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.locale);
        const char* locale = c.locale;
        testing::ChildReport child = testing::inChild([locale, before] {
            std::setlocale(LC_CTYPE, locale);
            DescriptorPair pair;
            testing::makeSocketPair(pair, SOCK_SEQPACKET);
            ::dup2(pair.first, 1);
            std::string failure;
            // "c" is a separate literal because it is also a hexadecimal digit; written together,
            // the escape would swallow it.
            runUntilDone(writeAndRecord(before + "\xE9" + "c", &failure));
            runUntilDone(writeAndRecord("next", &failure));
            runUntilDone(flushStream(standardOutput()));
            std::vector<std::string> seen = messages(pair.second);
            // A single message is given as it is. Several come back in brackets, so output that
            // was split over more than one write fails the comparison.
            return failure + "|" + (seen.size() == 1 ? seen[0] : joined(seen));
        });
        EXPECT_EQ(child.status, 0);
        EXPECT_EQ(child.report, c.failure + "|" + c.flushed);
    }
}

// Writes `lines` numbered lines of 100 characters, each starting with `id`.
Task<void> writeNumberedLines(char id, int lines) {
    for (int i = 0; i < lines; ++i) {
        // Starting from 100000 keeps the number at six digits. For i = 7 and id A the line is
        // A100007 followed by 93 more A's.
        std::string line = id + std::to_string(100000 + i);
        line.resize(100, id);
        co_await writeLine(standardOutput(), std::move(line));
    }
}

// Checks that every line is one of the writers' lines, whole and in its writer's order.
std::string checkLines(const std::string& all, int perWriter) {
    std::istringstream in(all);
    std::string line;
    int next[2] = {0, 0};
    int switches = 0;
    int bad = 0;
    char previous = 0;
    while (std::getline(in, line)) {
        int writer = line.empty() ? -1 : line[0] == 'A' ? 0 : line[0] == 'B' ? 1 : -1;
        std::string expected;
        if (writer >= 0) {
            // Rebuilds the line that this writer should send next, by the same rule as
            // writeNumberedLines.
            expected = line[0] + std::to_string(100000 + next[writer]);
            expected.resize(100, line[0]);
        }
        // A bad line does not advance its writer's number, so after a lost line all later ones of
        // that writer count as bad too.
        if (writer < 0 || line != expected) {
            ++bad;
            continue;
        }
        ++next[writer];
        if (previous != 0 && previous != line[0]) ++switches;
        previous = line[0];
    }
    std::string report = "A " + std::to_string(next[0]) + " B " + std::to_string(next[1]) +
                         " bad " + std::to_string(bad);
    // Without a change of writer the lines could not have been cut by one another, and the test
    // would have shown nothing; the word is therefore part of the expected report.
    if (next[0] == perWriter && next[1] == perWriter && switches > 0) report += " interleaved";
    return report;
}

Task<void> twoWritersAndAReader(int readFd, std::string* all) {
    Outcome a;
    Outcome b;
    Outcome reader;
    // The reader empties the pipe while the writers fill it. It is not waited for, because its end
    // of input comes only when descriptor 1 is closed, after this coroutine has returned.
    spawn(testing::readAllFrom(readFd, all), &reader);
    spawn(writeNumberedLines('A', 1000), &a);
    spawn(writeNumberedLines('B', 1000), &b);
    co_await waitFor(&a.done);
    co_await waitFor(&b.done);
    co_await flushStream(standardOutput());
}

TEST_F(StreamTest, LinesOfTwoThreadsOnStandardOutputAreNeverCut) {
    testing::ChildReport child = testing::inChild([] {
        DescriptorPair pipe;
        testing::makePipe(pipe);
        ::fcntl(pipe.second, F_SETPIPE_SZ, 4096);  // every write-out has to wait for the reader
        ::dup2(pipe.second, 1);
        // With a blocking descriptor a full pipe would stop the whole process, the reader
        // included, and nothing would ever empty it.
        testing::setNonBlocking(1);
        // Descriptor 1 is now the only write end in the child, so closing it below is enough to
        // give the reader the end of input.
        DescriptorPair::closeOne(pipe.second);
        std::string all;
        try {
            runUntilDone(twoWritersAndAReader(pipe.first, &all));
        } catch (const std::exception& failure) {
            return std::string(failure.what());
        }
        // The writers are done; the end of input comes when descriptor 1 goes.
        ::close(1);
        // Takes what was still in the pipe when the initial thread ended; together with what the
        // reader got it makes the whole output.
        std::string rest = testing::readToEnd(pipe.first);
        return checkLines(all + rest, 1000);
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.report, "A 1000 B 1000 bad 0 interleaved");
}

// ---- Byte streams ----

std::string nameOf(int fd) {
    return "<socket: " + std::to_string(fd) + ">";
}

// Reads lines until a failure, recording each line and then the failure's text.
Task<void> readLines(Stream* stream, int count, std::vector<std::string>* results) {
    // The loop stands inside the try, so the first failure ends the reading and is the last entry.
    try {
        for (int i = 0; i < count; ++i) {
            std::string line = co_await readLine(*stream);
            results->push_back(std::move(line));
        }
    } catch (const IOError& error) {
        results->push_back("failed: " + errorText(error));
    }
}

// Sends `data` from the peer, closes the peer when `thenClose` is set, and reads `count` lines.
Task<void> sendAndRead(int peer, std::string data, bool thenClose, Stream* stream, int count,
                       std::vector<std::string>* results) {
    Outcome sender;
    Outcome reader;
    spawn(testing::writeAllTo(peer, std::move(data)), &sender);
    // Sender and reader run side by side. A line of a megabyte need not fit into the socket, so
    // the sender may have to wait until the reader takes some of it.
    spawn(readLines(stream, count, results), &reader);
    co_await waitFor(&sender.done);
    if (thenClose) {
        // The scheduler must forget the number before it is closed, since the system may give the
        // same number to the next descriptor opened.
        Scheduler::instance().forgetDescriptor(peer);
        ::close(peer);
    }
    co_await waitFor(&reader.done);
}

struct ReadCase {
    const char* name;
    std::string sent;
    bool thenClose;
    // The number of entries is also the number of lines asked for, a failure counting as one.
    std::vector<std::string> results;  // "failed: " and a text after the stream's name
};

// A line may hold up to 1048576 bytes without its line feed. One byte more fails, whether a line
// feed or the end of input follows. Text without a line feed before the end still counts as a
// line, and the end is reported only by the next read.
TEST_F(StreamTest, ReadLineGivesWhatTheLineHeld) {
    const std::string longest = textOf(1048576, 'y');
    const std::vector<ReadCase> cases = {
        {"a carriage return stays", "abc\r\n", false, {"abc\r"}},
        {"three letters then the end", "abc", true, {"abc", "failed: hGetLine: end of file"}},
        {"the end at once", "", true, {"failed: hGetLine: end of file"}},
        {"two lines in one segment",
         "abc\ndef",
         true,
         {"abc", "def", "failed: hGetLine: end of file"}},
        {"bytes 0 to 255 unchanged",
         std::string("\0\x80\xff\r", 4) + "\n",
         false,
         {std::string("\0\x80\xff\r", 4)}},
        {"a line of 100000 bytes",
         textOf(100000, 'z') + "\nnext\n",
         false,
         {textOf(100000, 'z'), "next"}},
        {"the longest line", longest + "\n", false, {longest}},
        {"a line too long",
         longest + "y\nnext\n",
         false,
         {"failed: hGetLine: resource exhausted (line too long)"}},
        {"a line too long at the end",
         longest + "y",
         true,
         {"failed: hGetLine: resource exhausted (line too long)"}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        DescriptorPair pair;
        testing::makeSocketPair(pair, SOCK_STREAM);
        std::string name = nameOf(pair.first);
        std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
        std::vector<std::string> results;
        // When sendAndRead is to close the peer, the pair gives it up first; otherwise the pair
        // would go on holding a closed number.
        int peer = c.thenClose ? DescriptorPair::release(pair.second) : pair.second;
        int count = static_cast<int>(c.results.size());
        runUntilDone(sendAndRead(peer, c.sent, c.thenClose, stream.get(), count, &results));
        std::vector<std::string> expected = c.results;
        for (std::string& result : expected) {
            // The descriptor number is not known when the table is written, so the stream's name
            // is put in here, right behind the 8 characters of "failed: ".
            if (result.rfind("failed: ", 0) == 0) result.insert(8, name + ": ");
        }
        // Must stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(results.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(results[i].size(), expected[i].size()) << "result " << i;
            EXPECT_TRUE(results[i] == expected[i]) << "result " << i << ": " << results[i];
        }
        runUntilDone(closeStream(*stream));
    }
}

struct EchoCase {
    std::size_t length;
    std::vector<std::size_t> beforeClose;
    std::vector<std::size_t> atClose;  // 0: the end of input
};

// The line feed decides: 8094 characters make 8095 bytes, one short of a full buffer, and wait for
// the close. 8095 characters make 8096, which go out at once, and the close then adds nothing but
// the end of input.
TEST_F(StreamTest, EchoIsSentWhenTheBufferFillsOrAtClose) {
    const std::vector<EchoCase> cases = {
        {8094, {}, {8095, 0}},
        {8095, {8096}, {0}},
    };
    for (const EchoCase& c : cases) {
        SCOPED_TRACE(c.length);
        DescriptorPair pair;
        testing::makeSocketPair(pair, SOCK_SEQPACKET);
        std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
        runUntilDone(writeLine(*stream, textOf(c.length, 'e')));
        EXPECT_EQ(sizesOf(messages(pair.second)), c.beforeClose);
        runUntilDone(closeStream(*stream));
        EXPECT_EQ(sizesOf(messages(pair.second)), c.atClose);
    }
}

Task<void> readAllAfterAPause(int fd, std::string* into) {
    co_await sleepFor(std::chrono::milliseconds(5));
    co_await testing::readAllFrom(fd, into);
}

// The piece boundaries. While a first writer waits for the descriptor inside a commit, writer A
// and then writer B queue for the lock. The lock goes round in arrival order, so B's text
// arrives right behind A's first piece: a piece is never cut, and what follows it shows where
// it ended.
Task<void> interleaveAtPieceBoundary(Stream* stream, int readFd, std::size_t length,
                                     std::string* all) {
    Outcome first;
    Outcome a;
    Outcome reader;
    // The stream writes to a pipe that the test has cut down to 4096 bytes, so the 8096 cannot all
    // go out. The writer has to wait for the descriptor while it holds the lock.
    spawn(writeLine(*stream, textOf(8095, 'p')), &first);  // fills the buffer: a write-out
    // Goes on as soon as the first writer is seen holding the lock. The bound of 1000 turns keeps
    // a fault from looping for ever.
    for (int i = 0; i < 1000 && !stream->write.lock.held(); ++i) {
        co_await yieldTurn();
    }
    spawn(writeLine(*stream, textOf(length, 'a')), &a);
    // Turns for writer A to reach the lock and queue there before "b" is written.
    for (int i = 0; i < 3; ++i) {
        co_await yieldTurn();
    }
    // The reader starts late: should "b" give way at its first yield point, it still queues
    // before the first writer's write-out ends.
    spawn(readAllAfterAPause(readFd, all), &reader);
    co_await writeLine(*stream, "b");
    co_await waitFor(&a.done);
    co_await closeStream(*stream);
    co_await waitFor(&reader.done);
}

struct PieceCase {
    std::size_t length;
    std::string tail;  // what follows the first writer's 8096 bytes
};

// The line feed counts as a character of its piece. With 2046 characters it fits into the first
// piece, so "b" follows the whole line. With 2047 the piece is full without it, so "b" and its
// line feed come before A's own line feed. With 4095 the first piece takes 2047, "b" slips in, and
// the remaining 2048 and the line feed follow.
TEST_F(StreamTest, WriteLineHandsOverPiecesOfAtMost2047Characters) {
    const std::vector<PieceCase> cases = {
        {2046, textOf(2046, 'a') + "\nb\n"},
        {2047, textOf(2047, 'a') + "b\n\n"},
        {4095, textOf(2047, 'a') + "b\n" + textOf(2048, 'a') + "\n"},
    };
    for (const PieceCase& c : cases) {
        SCOPED_TRACE(c.length);
        DescriptorPair pipe;
        testing::makePipe(pipe);
        // Makes the pipe smaller than one full buffer; otherwise the first write-out could finish
        // without waiting and no queue would form.
        ASSERT_GE(::fcntl(pipe.second, F_SETPIPE_SZ, 4096), 0);
        std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pipe.second));
        std::string all;
        runUntilDone(interleaveAtPieceBoundary(stream.get(), pipe.first, c.length, &all));
        // Ends the test on a wrong length, as substr below would throw if there were fewer than
        // 8096 bytes.
        ASSERT_EQ(all.size(), 8096 + c.tail.size());
        EXPECT_TRUE(all.substr(0, 8096) == textOf(8095, 'p') + "\n");
        std::string tail = all.substr(8096);
        EXPECT_TRUE(tail == c.tail) << "b follows " << tail.find('b') << " characters";
    }
}

Task<void> readInto(Stream* stream, std::string* line) {
    *line = co_await readLine(*stream);
}

// A readLine that waits for data holds the read side only.
Task<void> writeDuringRead(int peer, Stream* stream, std::string* line, bool* readerWaited,
                           std::string* received) {
    Outcome reader;
    spawn(readInto(stream, line), &reader);
    // Time for the reader to take the read side and start waiting for data.
    co_await sleepFor(std::chrono::milliseconds(1));
    // If reading and writing shared one lock, this write would wait for the reader, and the reader
    // for data that is sent only further down.
    co_await writeLine(*stream, "written meanwhile");
    co_await flushStream(*stream);
    *readerWaited = !reader.done;
    // Sent only after readerWaited has been recorded, so the reader had nothing to finish on until
    // then.
    co_await testing::writeAllTo(peer, "read\n");
    co_await waitFor(&reader.done);
    char buffer[64];
    ssize_t got = ::read(peer, buffer, sizeof buffer);
    if (got > 0) received->assign(buffer, static_cast<std::size_t>(got));
}

TEST_F(StreamTest, WriteGoesOnWhileTheSameStreamWaitsToRead) {
    DescriptorPair pair;
    testing::makeSocketPair(pair, SOCK_STREAM);
    std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
    std::string line;
    bool readerWaited = false;
    std::string received;
    runUntilDone(writeDuringRead(pair.second, stream.get(), &line, &readerWaited, &received));
    EXPECT_TRUE(readerWaited);
    EXPECT_EQ(received, "written meanwhile\n");
    EXPECT_EQ(line, "read");
}

// The failure has to come out of the co_await inside the try. The string is untouched when the
// operation succeeds, so callers that expect no failure set it to "none" first.
Task<void> recordFailure(Task<void> operation, std::string* failure) {
    try {
        co_await operation;
    } catch (const IOError& error) {
        *failure = errorText(error);
    }
}

TEST_F(StreamTest, ClosedStreamRefusesEveryOperationButClose) {
    DescriptorPair pair;
    testing::makeSocketPair(pair, SOCK_STREAM);
    std::string name = nameOf(pair.first);
    std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
    runUntilDone(closeStream(*stream));
    std::vector<std::string> lines;
    runUntilDone(readLines(stream.get(), 1, &lines));
    std::string flushed;
    runUntilDone(recordFailure(flushStream(*stream), &flushed));
    std::string written;
    runUntilDone(recordFailure(writeLine(*stream, "late"), &written));
    std::string closedAgain = "none";
    runUntilDone(recordFailure(closeStream(*stream), &closedAgain));
    EXPECT_EQ(lines, std::vector<std::string>{"failed: " + name +
                                              ": hGetLine: illegal operation (handle is closed)"});
    EXPECT_EQ(flushed, name + ": hFlush: illegal operation (handle is closed)");
    // Only the stream's name and the reason are compared; the name of the operation between them
    // is left open.
    EXPECT_EQ(written.substr(0, name.size() + 2), name + ": ");
    EXPECT_NE(written.find(": illegal operation (handle is closed)"), std::string::npos);
    EXPECT_EQ(closedAgain, "none");
}

TEST_F(StreamTest, WrapSocketMakesANonBlockingStreamOnce) {
    int fds[2];
    // The pair is made without SOCK_NONBLOCK, so the flag found below must have been set by
    // wrapSocket.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    Socket socket{fds[0], AF_UNIX, SOCK_STREAM, 0, SocketStatus::Connected};
    std::shared_ptr<Stream> stream = wrapSocket(socket);
    EXPECT_EQ(stream->name(), nameOf(fds[0]));
    EXPECT_EQ(socket.status, SocketStatus::ConvertedToStream);
    EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    try {
        (void)wrapSocket(socket);
        // Reached only if the second wrapSocket did not throw; the status set by the first is what
        // should make it refuse.
        ADD_FAILURE() << "wrapped twice";
    } catch (const IOError& error) {
        EXPECT_EQ(error.kind, ErrorKind::UserError);
    }
    Socket closed{fds[1], AF_UNIX, SOCK_STREAM, 0, SocketStatus::Connected};
    ::close(fds[1]);
    try {
        (void)wrapSocket(closed);
        ADD_FAILURE() << "wrapped a closed descriptor";
    } catch (const IOError& error) {
        EXPECT_EQ(errorText(error), "setNonBlockingFD: invalid argument (Bad file descriptor)");
        // A failed wrap must not mark the socket as converted, so the status is still the one it
        // began with.
        EXPECT_EQ(closed.status, SocketStatus::Connected);
    }
}

bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST_F(StreamTest, ReleaseOfAnUnclosedStreamSendsWhatItHoldsAndCloses) {
    DescriptorPair pair;
    testing::makeSocketPair(pair, SOCK_STREAM);
    // The number is kept aside because the pair gives the descriptor away on the next line, and
    // the test asks about it after the stream is gone.
    int fd = pair.first;
    std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
    runUntilDone(writeLine(*stream, "left behind"));
    // Drops the last reference while the line is still in the buffer. There was no flush and no
    // close, so the release itself has to send it.
    stream.reset();
    EXPECT_FALSE(isOpen(fd));
    // This read comes to an end only because the stream's descriptor has been closed.
    EXPECT_EQ(testing::readToEnd(pair.second), "left behind\n");
}

TEST_F(StreamTest, CloseReportsAFailedCloseAndStaysClosed) {
    DescriptorPair pair;
    testing::makeSocketPair(pair, SOCK_STREAM);
    int fd = pair.first;
    std::string name = nameOf(fd);
    std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
    ::close(fd);  // behind the stream's back
    std::string failure;
    // Nothing was written, so there is no buffer to send and the failure comes from closing the
    // descriptor itself. The stream counts as closed all the same, which is why the second close
    // reports nothing.
    runUntilDone(recordFailure(closeStream(*stream), &failure));
    EXPECT_EQ(failure, name + ": hClose: invalid argument (Bad file descriptor)");
    std::string second = "none";
    runUntilDone(recordFailure(closeStream(*stream), &second));
    EXPECT_EQ(second, "none");
}

Task<void> readOneLine(Stream* stream) {
    std::string line = co_await readLine(*stream);
}

Task<void> writeMoreThanABuffer(Stream* stream) {
    // With its line feed the line is one byte longer than the buffer, so writeLine itself has to
    // write out; the failure is then named commitBuffer.
    co_await writeLine(*stream, textOf(kByteBufferSize, 'l'));
}

Task<void> writeAndFlush(Stream* stream) {
    // The short line stays in the buffer, so it is the flush that first has to wait for the
    // descriptor and gives its name to the failure.
    co_await writeLine(*stream, "flushed");
    co_await flushStream(*stream);
}

Task<void> writeAndClose(Stream* stream) {
    // As in writeAndFlush the line only fills part of the buffer; here the close has to send it.
    co_await writeLine(*stream, "closed");
    co_await closeStream(*stream);
}

struct WatchFailureCase {
    // The name that the failure text must carry, which is not always that of the function called.
    const char* operation;
    Task<void> (*run)(Stream*);
};

// The poller cannot take the stream's descriptor (epoll_ctl refused, as when the system is out
// of watches): the failure of the wait is the stream operation's own and names the stream.
TEST_F(StreamTest, FailedWaitForTheDescriptorNamesTheStreamAndItsOperation) {
    if (std::string why = testsupport::checkSystemCallFilter(); !why.empty()) GTEST_SKIP() << why;
    const std::vector<WatchFailureCase> cases = {
        {"hGetLine", readOneLine},
        {"commitBuffer", writeMoreThanABuffer},
        {"hFlush", writeAndFlush},
        {"hClose", writeAndClose},
    };
    for (const WatchFailureCase& c : cases) {
        SCOPED_TRACE(c.operation);
        // The refused system call is set up in a child, so that the tests that follow still have a
        // working epoll_ctl.
        testing::ChildReport child = testing::inChild([&] {
            runUntilDone(testing::settle());  // the poller's own registrations go through
            if (testsupport::failSystemCall(SYS_epoll_ctl, ENOSPC) != nullptr) return std::string();
            DescriptorPair pair;
            testing::makeSocketPair(pair, SOCK_STREAM);
            // A full socket, so that a write-out has to wait as well as a read.
            while (::write(pair.first, textOf(65536, 'f').data(), 65536) > 0) {
            }
            const std::string name = nameOf(pair.first);
            std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pair.first));
            std::string failure = "none";
            runUntilDone(recordFailure(c.run(stream.get()), &failure));
            // The descriptor number is chosen in the child, so the parent learns the stream's name
            // from the part before the tab and builds the expected text from it.
            return name + "\t" + failure;
        });
        EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status;
        const std::string name = child.report.substr(0, child.report.find('\t'));
        EXPECT_EQ(child.report, name + "\t" + name + ": " + c.operation + ": resource exhausted (" +
                                    std::strerror(ENOSPC) + ")");
    }
}

// A TCP connection over the loopback: `server` is the accepted end.
struct Connection {
    // -1 means that the end was not made. The tests check the server, which is set last.
    int server = -1;
    int client = -1;
};

Connection connectOverLoopback() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one; getsockname then writes it into the same
    // address, which the client connects to.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Connection connection;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        return connection;
    }
    connection.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The connection is completed by the listener's queue before anyone accepts it, so a single
    // thread can connect first and accept afterwards.
    if (::connect(connection.client, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        connection.server = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    ::close(listener);
    return connection;
}

// Closes the client with a reset and waits until the server's end has seen it.
void resetFromClient(const Connection& connection) {
    // Lingering switched on with a time of zero is what makes close send a reset instead of the
    // usual orderly end.
    linger abort{1, 0};
    ::setsockopt(connection.client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(connection.client);
    // Poll reports the reset without taking it off the socket, so the stream's next read or write
    // still meets the error.
    pollfd seen{connection.server, POLLIN, 0};
    ::poll(&seen, 1, 10000);
}

TEST_F(StreamTest, CloseAfterAPeerResetClosesOnceAndReportsTheLoss) {
    Connection connection = connectOverLoopback();
    ASSERT_GE(connection.server, 0);
    int fd = connection.server;
    std::string name = nameOf(fd);
    std::shared_ptr<Stream> stream = wrap(fd);
    // The short line stays in the buffer, so the close has something to send to a peer that is
    // gone by then.
    runUntilDone(writeLine(*stream, "the echo"));
    resetFromClient(connection);
    std::string failure;
    runUntilDone(recordFailure(closeStream(*stream), &failure));
    std::string prefix = name + ": hClose: resource vanished (";
    // The lost peer may show as either error, so both texts are accepted.
    EXPECT_TRUE(failure == prefix + std::strerror(ECONNRESET) + ")" ||
                failure == prefix + std::strerror(EPIPE) + ")")
        << failure;
    // The descriptor has to be closed even though sending the rest failed; otherwise it would
    // leak.
    EXPECT_FALSE(isOpen(fd));
    // The number is taken again: neither a second close nor the release may touch it.
    int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::dup2(reused, fd), fd);
    std::string second = "none";
    runUntilDone(recordFailure(closeStream(*stream), &second));
    EXPECT_EQ(second, "none");
    stream.reset();
    // Had the second close or the release closed the number again, the unrelated file now behind
    // it would be gone.
    EXPECT_TRUE(isOpen(fd));
    ::close(fd);
    ::close(reused);
}

TEST_F(StreamTest, ReadAfterAPeerResetReportsTheLoss) {
    Connection connection = connectOverLoopback();
    ASSERT_GE(connection.server, 0);
    std::string name = nameOf(connection.server);
    std::shared_ptr<Stream> stream = wrap(connection.server);
    resetFromClient(connection);
    std::vector<std::string> lines;
    runUntilDone(readLines(stream.get(), 1, &lines));
    EXPECT_EQ(lines,
              std::vector<std::string>{"failed: " + name + ": hGetLine: resource vanished (" +
                                       std::strerror(ECONNRESET) + ")"});
}

// The interrupt ends the initial thread's wait inside a stream operation, and the operation gives
// the lock back: a wait for the descriptor, and a wait for the lock that another writer holds.
Task<void> interruptStreamWaits(Stream* stream, int readFd, std::vector<std::string>* seen) {
    Outcome other;
    Outcome noter;
    Outcome reader;
    std::string all;
    // The first round waits for the descriptor, since 9001 bytes need a write-out that the small
    // pipe cannot take whole. The second round first lets another writer take the lock and get
    // stuck the same way, so the initial thread waits for the lock instead.
    for (bool waitForLock : {false, true}) {
        if (waitForLock) {
            spawn(writeLine(*stream, textOf(9000, 'o')), &other);
            for (int i = 0; i < 1000 && !stream->write.lock.held(); ++i) {
                co_await yieldTurn();
            }
        }
        // Spawned before the write, the noter gets its turn once the initial thread gives way
        // inside writeLine.
        spawn(testing::interruptInitialThread(), &noter);
        try {
            co_await writeLine(*stream, textOf(9000, 'i'));
            seen->push_back("not interrupted");
        } catch (const Interrupt&) {
            // Held is right in the second round: the lock belongs to the other writer, and an
            // interrupted waiter must not free what it never got.
            seen->push_back(stream->write.lock.held() ? "interrupted, lock held"
                                                      : "interrupted, lock free");
        }
    }
    // The reader starts only now. Had it emptied the pipe earlier, the waits above could have
    // ended without the interrupt.
    spawn(testing::readAllFrom(readFd, &all), &reader);
    co_await waitFor(&other.done);
    co_await writeLine(*stream, "after");
    co_await closeStream(*stream);
    co_await waitFor(&reader.done);
    // The other line must be found in one run, which shows that the interrupted writer neither cut
    // it nor put characters into it.
    seen->push_back(all.find(textOf(9000, 'o') + "\n") != std::string::npos ? "other line whole"
                                                                            : "other line cut");
    // The last 6 bytes should be "after" and its line feed, so the stream still works and the
    // close sent everything.
    seen->push_back(all.substr(all.size() - 6));
}

TEST_F(StreamTest, InterruptedStreamOperationGivesItsLockBack) {
    DescriptorPair pipe;
    testing::makePipe(pipe);
    ASSERT_GE(::fcntl(pipe.second, F_SETPIPE_SZ, 4096), 0);
    std::shared_ptr<Stream> stream = wrap(DescriptorPair::release(pipe.second));
    std::vector<std::string> seen;
    runUntilDone(interruptStreamWaits(stream.get(), pipe.first, &seen));
    // The second time the lock stays with the other writer, which then goes on.
    EXPECT_EQ(seen, (std::vector<std::string>{"interrupted, lock free", "interrupted, lock held",
                                              "other line whole", "after\n"}));
}

// The stream is shared by value: the coroutine's frame keeps it alive for as long as the thread
// waits.
Task<void> readOne(std::shared_ptr<Stream> stream) {
    std::string line = co_await readLine(*stream);
}

Task<void> startSilentReaders(int count, std::vector<int>* peers, std::size_t* perReader) {
    // Bytes in use on the heap. The difference taken below covers all that a waiting reader costs,
    // its stream and coroutine frame included.
    std::size_t before = ::mallinfo2().uordblks;
    for (int i = 0; i < count; ++i) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) break;
        // The peer ends are kept open and silent; a closed one would give its reader the end of
        // input and end the wait.
        peers->push_back(fds[1]);
        startThread(readOne(wrap(fds[0])));
    }
    // Lets the readers start and reach their wait before the heap is measured again.
    co_await testing::settle();
    *perReader = (::mallinfo2().uordblks - before) / static_cast<std::size_t>(count);
}

TEST_F(StreamTest, ThreadWaitingForItsLineHoldsNoBuffer) {
    if (testing::kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps its own accounts";
    std::vector<int> peers;
    std::size_t perReader = 0;
    runUntilDone(startSilentReaders(1000, &peers, &perReader));
    // The average is taken over the count asked for, so it means something only if all 1000
    // readers were started; fewer would make it look too small.
    ASSERT_EQ(peers.size(), 1000u);
    // A limit far below one full buffer of 8096 bytes, so a reader that kept such a buffer while
    // waiting would exceed it.
    EXPECT_LT(perReader, 1024u);
}

}  // namespace
}  // namespace console
