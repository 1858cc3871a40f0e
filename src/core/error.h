// Error values and results. Operations return Result<T> (or Status when there
// is no value); nothing throws across module boundaries. An Error carries its
// message text exactly; wrapping adds a fixed prefix: "read part: " + cause.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace wendaro {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }

    // A new error whose text is prefix + ": " + this error's text.
    Error wrap(std::string_view prefix) const {
        std::string m(prefix);
        m += ": ";
        m += message_;
        return Error(std::move(m));
    }

    bool operator==(const Error&) const = default;

private:
    std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning a failure: `return fail("invalid filename");`
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The text of an operating-system error number, as strerror gives it.
Error errnoError(int err);
Error errnoError(std::string_view prefix, int err);
// The text of a std::error_code (from std::filesystem and friends).
Error fromErrorCode(const std::error_code& ec);

}  // namespace wendaro
