// The I/O error record, its kinds and texts, and the report line on standard error.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace console {

// In the order of the enumeration; each kind is known by its fixed text (kindText).
enum class ErrorKind {
    AlreadyExists,
    NoSuchThing,
    ResourceBusy,
    ResourceExhausted,
    EndOfFile,
    IllegalOperation,
    PermissionDenied,
    UserError,
    UnsatisfiedConstraints,
    SystemError,
    ProtocolError,
    OtherError,
    InvalidArgument,
    InappropriateType,
    HardwareFault,
    UnsupportedOperation,
    TimeExpired,
    ResourceVanished,
    Interrupted,
};

std::string_view kindText(ErrorKind kind) noexcept;

// Total over every int: numbers that no kind claims give OtherError ("failed").
ErrorKind errorKindOf(int errorNumber) noexcept;

// A failed input or output operation. `stream` serves identity only (is it standard output?);
// whenever it is set, `name` is set too.
class IOError : public std::exception {
  public:
    IOError(ErrorKind kind, std::string operation, std::string description = {},
            std::optional<int> errorNumber = std::nullopt);

    const void* stream = nullptr;
    ErrorKind kind;
    std::string operation;
    std::string description;
    std::optional<int> errorNumber;
    std::optional<std::string> name;

    const char* what() const noexcept override;

  private:
    mutable std::string text_;
};

// The error of a failed system call: kind from the number, description strerror's text.
IOError errnoError(std::string_view operation, int errorNumber);

// What a failure inside a stream operation becomes: the stream and its operation name, and the
// stream's name unless the error already carries one.
IOError attachStream(IOError error, std::string_view operation, const void* stream,
                     std::string_view streamName);

std::string errorText(const IOError& error);

// The text a failure is reported with: errorText for an I/O error, the message otherwise.
std::string failureText(const std::exception& failure);
std::string failureText(const std::exception_ptr& failure);

// argv[0] may be null. Called once at start, before any other thread exists.
void setProgramName(const char* invocationName);
const std::string& programName() noexcept;

// One write of "<program>: <text>\n" to descriptor 2, so that report lines never interleave.
// A failure to write standard error is ignored.
void writeReportLine(std::string_view text) noexcept;

}  // namespace console
