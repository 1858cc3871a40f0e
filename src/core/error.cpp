#include "core/error.h"

#include <cerrno>

namespace wendaro {

ErrorKind kindOfErrno(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case ESRCH:
        case ENXIO:
            return ErrorKind::notFound;
        case EACCES:
        case EPERM:
        case EROFS:
            return ErrorKind::permission;
        case EEXIST:
        case ENOTEMPTY:
            return ErrorKind::exists;
        case ECANCELED:
            return ErrorKind::cancelled;
        case ETIMEDOUT:
            return ErrorKind::deadline;
        case EINVAL:
        case ENAMETOOLONG:
        case EISDIR:
        case ELOOP:
            return ErrorKind::invalidInput;
        default:
            return ErrorKind::io;
    }
}

// Win32 codes by number, so that this file needs no <windows.h>.
ErrorKind kindOfWin32(std::uint32_t code) {
    switch (code) {
        case 2:    // ERROR_FILE_NOT_FOUND
        case 3:    // ERROR_PATH_NOT_FOUND
        case 15:   // ERROR_INVALID_DRIVE
        case 53:   // ERROR_BAD_NETPATH
        case 161:  // ERROR_BAD_PATHNAME
            return ErrorKind::notFound;
        case 5:     // ERROR_ACCESS_DENIED
        case 32:    // ERROR_SHARING_VIOLATION
        case 33:    // ERROR_LOCK_VIOLATION
        case 1314:  // ERROR_PRIVILEGE_NOT_HELD
            return ErrorKind::permission;
        case 80:   // ERROR_FILE_EXISTS
        case 183:  // ERROR_ALREADY_EXISTS
        case 145:  // ERROR_DIR_NOT_EMPTY
            return ErrorKind::exists;
        case 995:   // ERROR_OPERATION_ABORTED
        case 1223:  // ERROR_CANCELLED
            return ErrorKind::cancelled;
        case 258:   // WAIT_TIMEOUT
        case 1460:  // ERROR_TIMEOUT
            return ErrorKind::deadline;
        case 87:   // ERROR_INVALID_PARAMETER
        case 123:  // ERROR_INVALID_NAME
        case 206:  // ERROR_FILENAME_EXCED_RANGE
            return ErrorKind::invalidInput;
        default:
            return ErrorKind::io;
    }
}

Error errnoError(int err) { return Error(kindOfErrno(err), std::generic_category().message(err)); }

Error errnoError(std::string_view prefix, int err) { return errnoError(err).wrap(prefix); }

Error fromErrorCode(const std::error_code& ec) {
    ErrorKind kind = ErrorKind::io;
    if (ec.category() == std::system_category()) {
        kind = kindOfSystemError(ec.value());
    } else {
        auto cond = ec.default_error_condition();
        if (cond.category() == std::generic_category()) kind = kindOfErrno(cond.value());
    }
    return Error(kind, ec.message());
}

}  // namespace wendaro
