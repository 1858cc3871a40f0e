#include "core/json.h"

#include <array>
#include <optional>
#include <sstream>

#include "core/strings.h"

namespace wendaro::json {

namespace {

// Writes "<", ">" and "&" as escapes. They can only occur inside strings, so
// the dumped text can be rewritten as a whole.
std::string escapeHTML(std::string text) {
    std::size_t extra = 0;
    for (char c : text)
        if (c == '<' || c == '>' || c == '&') extra += 5;
    if (extra == 0) return text;
    std::string out;
    out.reserve(text.size() + extra);
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

std::string dump(const Value& v, int indent) {
    return escapeHTML(v.dump(indent, ' ', false, Value::error_handler_t::replace));
}

const char* typeName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean: return "bool";
        case Value::value_t::string: return "string";
        case Value::value_t::array: return "array";
        case Value::value_t::object: return "object";
        default: return "number";
    }
}

}  // namespace

std::string encode(const Value& v) { return dump(v, -1); }
std::string encodeIndent(const Value& v) { return dump(v, 2); }

namespace detail {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
           c == '.';
}

// A string without escapes starting after its opening quote; pos ends past
// the closing quote. Anything else (escapes, control characters, invalid
// UTF-8, no closing quote) is left to the full parser.
std::optional<std::string_view> plainString(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    bool high = false;
    for (; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            std::string_view s = text.substr(start, pos - start);
            ++pos;
            if (high && !validUTF8(s)) return std::nullopt;
            return s;
        }
        if (c == '\\' || c < 0x20) return std::nullopt;
        high |= c >= 0x80;
    }
    return std::nullopt;
}

}  // namespace

std::optional<Value> parseFlatObject(std::string_view text) {
    std::size_t pos = 0;
    auto skip = [&] {
        while (pos < text.size() && isSpace(text[pos])) ++pos;
    };
    auto take = [&](char c) {
        skip();
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    };
    if (!take('{')) return std::nullopt;
    Value obj = Value::object();
    do {
        if (!take('"')) return std::nullopt;
        auto key = plainString(text, pos);
        if (!key || !take(':')) return std::nullopt;
        skip();
        if (pos >= text.size()) return std::nullopt;
        Value value;
        const char c = text[pos];
        if (c == '"') {
            ++pos;
            auto s = plainString(text, pos);
            if (!s) return std::nullopt;
            value = std::string(*s);
        } else if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
            // Numbers and literals are short; the full parser reads the token.
            // It takes a NUL for the end of its input, so the token holds only
            // what numbers and literals are made of ("1\0" must fail here too).
            const std::size_t start = pos;
            while (pos < text.size() && isTokenChar(text[pos])) ++pos;
            value = Value::parse(text.substr(start, pos - start), nullptr, false);
            if (value.is_discarded()) return std::nullopt;
        } else {
            return std::nullopt;  // nested values
        }
        // Duplicate keys keep the full parser's rule.
        if (obj.contains(*key)) return std::nullopt;
        obj.emplace(std::string(*key), std::move(value));
    } while (take(','));
    if (!take('}')) return std::nullopt;
    skip();
    if (pos != text.size()) return std::nullopt;
    return obj;
}

}  // namespace detail

Result<Value> parse(std::string_view text) {
    // Large bodies are nearly always one flat object holding a long Base64
    // string, which the general lexer reads a character at a time.
    if (text.size() >= kFlatObjectMinSize) {
        if (auto flat = detail::parseFlatObject(text)) return std::move(*flat);
    }
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
}

Result<Value> parseFirstValue(std::string_view text) {
    std::istringstream in{std::string(text)};
    try {
        Value value;
        in >> value;
        return value;
    } catch (const std::exception& e) {
        return fail(ErrorKind::invalidInput, std::string("invalid JSON: ") + e.what());
    }
}

std::string base64Encode(std::string_view bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t size = (bytes.size() + 2) / 3 * 4;
    std::string out;
    out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
        const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t i = 0;
        for (; i + 3 <= bytes.size(); i += 3, dst += 4) {
            const std::uint32_t n = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
            dst[0] = table[n >> 18];
            dst[1] = table[(n >> 12) & 63];
            dst[2] = table[(n >> 6) & 63];
            dst[3] = table[n & 63];
        }
        if (const std::size_t rest = bytes.size() - i; rest > 0) {
            std::uint32_t n = src[i] << 16;
            if (rest == 2) n |= src[i + 1] << 8;
            dst[0] = table[n >> 18];
            dst[1] = table[(n >> 12) & 63];
            dst[2] = rest == 2 ? table[(n >> 6) & 63] : '=';
            dst[3] = '=';
        }
        return size;
    });
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    static const auto table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    // Line breaks are ignored, as standard decoders do; positions in messages
    // count the text without them.
    std::string clean;
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        clean.reserve(text.size());
        for (char c : text)
            if (c != '\r' && c != '\n') clean += c;
        text = clean;
    }
    if (text.size() % 4 != 0) return fail("illegal base64 data: bad length");
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
    const std::size_t size = text.size() / 4 * 3 - pad;
    std::string out;
    std::size_t bad = std::string_view::npos;
    out.resize_and_overwrite(size, [&](char* dst, std::size_t) {
        const auto* src = reinterpret_cast<const unsigned char*>(text.data());
        for (std::size_t i = 0; i < text.size(); i += 4) {
            const bool last = i + 4 == text.size();
            const std::size_t digits = last ? 4 - pad : 4;
            std::uint32_t n = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                const int v = k < digits ? table[src[i + k]] : 0;
                if (v < 0) {
                    bad = i + k;
                    return std::size_t{0};
                }
                n = n << 6 | static_cast<std::uint32_t>(v);
            }
            *dst++ = static_cast<char>(n >> 16);
            if (digits > 2) *dst++ = static_cast<char>(n >> 8);
            if (digits > 3) *dst++ = static_cast<char>(n);
        }
        return size;
    });
    if (bad != std::string_view::npos) return fail("illegal base64 data at input byte " + std::to_string(bad));
    return out;
}

const Value* field(const Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const Value* folded = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        // The last duplicate wins, as when decoding field by field.
        if (it.key() == key) return &it.value();
        if (!folded && equalFoldASCII(it.key(), key)) folded = &it.value();
    }
    return folded;
}

Error typeError(std::string_view key, const Value& v, std::string_view want) {
    return Error("json: cannot unmarshal " + std::string(typeName(v)) + " into field \"" + std::string(key) +
                 "\" of type " + std::string(want));
}

Status read(const Value& obj, std::string_view key, std::string& out) {
    const Value* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return fail(typeError(key, *v, "string"));
    out = v->get<std::string>();
    return {};
}

Status read(const Value& obj, std::string_view key, std::vector<std::string>& out) {
    const Value* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_array()) return fail(typeError(key, *v, "[]string"));
    std::vector<std::string> items;
    for (const auto& item : *v) {
        if (!item.is_null() && !item.is_string()) return fail(typeError(key, item, "string"));
        items.push_back(item.is_null() ? std::string() : item.get<std::string>());
    }
    out = std::move(items);
    return {};
}

Status read(const Value& obj, std::string_view key, bool& out) {
    const Value* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return fail(typeError(key, *v, "bool"));
    out = v->get<bool>();
    return {};
}

Status read(const Value& obj, std::string_view key, std::int64_t& out) {
    const Value* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return fail(typeError(key, *v, "int64"));
        out = v->get<std::int64_t>();
        return {};
    }
    return fail(typeError(key, *v, "int64"));
}

Status read(const Value& obj, std::string_view key, int& out) {
    std::int64_t wide = out;
    if (auto st = read(obj, key, wide); !st) return st;
    if (wide < INT32_MIN || wide > INT32_MAX) return fail(typeError(key, *field(obj, key), "int"));
    out = static_cast<int>(wide);
    return {};
}

Status read(const Value& obj, std::string_view key, std::uint32_t& out) {
    std::int64_t wide = out;
    if (auto st = read(obj, key, wide); !st) return st;
    if (wide < 0 || wide > UINT32_MAX) return fail(typeError(key, *field(obj, key), "uint32"));
    out = static_cast<std::uint32_t>(wide);
    return {};
}

Status read(const Value& obj, std::string_view key, double& out) {
    const Value* v = field(obj, key);
    if (!v || v->is_null()) return {};
    if (!v->is_number()) return fail(typeError(key, *v, "float64"));
    out = v->get<double>();
    return {};
}

Status readBytes(const Value& obj, std::string_view key, std::string& out) {
    const Value* v = field(obj, key);
    if (!v) return {};
    if (v->is_null()) {
        out.clear();
        return {};
    }
    if (!v->is_string()) return fail(typeError(key, *v, "[]byte"));
    auto decoded = base64Decode(v->get_ref<const std::string&>());
    if (!decoded) return fail(decoded.error());
    out = std::move(*decoded);
    return {};
}

}  // namespace wendaro::json
