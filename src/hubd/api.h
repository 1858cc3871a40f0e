// How the hub's service layer (accounts, devices, releases) refuses: with an
// Error whose text is shown to the user as it is and whose kind the HTTP
// layer alone turns into a status (HttpStatus in server.h).
#pragma once

#include <string>

#include "core/error.h"

namespace wendaro::hubd {

// A store failure the user cannot act on: logged by the HTTP layer, shown plainly.
inline constexpr const char* kInternalError = "服务器内部错误";
// A request without a valid login token.
inline constexpr const char* kNotSignedIn = "未登录或登录已失效";

// A failure of the hub itself, whatever its cause: nothing the caller can
// change fixes it.
inline Error internalError(std::string text = kInternalError) { return Error(ErrorKind::other, std::move(text)); }

// A failed store operation as the caller sees it: a database that is down,
// read-only or too slow for now stays unavailable (worth trying again
// shortly); anything else is the hub's own failure.
inline Error storeFailure(const Error& cause) {
    if (cause.is(ErrorKind::unavailable)) return Error(ErrorKind::unavailable, "数据库暂时不可用，请稍后再试");
    return internalError();
}

}  // namespace wendaro::hubd
