#include "core/error.h"

namespace wendaro {

ErrorKind kindOfSystemError(int code) { return kindOfErrno(code); }

}  // namespace wendaro
