// The multipart/form-data reader. Input: the Content-Type value on the first
// line, the body after it. The body is read three ways: in whole reads, in
// reads of 1, 2, ... 13 bytes, and skipping most of each part. The parts, their
// contents and the errors must not depend on how the body arrives.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "net/multipart.h"

using namespace wendaro;

namespace {

struct Outcome {
    std::string text;  // every part's header, name, file name and content (or error)
    std::string headersOnly;
};

Outcome readForm(std::string_view contentType, std::string_view body, std::size_t fixed, std::size_t cycle,
                 std::size_t readPerPart) {
    Outcome out;
    fuzz::MemoryBody src(body, fixed, cycle);
    auto reader = net::MultipartReader::create(contentType, src);
    if (!reader) {
        out.text = out.headersOnly = "create: " + reader.error().message();
        return out;
    }
    for (int parts = 0; parts < 1000; ++parts) {
        auto part = reader->nextPart();
        if (!part) {
            out.text += "next: " + part.error().message();
            out.headersOnly += "next: " + part.error().message();
            // The error may be the reading of a part the skipping pass left unread.
            return out;
        }
        if (!*part) return out;
        std::string head = "[" + (*part)->formName() + "|" + (*part)->fileName() + "]";
        for (const auto& [k, v] : (*part)->headers().all()) head += k + ":" + v + ";";
        out.text += head;
        out.headersOnly += head;
        std::string content;
        char buf[4096];
        while (content.size() < readPerPart) {
            auto n = (*part)->read(buf, std::min(sizeof buf, readPerPart - content.size()));
            if (!n) {
                content += "<error: " + n.error().message() + ">";
                break;
            }
            if (*n == 0) break;
            content.append(buf, *n);
        }
        out.text += content + "\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto nl = input.find('\n');
    if (nl == std::string_view::npos) return 0;
    std::string_view contentType = input.substr(0, nl);
    std::string_view body = input.substr(nl + 1);

    (void)net::parseMediaType(contentType);
    constexpr std::size_t all = SIZE_MAX;
    Outcome whole = readForm(contentType, body, 0, 0, all);
    Outcome small = readForm(contentType, body, 0, 13, all);
    FUZZ_CHECK(whole.text == small.text, "whole reads:\n" + whole.text + "\nsmall reads:\n" + small.text);
    Outcome skipping = readForm(contentType, body, 0, 7, 3);
    // Skipping only changes where a truncated part reports its error.
    if (whole.text.find("<error") == std::string::npos)
        FUZZ_CHECK(whole.headersOnly == skipping.headersOnly,
                   "read:\n" + whole.headersOnly + "\nskipped:\n" + skipping.headersOnly);
    return 0;
}
