// The remote input event: parsing, validation and the record batch built
// for it. An event that validates always builds a non-empty batch with
// absolute positions in 0..65535, and survives a trip through its JSON form.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "desktop/input_event.h"
#include "desktop/input_records.h"
#include "fuzz_support.h"

using namespace wendaro;

namespace {

Result<desktop::InputEvent> parseEvent(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return fail(value.error());
    desktop::InputEvent e;
    if (auto st = fromJSON(*value, e); !st) return fail(st.error());
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto event = parseEvent(text);
    if (!event) return 0;

    auto again = parseEvent(json::encode(desktop::toJSON(*event)));
    FUZZ_CHECK(again && *again == *event, json::encode(desktop::toJSON(*event)));

    for (const auto& k : event->Keys) (void)desktop::ParseKeyVK(k);
    auto valid = desktop::Validate(*event);
    static constexpr std::array<desktop::DesktopMetrics, 4> kScreens{{
        {1920, 1080, 0, 0, 3840, 1080},
        {1, 1, 0, 0, 0, 0},
        {0, -5, -2147483647 - 1, 2147483647, 2147483647, 1},
        {2147483647, 2147483647, -1920, -1080, 5760, 3240},
    }};
    for (const auto& screen : kScreens) {
        int asked = 0;
        auto records = desktop::BuildInputRecords(*event, [&] {
            ++asked;
            return screen;
        });
        FUZZ_CHECK(asked <= 1, std::to_string(asked));
        if (!valid) continue;
        FUZZ_CHECK(records.has_value(), records ? "" : records.error().message());
        FUZZ_CHECK(!records->empty(), "");
        for (const auto& r : *records) {
            if (r.kind == desktop::InputRecord::Kind::Mouse && r.flags == desktop::kMouseAbsoluteMove)
                FUZZ_CHECK(r.dx >= 0 && r.dx <= 65535 && r.dy >= 0 && r.dy <= 65535,
                           std::to_string(r.dx) + "," + std::to_string(r.dy));
        }
        FUZZ_CHECK(desktop::packInputRecords(*records).size() == records->size() * desktop::kInputRecordSize, "");
    }
    return 0;
}
