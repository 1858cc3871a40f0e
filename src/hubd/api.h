// How the hub's service layer (accounts, devices, releases) refuses: with an
// Error whose text is shown to the user as it is and whose kind the HTTP
// layer alone turns into a status (HttpStatus in server.h).
#pragma once

#include <string>

#include "core/error.h"

namespace wendaro::hubd {

// A store failure the user cannot act on: logged by the HTTP layer, shown plainly.
inline constexpr const char* kInternalError = "服务器内部错误";

// A failure of the hub itself, whatever its cause: nothing the caller can
// change fixes it.
inline Error internalError(std::string text = kInternalError) { return Error(ErrorKind::other, std::move(text)); }

}  // namespace wendaro::hubd
