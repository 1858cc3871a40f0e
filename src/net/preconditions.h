// Conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range) against an entity tag and a modification time.
#pragma once

#include <string>
#include <string_view>

#include "core/timefmt.h"
#include "net/http.h"

namespace wendaro::net {

struct Preconditions {
    enum class Outcome {
        proceed,      // serve the content (or the ranges below)
        notModified,  // answer 304
        failed,       // answer 412
    };
    Outcome outcome = Outcome::proceed;
    // With proceed: the Range header still to honour, "" for the whole
    // content (none was sent, or If-Range did not match on a GET or HEAD).
    std::string range;
};

// Evaluates the request's preconditions in the order RFC 9110 13.2.2 gives.
// etag is the tag the response carries ("" for none); a modTime at the Unix
// epoch means unknown, and the date conditions are then ignored. Dates are
// compared in whole seconds.
Preconditions evaluatePreconditions(const Request& r, std::string_view etag, SystemTime modTime);

}  // namespace wendaro::net
