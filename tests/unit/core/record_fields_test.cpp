#include <gtest/gtest.h>

#include "core/record_fields.h"

namespace wendaro::json {
namespace {

struct Part {
    std::string label;
    std::int64_t count = 0;
    bool operator==(const Part&) const = default;
};

constexpr auto recordFields(std::type_identity<Part>) {
    return fields(field("label", &Part::label), field("count", &Part::count));
}
Value toJSON(const Part& p) { return writeRecord(p); }
Status fromJSON(const Value& j, Part& p) { return readRecord(j, p); }

struct Sample {
    std::string name;
    std::string blob;
    std::string note;
    bool on = false;
    std::optional<std::int64_t> limit;
    std::vector<Part> parts;
    Part main;
    std::string owned;
    std::string secret;
};

constexpr auto recordFields(std::type_identity<Sample>) {
    return fields(field("name", &Sample::name), field("blob", &Sample::blob).bytes(),
                  field("note", &Sample::note).omitIfEmpty(), field("on", &Sample::on),
                  field("limit", &Sample::limit), field("parts", &Sample::parts), field("main", &Sample::main),
                  field("owned", &Sample::owned).merged(Merge::keep),
                  field("secret", &Sample::secret).merged(Merge::fillEmpty));
}

TEST(RecordFields, WritesInListOrderWithEncodings) {
    Sample s{.name = "a", .blob = "\x01\x02", .on = true, .parts = {{"x", 2}}, .main = {"m", 1}};
    EXPECT_EQ(encode(writeRecord(s)),
              R"({"name":"a","blob":"AQI=","on":true,"limit":null,"parts":[{"label":"x","count":2}],)"
              R"("main":{"label":"m","count":1},"owned":"","secret":""})");
    s.note = "n";
    s.limit = 7;
    const Value j = writeRecord(s);
    EXPECT_EQ(j["note"], "n");
    EXPECT_EQ(j["limit"], 7);
}

TEST(RecordFields, ReadsWhatItWrites) {
    const Sample s{.name = "a", .blob = std::string("\0\xff", 2), .note = "n", .on = true, .limit = 3,
                   .parts = {{"x", 2}, {"y", 3}}, .main = {"m", 1}, .owned = "o", .secret = "k"};
    Sample back;
    ASSERT_TRUE(readRecord(writeRecord(s), back));
    EXPECT_EQ(back.name, s.name);
    EXPECT_EQ(back.blob, s.blob);
    EXPECT_EQ(back.note, s.note);
    EXPECT_EQ(back.on, s.on);
    EXPECT_EQ(back.limit, s.limit);
    EXPECT_EQ(back.parts, s.parts);
    EXPECT_EQ(back.main, s.main);
    EXPECT_EQ(back.owned, s.owned);
}

TEST(RecordFields, ReadsLeniently) {
    Sample s{.name = "kept", .limit = 5, .main = {"m", 1}};
    auto j = parse(R"({"NAME":"b","extra":1,"limit":null,"main":{"count":4}})");
    ASSERT_TRUE(j);
    ASSERT_TRUE(readRecord(*j, s));
    EXPECT_EQ(s.name, "b");                 // a key differing in case only
    EXPECT_FALSE(s.limit.has_value());      // null clears an optional
    EXPECT_EQ(s.main, (Part{"m", 4}));      // absent keys keep their values, at every depth
    EXPECT_TRUE(readRecord(Value(nullptr), s));
}

TEST(RecordFields, ReadErrorsNameTheKey) {
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {R"({"on":"yes"})", "on"},
        {R"({"limit":"x"})", "limit"},
        {R"({"parts":[{"count":"x"}]})", "count"},
        {R"({"blob":"not base64!"})", ""},
        {R"([1])", ""},
    };
    for (const auto& c : cases) {
        Sample s;
        auto j = parse(c.text);
        ASSERT_TRUE(j) << c.text;
        auto st = readRecord(*j, s);
        ASSERT_FALSE(st) << c.text;
        if (*c.key) {
            EXPECT_NE(st.error().message().find(c.key), std::string::npos) << st.error().message();
        }
    }
}

// A reply whose "id" only its writer's side relies on.
struct Reply {
    std::string token;
    std::int64_t id = 0;
};

constexpr auto recordFields(std::type_identity<Reply>) {
    return fields(field("token", &Reply::token), field("id", &Reply::id).writeOnly());
}

TEST(RecordFields, AWriteOnlyFieldIsWrittenButNeverRead) {
    EXPECT_EQ(encode(writeRecord(Reply{"t", 3})), R"({"token":"t","id":3})");
    Reply r{.id = 5};
    auto j = parse(R"({"token":"u","id":"not a number"})");
    ASSERT_TRUE(j);
    ASSERT_TRUE(readRecord(*j, r));
    EXPECT_EQ(r.token, "u");
    EXPECT_EQ(r.id, 5);
}

struct Envelope {
    bool ok = false;
    Value body;
};

constexpr auto recordFields(std::type_identity<Envelope>) {
    return fields(field("ok", &Envelope::ok), field("body", &Envelope::body));
}

TEST(RecordFields, AJSONValueIsTakenAsItIs) {
    auto j = parse(R"({"ok":true,"Body":{"z":1,"a":[null,"x"]}})");
    ASSERT_TRUE(j);
    Envelope e;
    ASSERT_TRUE(readRecord(*j, e));
    EXPECT_EQ(encode(e.body), R"({"z":1,"a":[null,"x"]})");
    EXPECT_EQ(encode(writeRecord(e)), R"({"ok":true,"body":{"z":1,"a":[null,"x"]}})");
    ASSERT_TRUE(readRecord(*parse(R"({"body":null})"), e));
    EXPECT_FALSE(e.body.is_null());  // null leaves it, as for every field
    EXPECT_EQ(encode(writeRecord(Envelope{})), R"({"ok":false,"body":null})");
}

TEST(RecordFields, MergeFollowsEachFieldsRule) {
    std::map<std::string, Value> stored = {
        {"name", "old"}, {"owned", "theirs"}, {"foreign", 1}, {"secret", ""}};
    const Sample s{.name = "new", .owned = "ours", .secret = "k"};
    mergeRecord(stored, s);
    EXPECT_EQ(stored["name"], "new");
    EXPECT_EQ(stored["owned"], "theirs");  // keep: never written
    EXPECT_EQ(stored["foreign"], 1);       // keys of others stay
    EXPECT_EQ(stored["secret"], "k");      // fillEmpty: the stored one was empty
    EXPECT_EQ(stored["note"], "");         // omitIfEmpty concerns the writer only

    mergeRecord(stored, Sample{.secret = "other"});
    EXPECT_EQ(stored["secret"], "k");  // a stored value stays
    std::map<std::string, Value> none;
    mergeRecord(none, Sample{});
    EXPECT_FALSE(none.contains("secret"));  // nothing to fill with
    EXPECT_FALSE(none.contains("owned"));
}

// A record that extends another: the other's fields first, at the same level.
struct Labelled {
    Part part;
    std::string note;
    std::vector<std::string> tags;
    std::optional<std::vector<std::string>> aliases;
};

constexpr auto recordFields(std::type_identity<Labelled>) {
    return fields(inlined(&Labelled::part), field("note", &Labelled::note).omitIfEmpty(),
                  field("tags", &Labelled::tags), field("aliases", &Labelled::aliases));
}

TEST(RecordFields, InlinedRecordsAndStringLists) {
    Labelled l{.part = {"x", 2}, .tags = {"a", "b"}};
    EXPECT_EQ(encode(writeRecord(l)), R"({"label":"x","count":2,"tags":["a","b"],"aliases":null})");
    l.aliases = std::vector<std::string>{"y"};
    EXPECT_EQ(encode(writeRecord(l)), R"({"label":"x","count":2,"tags":["a","b"],"aliases":["y"]})");

    Labelled back;
    ASSERT_TRUE(readRecord(*parse(R"({"label":"z","COUNT":5,"note":"n","tags":["t"],"aliases":[]})"), back));
    EXPECT_EQ(back.part, (Part{"z", 5}));
    EXPECT_EQ(back.note, "n");
    EXPECT_EQ(back.tags, std::vector<std::string>{"t"});
    EXPECT_EQ(back.aliases, std::vector<std::string>{});
    auto st = readRecord(*parse(R"({"count":"many"})"), back);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("count"), std::string::npos) << st.error().message();

    std::map<std::string, Value> stored = {{"label", "old"}, {"foreign", 1}};
    mergeRecord(stored, Labelled{.part = {"new", 1}});
    EXPECT_EQ(stored["label"], "new");
    EXPECT_EQ(stored["count"], 1);
    EXPECT_EQ(stored["foreign"], 1);
}

}  // namespace
}  // namespace wendaro::json
