#include "proto/json_body.h"

#include "core/strings.h"

namespace wendaro::proto {

bool HasJSONType(const net::Request& req) {
    if (req.contentLength == 0) return true;  // nothing to judge
    std::string type = toLowerASCII(trimSpace(req.headers.get("Content-Type")));
    return trimSpace(type.substr(0, type.find(';'))) == "application/json";
}

std::expected<json::Value, JSONBodyError> ReadRequestJSON(net::Request& req, const JSONBodyRules& rules) {
    auto refuse = [](JSONBodyFault fault, Error error) {
        return std::unexpected(JSONBodyError{fault, std::move(error)});
    };
    auto tooLarge = [&] { return refuse(JSONBodyFault::tooLarge, Error(std::string(net::kBodyTooLarge))); };
    if (rules.requireJSONType && !HasJSONType(req))
        return refuse(JSONBodyFault::contentType, Error(ErrorKind::invalidInput, "not of type application/json"));
    if (rules.overLimit == OverLimit::refuseDeclared && req.contentLength >= 0 &&
        static_cast<std::uint64_t>(req.contentLength) > rules.limit)
        return tooLarge();
    const bool cut = rules.overLimit == OverLimit::cut;
    // Refusing reads one byte past the limit, so that a body of exactly
    // limit bytes passes.
    auto body = req.body->readUpTo(cut ? rules.limit : rules.limit + 1);
    if (!body) return refuse(JSONBodyFault::unreadable, body.error());
    if (!cut && body->size() > rules.limit) return tooLarge();
    if (rules.emptyIsObject && body->empty()) return json::Value::object();
    auto value = rules.firstValueOnly ? json::parseFirstValue(*body) : json::parse(*body);
    if (!value) return refuse(JSONBodyFault::malformed, value.error());
    return std::move(*value);
}

}  // namespace wendaro::proto
