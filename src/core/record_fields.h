// A record's JSON fields, listed once next to the record; its writer, its
// lenient reader and its merge into a stored object are made from that list,
// so a field's name is written in one place:
//
//   struct SavedFile { std::string name; std::int64_t size = 0; };
//   constexpr auto recordFields(std::type_identity<SavedFile>) {
//       return json::fields(json::field("name", &SavedFile::name), json::field("size", &SavedFile::size));
//   }
//   json::Value toJSON(const SavedFile& v) { return json::writeRecord(v); }
//   Status fromJSON(const json::Value& j, SavedFile& v) { return json::readRecord(j, v); }
//
// Fields are written in list order. Members may be strings, numbers, bools,
// vectors, optionals, JSON values taken as they are, and other records
// (through their own toJSON/fromJSON, found by argument-dependent lookup).
// A record that extends another lists it with inlined(&R::base): the other
// record's fields at the same level.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/json.h"

namespace wendaro::json {

// What the merge into a stored object does with a field (see mergeRecord).
enum class Merge : std::uint8_t {
    replace,    // the record's value replaces the stored one
    keep,       // the stored value stays; the record never writes it there
    fillEmpty,  // written only when the record has a value and the stored one is absent or empty
};

template <class R, class M>
struct Field {
    std::string_view key;
    M R::*member;
    bool base64 = false;     // a byte string, written as padded Base64
    bool omitEmpty = false;  // left out of the writer's object while empty
    bool skipRead = false;   // written for others; the reader leaves it alone, whatever it holds
    Merge merge = Merge::replace;

    constexpr Field bytes() const { return with([](Field& f) { f.base64 = true; }); }
    constexpr Field omitIfEmpty() const { return with([](Field& f) { f.omitEmpty = true; }); }
    constexpr Field writeOnly() const { return with([](Field& f) { f.skipRead = true; }); }
    constexpr Field merged(Merge m) const { return with([m](Field& f) { f.merge = m; }); }

private:
    template <class F>
    constexpr Field with(F&& change) const {
        Field f = *this;
        change(f);
        return f;
    }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
    return {key, member};
}

template <class... F>
constexpr std::tuple<F...> fields(F... f) {
    return {f...};
}

template <class T>
concept Record = requires { recordFields(std::type_identity<T>{}); };

// A member record whose own fields stand among the record's, in its list
// order, read, written and merged by its own rules.
template <class R, Record M>
struct Inlined {
    M R::*member;
};

template <class R, Record M>
constexpr Inlined<R, M> inlined(M R::*member) {
    return {member};
}

namespace detail {

template <class T>
void writeFields(Value& obj, const T& r);
template <class T>
void readFields(Status& st, const Value& obj, T& r);
template <class T>
void mergeFields(std::map<std::string, Value>& stored, const T& r);

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class M>
Value toValue(const M& m) {
    if constexpr (std::is_same_v<M, std::string> || std::is_arithmetic_v<M> || std::is_same_v<M, Value>) {
        return Value(m);
    } else if constexpr (IsVector<M>::value) {
        Value list = Value::array();
        for (const auto& item : m) list.push_back(toValue(item));
        return list;
    } else if constexpr (IsOptional<M>::value) {
        return m ? toValue(*m) : Value(nullptr);
    } else if constexpr (IsStringMap<M>::value) {
        return sortedObject(m, [](const auto& v) { return toValue(v); });
    } else {
        return toJSON(m);
    }
}

template <class M>
bool isEmpty(const M& m) {
    if constexpr (std::is_arithmetic_v<M>) return m == M{};
    else if constexpr (IsOptional<M>::value) return !m.has_value();
    else if constexpr (requires { m.empty(); }) return m.empty();
    else return false;  // a nested record always counts
}

inline bool storedEmpty(const Value* stored, const Value& wanted) {
    if (!stored || stored->is_null() || stored->type() != wanted.type()) return true;
    if (stored->is_string()) return stored->get_ref<const std::string&>().empty();
    return (stored->is_array() || stored->is_object()) && stored->empty();
}

template <class T>
Status readValue(const Value& obj, std::string_view key, std::optional<T>& out) {
    const Value* v = field(obj, key);
    if (!v) return {};
    if (v->is_null()) {
        out.reset();
        return {};
    }
    T value = out.value_or(T{});
    if (auto st = read(obj, key, value); !st) return st;
    out = std::move(value);
    return {};
}

inline Status readValue(const Value& obj, std::string_view key, Value& out) {
    if (const Value* v = field(obj, key); v && !v->is_null()) out = *v;
    return {};
}

template <class M>
Status readValue(const Value& obj, std::string_view key, M& out) {
    return read(obj, key, out);
}

template <class R, class M>
Value fieldValue(const R& r, const Field<R, M>& f) {
    if constexpr (std::is_same_v<M, std::string>) {
        if (f.base64) return base64Encode(r.*f.member);
    }
    return toValue(r.*f.member);
}

template <class R, class M>
void writeField(Value& obj, const R& r, const Field<R, M>& f) {
    if (f.omitEmpty && isEmpty(r.*f.member)) return;
    obj[std::string(f.key)] = fieldValue(r, f);
}

template <class R, class M>
void readField(Status& st, const Value& obj, R& r, const Field<R, M>& f) {
    if (!st || f.skipRead) return;
    if constexpr (std::is_same_v<M, std::string>) {
        if (f.base64) {
            st = readBytes(obj, f.key, r.*f.member);
            return;
        }
    }
    st = readValue(obj, f.key, r.*f.member);
}

template <class R, class M>
void mergeField(std::map<std::string, Value>& stored, const R& r, const Field<R, M>& f) {
    if (f.merge == Merge::keep) return;
    Value value = fieldValue(r, f);
    const std::string key(f.key);
    if (f.merge == Merge::fillEmpty) {
        if (isEmpty(r.*f.member)) return;
        auto it = stored.find(key);
        if (!storedEmpty(it == stored.end() ? nullptr : &it->second, value)) return;
    }
    stored[key] = std::move(value);
}

template <class R, class M>
void writeField(Value& obj, const R& r, const Inlined<R, M>& f) {
    writeFields(obj, r.*f.member);
}

template <class R, class M>
void readField(Status& st, const Value& obj, R& r, const Inlined<R, M>& f) {
    readFields(st, obj, r.*f.member);
}

template <class R, class M>
void mergeField(std::map<std::string, Value>& stored, const R& r, const Inlined<R, M>& f) {
    mergeFields(stored, r.*f.member);
}

template <class T>
void writeFields(Value& obj, const T& r) {
    std::apply([&](const auto&... f) { (writeField(obj, r, f), ...); }, recordFields(std::type_identity<T>{}));
}

template <class T>
void readFields(Status& st, const Value& obj, T& r) {
    std::apply([&](const auto&... f) { (readField(st, obj, r, f), ...); }, recordFields(std::type_identity<T>{}));
}

template <class T>
void mergeFields(std::map<std::string, Value>& stored, const T& r) {
    std::apply([&](const auto&... f) { (mergeField(stored, r, f), ...); }, recordFields(std::type_identity<T>{}));
}

}  // namespace detail

// The record as an object, its fields in list order.
template <Record T>
Value writeRecord(const T& r) {
    Value obj = Value::object();
    detail::writeFields(obj, r);
    return obj;
}

// Reads the listed fields leniently (absent keys leave their members as they
// are); the first error names its key.
template <Record T>
Status readRecord(const Value& j, T& r) {
    if (!j.is_object() && !j.is_null()) return fail(typeError("", j, "object"));
    if (j.is_null()) return {};
    Status st;
    detail::readFields(st, j, r);
    return st;
}

// Writes the record's fields into a stored key-value object (a state file
// that may hold keys of others), each as its Merge rule says.
template <Record T>
void mergeRecord(std::map<std::string, Value>& stored, const T& r) {
    detail::mergeFields(stored, r);
}

}  // namespace wendaro::json
