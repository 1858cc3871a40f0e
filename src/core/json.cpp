#include "core/json.h"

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

Result<Value> parse(std::string_view text) {
    try {
        return Value::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
}

std::string base64Encode(std::string_view bytes) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t n = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += table[(n >> 6) & 63];
        out += table[n & 63];
    }
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = byte(i) << 16;
        if (rest == 2) n |= byte(i + 1) << 8;
        out += table[n >> 18];
        out += table[(n >> 12) & 63];
        out += rest == 2 ? table[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Line breaks are ignored, as standard decoders do.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text)
        if (c != '\r' && c != '\n') clean += c;
    if (clean.size() % 4 != 0) return fail("illegal base64 data: bad length");
    std::string out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = clean[i + k];
            if (c == '=' && i + 4 == clean.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = value(c)) < 0) {
                return fail("illegal base64 data at input byte " + std::to_string(i + k));
            }
        }
        std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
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
