// JSON state files in the data directory: atomic replacement on write, a
// missing or blank file read as "no state yet", and identifiers for records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace wendaro {

// Writes value with two-space indentation through "<path>.<ns>.tmp" and a
// rename; ownerOnly creates the file with mode 0600. The old file stays
// intact on every failure.
Status writeJSONAtomic(const std::string& path, const json::Value& value, bool ownerOnly = false);

bool isBlank(std::string_view text);

// The text of a state file; nullopt when it does not exist.
Result<std::optional<std::string>> readStateText(const std::string& path);

struct ReadOutcome {
    bool found = false;
    Status status;
};

// Decodes a state file into target with fromJSON(value, target). A missing
// file: not found, no error. A blank file: found, no error, target untouched.
// A decoding error: found, with the error (target may be partly filled).
template <class T>
ReadOutcome readJSONInto(const std::string& path, T& target) {
    auto text = readStateText(path);
    if (!text) return {false, fail(text.error())};
    if (!*text) return {false, {}};
    if (isBlank(**text)) return {true, {}};
    auto value = json::parse(**text);
    if (!value) return {true, fail(value.error())};
    return {true, fromJSON(*value, target)};
}

// "<prefix>-<unix ms mod 1e9>-<ns mod 10000, four digits>".
std::string newID(const std::string& prefix);

}  // namespace wendaro
