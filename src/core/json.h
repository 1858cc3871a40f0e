// The one JSON encoder and the lenient reader used for every reply and state
// file. Records are built as ordered objects in declaration order; maps are
// written with keys in ascending byte order; "<", ">" and "&" are written as
// \u003c, \u003e, \u0026; invalid UTF-8 becomes U+FFFD. Reading ignores
// unknown keys, leaves absent fields untouched, and matches a key that
// differs only in ASCII letter case when no exact key exists.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wendaro::json {

using Value = nlohmann::ordered_json;

// Compact text (no trailing newline) and two-space indented text.
std::string encode(const Value& v);
std::string encodeIndent(const Value& v);
// A reply body: compact text plus one newline.
inline std::string encodeReply(const Value& v) { return encode(v) + "\n"; }

Result<Value> parse(std::string_view text);
// The first JSON value of text; what follows it is ignored, as a decoder
// reading a stream stops there.
Result<Value> parseFirstValue(std::string_view text);

// Texts from this size on are first read by a fast path for flat objects
// whose strings hold no escapes; anything else goes to the general parser,
// so results and messages do not depend on the path.
inline constexpr std::size_t kFlatObjectMinSize = 4096;
namespace detail {
std::optional<Value> parseFlatObject(std::string_view text);
}

// An object with the map's keys in ascending byte order.
template <class T, class F>
Value sortedObject(const std::map<std::string, T>& m, F&& convert) {
    Value obj = Value::object();
    for (const auto& [k, v] : m) obj[k] = convert(v);
    return obj;
}

// Padded standard Base64.
// Sets obj[key] to text unless text is empty (the "omitempty" fields of a record).
inline void setIfNotEmpty(Value& obj, const char* key, const std::string& text) {
    if (!text.empty()) obj[key] = text;
}

std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

// The field named key in obj (exact match first, then ASCII case-insensitive);
// null when obj is not an object or has no such key.
const Value* field(const Value& obj, std::string_view key);

// Typed lenient reads. Absent keys and JSON null leave `out` unchanged; a value
// of the wrong type is an error naming the key.
Status read(const Value& obj, std::string_view key, std::string& out);
Status read(const Value& obj, std::string_view key, bool& out);
Status read(const Value& obj, std::string_view key, std::int64_t& out);
Status read(const Value& obj, std::string_view key, int& out);
Status read(const Value& obj, std::string_view key, std::uint32_t& out);
Status read(const Value& obj, std::string_view key, double& out);
// A list of strings; a null item reads as "".
Status read(const Value& obj, std::string_view key, std::vector<std::string>& out);
// A Base64 byte string; null reads as empty.
Status readBytes(const Value& obj, std::string_view key, std::string& out);

Error typeError(std::string_view key, const Value& v, std::string_view want);

// Lists of records: T must have `Status fromJSON(const Value&, T&)` findable
// by argument-dependent lookup.
template <class T>
Status read(const Value& obj, std::string_view key, std::vector<T>& out) {
    const Value* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fail(typeError(key, *v, "array"));
    std::vector<T> items;
    for (const auto& item : *v) {
        T t{};
        if (auto st = fromJSON(item, t); !st) return st;
        items.push_back(std::move(t));
    }
    out = std::move(items);
    return {};
}

// A nested record: T must have `Status fromJSON(const Value&, T&)` findable
// by argument-dependent lookup.
template <class T>
    requires requires(const Value& v, T& t) {
        { fromJSON(v, t) } -> std::same_as<Status>;
    }
Status read(const Value& obj, std::string_view key, T& out) {
    const Value* v = field(obj, key);
    if (!v || v->is_null()) return {};
    return fromJSON(*v, out);
}

// Reads the fields of one record in turn and keeps the first error:
//   return json::Reader(v)("listen", c.listen)("peer", c.peer).status();
class Reader {
public:
    explicit Reader(const Value& obj) : obj_(obj) {
        if (!obj.is_object() && !obj.is_null()) st_ = fail(typeError("", obj, "object"));
    }
    template <class T>
    Reader& operator()(std::string_view key, T& out) {
        if (st_) st_ = read(obj_, key, out);
        return *this;
    }
    Reader& bytes(std::string_view key, std::string& out) {
        if (st_) st_ = readBytes(obj_, key, out);
        return *this;
    }
    Status status() const { return st_; }

private:
    const Value& obj_;
    Status st_;
};

}  // namespace wendaro::json
