/*
 * Follows an error from its number to the line a user sees: errorKindOf sorts an errno value into
 * a kind, errnoError wraps both in an IOError, attachStream adds the stream it arose on, errorText
 * composes the message, and writeReportLine sends a text to standard error behind the program
 * name. Expected texts are compared whole, so a changed separator fails a test. The program name
 * is shared state that outlives a test, so a test that depends on it sets it first. The report
 * line tests redirect or close descriptor 2 and must put it back.
 */
#include "console/error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace console {
namespace {

// The text is a view and owns nothing; the string literals in the table last as long as the
// program, so no row can dangle.
struct KindCase {
    int number;
    std::string_view text;
};

TEST(ErrorKindOf, MapsEveryListedNumberAndFallsBackToFailed) {
    // Some names share a number on Linux, such as EAGAIN with EWOULDBLOCK and ENOTSUP with
    // EOPNOTSUPP, so their rows must agree on the text. The bare numbers probe gaps and edges:
    // 122, the number of EDQUOT on common Linux platforms, still has a kind, while 123 has none.
    // The smallest int is written as a subtraction because 2147483648 does not fit an int.
    const std::vector<KindCase> cases = {
        {EEXIST, "already exists"},
        {EISCONN, "already exists"},
        {EALREADY, "already exists"},
        {EINPROGRESS, "already exists"},
        {ENOENT, "does not exist"},
        {ESRCH, "does not exist"},
        {ENXIO, "does not exist"},
        {ECHILD, "does not exist"},
        {ENOMSG, "does not exist"},
        {ENODATA, "does not exist"},
        {ENONET, "does not exist"},
        {ENETUNREACH, "does not exist"},
        {ECONNREFUSED, "does not exist"},
        {EHOSTDOWN, "does not exist"},
        {EHOSTUNREACH, "does not exist"},
        {EBUSY, "resource busy"},
        {ETXTBSY, "resource busy"},
        {EDEADLK, "resource busy"},
        {EDEADLOCK, "resource busy"},
        {EADDRINUSE, "resource busy"},
        {E2BIG, "resource exhausted"},
        {EAGAIN, "resource exhausted"},
        {EWOULDBLOCK, "resource exhausted"},
        {ENOMEM, "resource exhausted"},
        {ENFILE, "resource exhausted"},
        {EMFILE, "resource exhausted"},
        {ENOSPC, "resource exhausted"},
        {EMLINK, "resource exhausted"},
        {ENOLCK, "resource exhausted"},
        {ENOSR, "resource exhausted"},
        {EUSERS, "resource exhausted"},
        {EMSGSIZE, "resource exhausted"},
        {ENOBUFS, "resource exhausted"},
        {ETOOMANYREFS, "resource exhausted"},
        {ENOTTY, "illegal operation"},
        {EREMOTE, "illegal operation"},
        {ESHUTDOWN, "illegal operation"},
        {EPERM, "permission denied"},
        {EACCES, "permission denied"},
        {EFBIG, "permission denied"},
        {EROFS, "permission denied"},
        {EDQUOT, "permission denied"},
        {ENOTEMPTY, "unsatisified constraints"},
        {ESRMNT, "unsatisified constraints"},
        {EPROTO, "protocol error"},
        {EPROTOTYPE, "protocol error"},
        {EPROTONOSUPPORT, "protocol error"},
        {ENOEXEC, "invalid argument"},
        {EBADF, "invalid argument"},
        {ENOTBLK, "invalid argument"},
        {EINVAL, "invalid argument"},
        {EDOM, "invalid argument"},
        {ENAMETOOLONG, "invalid argument"},
        {ELOOP, "invalid argument"},
        {ENOSTR, "invalid argument"},
        {EILSEQ, "invalid argument"},
        {ENOTSOCK, "invalid argument"},
        {EDESTADDRREQ, "invalid argument"},
        {ENOTCONN, "invalid argument"},
        {ENOTDIR, "inappropriate type"},
        {EISDIR, "inappropriate type"},
        {EBADMSG, "inappropriate type"},
        {EIO, "hardware fault"},
        {EXDEV, "unsupported operation"},
        {ENODEV, "unsupported operation"},
        {ESPIPE, "unsupported operation"},
        {ERANGE, "unsupported operation"},
        {ENOSYS, "unsupported operation"},
        {EMULTIHOP, "unsupported operation"},
        {ENOPROTOOPT, "unsupported operation"},
        {ESOCKTNOSUPPORT, "unsupported operation"},
        {EOPNOTSUPP, "unsupported operation"},
        {ENOTSUP, "unsupported operation"},
        {EPFNOSUPPORT, "unsupported operation"},
        {EAFNOSUPPORT, "unsupported operation"},
        {EADDRNOTAVAIL, "unsupported operation"},
        {ETIME, "timeout"},
        {ETIMEDOUT, "timeout"},
        {EPIPE, "resource vanished"},
        {EIDRM, "resource vanished"},
        {ENOLINK, "resource vanished"},
        {ECOMM, "resource vanished"},
        {EREMCHG, "resource vanished"},
        {ENETDOWN, "resource vanished"},
        {ENETRESET, "resource vanished"},
        {ECONNRESET, "resource vanished"},
        {ESTALE, "resource vanished"},
        {EINTR, "interrupted"},
        {0, "failed"},
        {-1, "failed"},
        {41, "failed"},
        {58, "failed"},
        {122, "permission denied"},
        {123, "failed"},
        {133, "failed"},
        {1000, "failed"},
        {EFAULT, "failed"},
        {EOVERFLOW, "failed"},
        {ECONNABORTED, "failed"},
        {ECANCELED, "failed"},
        {-2147483647 - 1, "failed"},
        {2147483647, "failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kindText(errorKindOf(c.number)), c.text) << "errno " << c.number;
    }
}

// Sweeps ranges that the table only samples: 123 to 4095 here, then -4096 to 0. A kind given to a
// number above 122 needs a new lower bound in this loop as well as a row in the table.
TEST(ErrorKindOf, OnlyNumbersUpTo122HaveAKindOtherThanFailed) {
    for (int n = 123; n < 4096; ++n)
        EXPECT_EQ(errorKindOf(n), ErrorKind::OtherError) << n;
    for (int n = -4096; n <= 0; ++n)
        EXPECT_EQ(errorKindOf(n), ErrorKind::OtherError) << n;
}

// Takes the error by value so that a table row can name a temporary in one expression. An empty
// name still counts as a name, which differs from having none.
IOError named(IOError error, std::string name) {
    error.name = std::move(name);
    return error;
}

// Expected texts take the description from the C library, so they do not depend on its wording.
// The result is copied into a string because a later strerror call may overwrite the buffer.
std::string sys(int number) {
    return std::strerror(number);
}

TEST(ErrorText, ComposesNameOperationKindAndDescription) {
    struct Case {
        IOError error;
        std::string text;
    };
    // The full form is name, operation, kind and then the description in parentheses. An empty
    // operation or description drops out with its punctuation, so an error with neither is just
    // "failed", but a name that is set and empty keeps its colon and gives ": failed". Parentheses
    // and colons inside a description are not escaped.
    const std::vector<Case> cases = {
        {named(IOError(ErrorKind::EndOfFile, "hGetLine"), "<socket: 7>"),
         "<socket: 7>: hGetLine: end of file"},
        {errnoError("bind", EADDRINUSE), "bind: resource busy (" + sys(EADDRINUSE) + ")"},
        {named(errnoError("hGetLine", ECONNRESET), "<socket: 7>"),
         "<socket: 7>: hGetLine: resource vanished (" + sys(ECONNRESET) + ")"},
        {named(errnoError("hClose", EPIPE), "<socket: 7>"),
         "<socket: 7>: hClose: resource vanished (" + sys(EPIPE) + ")"},
        {named(errnoError("commitBuffer", EILSEQ), "<stdout>"),
         "<stdout>: commitBuffer: invalid argument (" + sys(EILSEQ) + ")"},
        {IOError(ErrorKind::NoSuchThing, "getProtocolByName", "no such protocol name: tcp"),
         "getProtocolByName: does not exist (no such protocol name: tcp)"},
        {IOError(ErrorKind::UserError, "", "T"), "user error (T)"},
        {IOError(ErrorKind::OtherError, ""), "failed"},
        {named(IOError(ErrorKind::OtherError, ""), ""), ": failed"},
        {IOError(ErrorKind::HardwareFault, "op", "a (b): c"), "op: hardware fault (a (b): c)"},
        {errnoError("accept", 0), "accept: failed (" + sys(0) + ")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorText(c.error), c.text);
        // Rows built by named() get their name after construction, so what() must reflect the
        // present fields and not a text fixed by the constructor.
        EXPECT_STREQ(c.error.what(), c.text.c_str());
        EXPECT_EQ(failureText(c.error), c.text);
    }
}

TEST(ErrnoError, CarriesNumberAndNoStream) {
    IOError e = errnoError("socket", EMFILE);
    EXPECT_EQ(e.errorNumber, EMFILE);
    EXPECT_EQ(e.kind, ErrorKind::ResourceExhausted);
    EXPECT_EQ(e.operation, "socket");
    EXPECT_EQ(e.description, sys(EMFILE));
    EXPECT_FALSE(e.name.has_value());
    EXPECT_EQ(e.stream, nullptr);
}

// The operation is replaced in both cases, "read" becoming "hGetLine", while the number, kind and
// description stay. The stream's name is only a fallback for an error that has none.
TEST(AttachStream, ReplacesOperationAndKeepsAnExistingName) {
    // Serves only as an address to compare with; it need not be a real stream.
    int stream = 0;
    IOError plain =
        attachStream(errnoError("read", ECONNRESET), "hGetLine", &stream, "<socket: 9>");
    EXPECT_EQ(plain.stream, &stream);
    EXPECT_EQ(errorText(plain),
              "<socket: 9>: hGetLine: resource vanished (" + sys(ECONNRESET) + ")");
    EXPECT_EQ(plain.errorNumber, ECONNRESET);

    IOError kept =
        attachStream(named(errnoError("x", EIO), "<other>"), "hFlush", &stream, "<stdout>");
    EXPECT_EQ(errorText(kept), "<other>: hFlush: hardware fault (" + sys(EIO) + ")");
}

// A failure that is no IOError gives its own message unchanged. One held in an exception pointer
// must give the same text as the object itself, and an IOError must keep its composed form there.
TEST(FailureText, UsesTheMessageOfOtherFailures) {
    std::runtime_error other("something odd: (x)");
    EXPECT_EQ(failureText(other), "something odd: (x)");
    EXPECT_EQ(failureText(std::make_exception_ptr(other)), "something odd: (x)");
    EXPECT_EQ(failureText(std::make_exception_ptr(errnoError("listen", EBADF))),
              "listen: invalid argument (" + sys(EBADF) + ")");
}

// The name is what follows the last slash, so "dir/" gives an empty name, as a null pointer does.
// Dots are kept, and bytes that are not valid UTF-8 pass through unchanged.
TEST(ProgramName, IsTheLastPathComponent) {
    struct Case {
        const char* invocation;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"/usr/local/bin/talvoren", "talvoren"},
        {"talvoren", "talvoren"},
        {"./build/talvoren", "talvoren"},
        {"dir/", ""},
        {nullptr, ""},
        {"", ""},
        {"a.b.exe", "a.b.exe"},
        {"/x/\xe9t\xe9", "\xe9t\xe9"},
    };
    for (const auto& c : cases) {
        setProgramName(c.invocation);
        EXPECT_EQ(programName(), c.name) << (c.invocation ? c.invocation : "(null)");
    }
}

// Captures descriptor 2 in a pipe for the life of the fixture.
class StandardErrorCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe(fds_), 0);
        saved_ = dup(2);
        ASSERT_GE(saved_, 0);
        ASSERT_EQ(dup2(fds_[1], 2), 2);
        // Descriptor 2 must be the only write end left here, or the reader would never see the end
        // of input.
        close(fds_[1]);
        // The pipe is emptied while the test writes; without this thread, a text larger than the
        // pipe's capacity would block the writer for good.
        reader_ = std::thread([this] {
            char buffer[4096];
            for (ssize_t n; (n = read(fds_[0], buffer, sizeof buffer)) > 0;)
                all_.append(buffer, n);
        });
    }
    // Drains first, since that step needs saved_ still open and the reader must have stopped
    // before its descriptor is closed.
    void TearDown() override {
        drain();
        close(saved_);
        close(fds_[0]);
    }
    // Puts standard error back and returns what was captured; nothing written later is captured.
    // It may be called twice, as a test and then TearDown do: the second call finds the reader
    // already joined and returns the same text.
    std::string drain() {
        dup2(saved_, 2);  // closes the pipe's last write end, which ends the reader
        if (reader_.joinable()) reader_.join();
        // The reader appends without a lock, so the text may be read only after the join above.
        return all_;
    }
    int fds_[2]{};
    int saved_ = -1;
    std::thread reader_;
    std::string all_;
};

// The text is written as it is: percent signs are not taken as a format, and an inner line feed
// gets no second prefix. With a null name the line still starts with the colon and space.
TEST_F(StandardErrorCapture, ReportLineIsNameTextAndLineFeed) {
    setProgramName("/opt/bin/talvoren");
    writeReportLine("bind: resource busy (" + sys(EADDRINUSE) + ")");
    writeReportLine("two\nlines and %d %s");
    setProgramName(nullptr);
    writeReportLine("nameless");
    EXPECT_EQ(drain(), "talvoren: bind: resource busy (" + sys(EADDRINUSE) +
                           ")\ntalvoren: two\nlines and %d %s\n: nameless\n");
}

// With prefix and line feed this makes 200004 bytes, more than the 65536 a Linux pipe holds by
// default, so the line cannot go out before the reader has taken part of it.
TEST_F(StandardErrorCapture, LongReportLineArrivesWhole) {
    setProgramName("p");
    std::string text(200000, 'x');
    writeReportLine(text);
    EXPECT_EQ(drain(), "p: " + text + "\n");
}

TEST(ReportLine, FailureToWriteStandardErrorIsIgnored) {
    int saved = dup(2);
    // Until the dup2 below, number 2 is free and a newly opened descriptor would take it, so
    // nothing may be opened in between.
    close(2);
    setProgramName("p");
    writeReportLine("lost");  // must neither crash nor throw
    dup2(saved, 2);
    close(saved);
    SUCCEED();
}

}  // namespace
}  // namespace console
