// Reading a request body as one JSON value, written once for every API that
// takes JSON bodies (the peer API, the console, the hub). Each API keeps its
// own rules (the limit, what lies past it, the type it demands) and answers
// each kind of failure in its own words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "core/error.h"
#include "core/json.h"
#include "net/http.h"

namespace wendaro::proto {

enum class OverLimit : std::uint8_t {
    cut,             // at most limit bytes are decoded; the rest is left unread
    refuse,          // a body past the limit is refused (tooLarge) once read that far
    refuseDeclared,  // as refuse, and a declared Content-Length past it before anything is read
};

struct JSONBodyRules {
    std::size_t limit = 0;
    OverLimit overLimit = OverLimit::refuse;
    // Only the first JSON value counts; what follows it is ignored.
    bool firstValueOnly = false;
    // A non-empty body whose type is not application/json is refused
    // (contentType): a form of another site cannot send that type.
    bool requireJSONType = false;
    // An empty body reads as an empty object.
    bool emptyIsObject = false;
};

enum class JSONBodyFault : std::uint8_t {
    contentType,  // not of type application/json
    tooLarge,     // past the limit; the error is net::kBodyTooLarge
    unreadable,   // reading failed; the error is the reader's
    malformed,    // not JSON; the error is the parser's
};

struct JSONBodyError {
    JSONBodyFault fault;
    Error error;
};

std::expected<json::Value, JSONBodyError> ReadRequestJSON(net::Request& req, const JSONBodyRules& rules);

// The body is JSON by its type: it is empty, or its Content-Type is
// application/json (parameters and case aside).
bool HasJSONType(const net::Request& req);

}  // namespace wendaro::proto
