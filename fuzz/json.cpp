// The JSON reader and Base64. The fast path for flat objects must agree with
// the general parser; what is parsed encodes to text that parses back to the
// same value; Base64 round-trips.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_support.h"

using namespace wendaro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = json::parse(text);
    if (auto flat = json::detail::parseFlatObject(text)) {
        FUZZ_CHECK(value.has_value(), value ? "" : value.error().message());
        FUZZ_CHECK(*flat == *value, json::encode(*flat) + "\n" + json::encode(*value));
    }
    if (value) {
        for (const auto& encoded : {json::encode(*value), json::encodeIndent(*value), json::encodeReply(*value)}) {
            auto back = json::parse(encoded);
            FUZZ_CHECK(back.has_value(), encoded);
            FUZZ_CHECK(*back == *value, encoded);
        }
    }

    auto decoded = json::base64Decode(text);
    if (decoded) {
        auto again = json::base64Decode(json::base64Encode(*decoded));
        FUZZ_CHECK(again && *again == *decoded, "");
    }
    auto encoded = json::base64Encode(text);
    FUZZ_CHECK(encoded.size() % 4 == 0, "");
    auto back = json::base64Decode(encoded);
    FUZZ_CHECK(back && *back == text, encoded);
    return 0;
}
