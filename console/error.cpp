/*
 * Builds, classifies and prints the program's I/O errors. errnoError turns a system error number
 * into an IOError through the number table, attachStream adds the stream it happened on, and
 * errorText joins the fields into the text that what and failureText also give. The program name
 * is the one variable the functions share: setProgramName stores it before other threads start,
 * and writeReportLine puts it in front of each report on descriptor 2.
 */
#include "console/error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#include "console/sys.hpp"

namespace console {

namespace {

// Indexed by the value of ErrorKind, so the order has to match the enumeration in
// console/error.hpp entry for entry; a kind inserted in one place only would shift the texts after
// it.
constexpr std::string_view kKindTexts[] = {
    "already exists",
    "does not exist",
    "resource busy",
    "resource exhausted",
    "end of file",
    "illegal operation",
    "permission denied",
    "user error",
    "unsatisified constraints",  // the system's own spelling
    "system error",
    "protocol error",
    "failed",
    "invalid argument",
    "inappropriate type",
    "hardware fault",
    "unsupported operation",
    "timeout",
    "resource vanished",
    "interrupted",
};

// One row of the table that errorKindOf searches from the top; the rows may stand in any order as
// long as no number appears twice, since the first match wins.
struct KindOfNumber {
    int number;
    ErrorKind kind;
};

// Linux's numbers; every number not listed is OtherError.
constexpr KindOfNumber kKindOfNumber[] = {
    {EEXIST, ErrorKind::AlreadyExists},
    {EISCONN, ErrorKind::AlreadyExists},
    {EALREADY, ErrorKind::AlreadyExists},
    {EINPROGRESS, ErrorKind::AlreadyExists},

    {ENOENT, ErrorKind::NoSuchThing},
    {ESRCH, ErrorKind::NoSuchThing},
    {ENXIO, ErrorKind::NoSuchThing},
    {ECHILD, ErrorKind::NoSuchThing},
    {ENOMSG, ErrorKind::NoSuchThing},
    {ENODATA, ErrorKind::NoSuchThing},
    {ENONET, ErrorKind::NoSuchThing},
    {ENETUNREACH, ErrorKind::NoSuchThing},
    {ECONNREFUSED, ErrorKind::NoSuchThing},
    {EHOSTDOWN, ErrorKind::NoSuchThing},
    {EHOSTUNREACH, ErrorKind::NoSuchThing},

    {EBUSY, ErrorKind::ResourceBusy},
    {ETXTBSY, ErrorKind::ResourceBusy},
    {EDEADLK, ErrorKind::ResourceBusy},
    {EADDRINUSE, ErrorKind::ResourceBusy},

    {E2BIG, ErrorKind::ResourceExhausted},
    {EAGAIN, ErrorKind::ResourceExhausted},
    {ENOMEM, ErrorKind::ResourceExhausted},
    {ENFILE, ErrorKind::ResourceExhausted},
    {EMFILE, ErrorKind::ResourceExhausted},
    {ENOSPC, ErrorKind::ResourceExhausted},
    {EMLINK, ErrorKind::ResourceExhausted},
    {ENOLCK, ErrorKind::ResourceExhausted},
    {ENOSR, ErrorKind::ResourceExhausted},
    {EUSERS, ErrorKind::ResourceExhausted},
    {EMSGSIZE, ErrorKind::ResourceExhausted},
    {ENOBUFS, ErrorKind::ResourceExhausted},
    {ETOOMANYREFS, ErrorKind::ResourceExhausted},

    {ENOTTY, ErrorKind::IllegalOperation},
    {EREMOTE, ErrorKind::IllegalOperation},
    {ESHUTDOWN, ErrorKind::IllegalOperation},

    {EPERM, ErrorKind::PermissionDenied},
    {EACCES, ErrorKind::PermissionDenied},
    {EFBIG, ErrorKind::PermissionDenied},
    {EROFS, ErrorKind::PermissionDenied},
    {EDQUOT, ErrorKind::PermissionDenied},

    {ENOTEMPTY, ErrorKind::UnsatisfiedConstraints},
    {ESRMNT, ErrorKind::UnsatisfiedConstraints},

    {EPROTO, ErrorKind::ProtocolError},
    {EPROTOTYPE, ErrorKind::ProtocolError},
    {EPROTONOSUPPORT, ErrorKind::ProtocolError},

    {ENOEXEC, ErrorKind::InvalidArgument},
    {EBADF, ErrorKind::InvalidArgument},
    {ENOTBLK, ErrorKind::InvalidArgument},
    {EINVAL, ErrorKind::InvalidArgument},
    {EDOM, ErrorKind::InvalidArgument},
    {ENAMETOOLONG, ErrorKind::InvalidArgument},
    {ELOOP, ErrorKind::InvalidArgument},
    {ENOSTR, ErrorKind::InvalidArgument},
    {EILSEQ, ErrorKind::InvalidArgument},
    {ENOTSOCK, ErrorKind::InvalidArgument},
    {EDESTADDRREQ, ErrorKind::InvalidArgument},
    {ENOTCONN, ErrorKind::InvalidArgument},

    {ENOTDIR, ErrorKind::InappropriateType},
    {EISDIR, ErrorKind::InappropriateType},
    {EBADMSG, ErrorKind::InappropriateType},

    {EIO, ErrorKind::HardwareFault},

    {EXDEV, ErrorKind::UnsupportedOperation},
    {ENODEV, ErrorKind::UnsupportedOperation},
    {ESPIPE, ErrorKind::UnsupportedOperation},
    {ERANGE, ErrorKind::UnsupportedOperation},
    {ENOSYS, ErrorKind::UnsupportedOperation},
    {EMULTIHOP, ErrorKind::UnsupportedOperation},
    {ENOPROTOOPT, ErrorKind::UnsupportedOperation},
    {ESOCKTNOSUPPORT, ErrorKind::UnsupportedOperation},
    {EOPNOTSUPP, ErrorKind::UnsupportedOperation},
    {EPFNOSUPPORT, ErrorKind::UnsupportedOperation},
    {EAFNOSUPPORT, ErrorKind::UnsupportedOperation},
    {EADDRNOTAVAIL, ErrorKind::UnsupportedOperation},

    {ETIME, ErrorKind::TimeExpired},
    {ETIMEDOUT, ErrorKind::TimeExpired},

    {EPIPE, ErrorKind::ResourceVanished},
    {EIDRM, ErrorKind::ResourceVanished},
    {ENOLINK, ErrorKind::ResourceVanished},
    {ECOMM, ErrorKind::ResourceVanished},
    {EREMCHG, ErrorKind::ResourceVanished},
    {ENETDOWN, ErrorKind::ResourceVanished},
    {ENETRESET, ErrorKind::ResourceVanished},
    {ECONNRESET, ErrorKind::ResourceVanished},
    {ESTALE, ErrorKind::ResourceVanished},

    {EINTR, ErrorKind::Interrupted},
};

// The string is made on the first call. Once setProgramName has run, the out-of-memory report in
// console/memory.cpp can read the name without allocating.
std::string& programNameStorage() {
    static std::string* name = new std::string;  // never destroyed: reports may come at exit
    return *name;
}

}  // namespace

std::string_view kindText(ErrorKind kind) noexcept {
    return kKindTexts[static_cast<int>(kind)];
}

ErrorKind errorKindOf(int errorNumber) noexcept {
    for (const auto& entry : kKindOfNumber) {
        if (entry.number == errorNumber) return entry.kind;
    }
    return ErrorKind::OtherError;
}

IOError::IOError(ErrorKind kind, std::string operation, std::string description,
                 std::optional<int> errorNumber)
    : kind(kind),
      operation(std::move(operation)),
      description(std::move(description)),
      errorNumber(errorNumber) {}

// Rebuilds the text on each call, so fields changed after construction, as attachStream does, show
// up. The pointer refers to text_ and holds until the next call or the end of this object.
const char* IOError::what() const noexcept {
    try {
        text_ = errorText(*this);
        return text_.c_str();
    } catch (...) {
        // A literal needs no memory, so the function keeps its noexcept promise even when building
        // the text throws.
        return "I/O error";
    }
}

IOError errnoError(std::string_view operation, int errorNumber) {
    // strerror may reuse its buffer, so its text is copied into the error at once. ENOENT with
    // operation "open" gives kind NoSuchThing and reads "open: does not exist (No such file or
    // directory)".
    return IOError(errorKindOf(errorNumber), std::string(operation), std::strerror(errorNumber),
                   errorNumber);
}

IOError attachStream(IOError error, std::string_view operation, const void* stream,
                     std::string_view streamName) {
    error.stream = stream;
    // Replaces the lower-level operation, such as "iconv" from the converter, while kind,
    // description and errorNumber stay as they were.
    error.operation = operation;
    if (!error.name) error.name = std::string(streamName);
    return error;
}

// Leaves out an absent name and an empty operation or description, each with its punctuation. Name
// "out", operation "write" and EPIPE give "out: write: resource vanished (Broken pipe)".
std::string errorText(const IOError& error) {
    std::string text;
    if (error.name) {
        text += *error.name;
        text += ": ";
    }
    if (!error.operation.empty()) {
        text += error.operation;
        text += ": ";
    }
    text += kindText(error.kind);
    if (!error.description.empty()) {
        text += " (";
        text += error.description;
        text += ')';
    }
    return text;
}

std::string failureText(const std::exception& failure) {
    if (const auto* io = dynamic_cast<const IOError*>(&failure)) return errorText(*io);
    return failure.what();
}

std::string failureText(const std::exception_ptr& failure) {
    try {
        // Rethrowing is the way to reach the object behind the pointer; failure must not be null
        // here.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return failureText(e);
    } catch (...) {
        return "unknown failure";
    }
}

void setProgramName(const char* invocationName) {
    std::string& name = programNameStorage();
    if (invocationName == nullptr) {
        // Without a name, report lines begin with ": ".
        name.clear();
        return;
    }
    std::string_view whole(invocationName);
    auto slash = whole.rfind('/');
    // Keeps what follows the last slash, copied into the stored string: "/usr/bin/prog" gives
    // "prog", and a name without a slash stays whole.
    name = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
}

const std::string& programName() noexcept {
    return programNameStorage();
}

void writeReportLine(std::string_view text) noexcept {
    try {
        std::string line;
        // The 3 covers ": " and the line feed: "prog" and "failed" need 4 + 6 + 3 = 13 bytes, so
        // the appends below do not regrow the string.
        line.reserve(programName().size() + text.size() + 3);
        line += programName();
        line += ": ";
        line += text;
        line += '\n';
        sys::writeAllBlocking(2, line.data(), line.size());
    } catch (...) {
        // Out of memory for the line itself: the report is lost, as a failed write would be.
    }
}

}  // namespace console
