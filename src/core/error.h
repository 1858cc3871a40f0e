// Error values and results. Operations return Result<T> (or Status when there
// is no value); nothing throws across module boundaries. An Error carries its
// message text exactly and a kind that callers branch on; wrapping adds a
// fixed prefix ("read part: " + cause) and keeps the kind. Never compare
// message texts to decide what happened: ask the kind.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace wendaro {

enum class ErrorKind {
    other,         // none of the kinds below
    notFound,      // a file, folder, device or record that does not exist
    permission,    // refused by the operating system or the other side
    exists,        // already there and not to be replaced
    cancelled,     // the caller's context was cancelled
    deadline,      // the caller's deadline passed
    invalidInput,  // malformed or out-of-range input from a caller or peer
    io,            // reading or writing a file, pipe or socket failed
    peer,          // another device refused or answered badly
    unauthorized,  // no credentials, or wrong or expired ones
    limited,       // refused for now by a limit on attempts; to be tried later
    unavailable,   // a service this depends on cannot answer for now (a database down or read-only)
};

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    ErrorKind kind() const { return kind_; }
    bool is(ErrorKind kind) const { return kind_ == kind; }

    // A new error whose text is prefix + ": " + this error's text, of the
    // same kind.
    Error wrap(std::string_view prefix) const {
        std::string m(prefix);
        m += ": ";
        m += message_;
        return Error(kind_, std::move(m));
    }

    bool operator==(const Error&) const = default;

private:
    ErrorKind kind_ = ErrorKind::other;
    std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("invalid filename");`
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
    return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The kind an errno value or a Win32 error code stands for.
ErrorKind kindOfErrno(int err);
ErrorKind kindOfWin32(std::uint32_t code);
// The kind a code of std::system_category stands for: an errno value on
// POSIX, a Win32 code on Windows. Defined in core/posix/system_error.cpp
// and core/win32/system_error.cpp.
ErrorKind kindOfSystemError(int code);

// The text of an operating-system error number, as strerror gives it.
Error errnoError(int err);
Error errnoError(std::string_view prefix, int err);
// The text of a std::error_code (from std::filesystem, Asio and friends).
Error fromErrorCode(const std::error_code& ec);

}  // namespace wendaro
