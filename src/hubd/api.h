// A refusal as the hub answers it: an HTTP status and a short text for the
// user, sent as {"ok":false,"error":text}. Kept apart from Error so that the
// status is decided where the refusal is, never guessed from a text.
#pragma once

#include <expected>
#include <string>

namespace wendaro::hubd {

struct ApiError {
    int status = 500;
    std::string message;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

inline std::unexpected<ApiError> refuse(int status, std::string message) {
    return std::unexpected<ApiError>(ApiError{status, std::move(message)});
}

// A store failure the user cannot act on: logged by the caller, shown plainly.
inline constexpr const char* kInternalError = "服务器内部错误";

}  // namespace wendaro::hubd
