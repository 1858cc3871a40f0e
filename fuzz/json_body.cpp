// The JSON request-body reader of the peer handlers with the records they
// decode. A refused body is answered 400 with a JSON error; an accepted one
// leaves the reply to the handler. The console's way of reading the same
// bodies (cut at the limit, the first value counts) decodes what the parser
// makes of the kept bytes.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "desktop/input_event.h"
#include "fuzz_support.h"
#include "proto/json_body.h"
#include "proto/records.h"
#include "proto/sync.h"
#include "remote/exec.h"
#include "remote/launch.h"
#include "remote/quick_apps.h"

using namespace wendaro;

namespace {

class RecordingWriter final : public net::ResponseWriter {
public:
    net::Headers& header() override { return headers_; }
    void writeHeader(int status) override {
        if (status_ == 0) status_ = status;
    }
    Status write(std::string_view data) override {
        writeHeader(200);
        body_ += data;
        return {};
    }
    Status flush() override { return {}; }
    bool headerWritten() const override { return status_ != 0; }
    int status() const { return status_; }
    const std::string& body() const { return body_; }

private:
    net::Headers headers_;
    int status_ = 0;
    std::string body_;
};

template <class T>
void readAs(std::string_view body, std::size_t limit, std::size_t step) {
    fuzz::MemoryBody src(body, step);
    net::Request req;
    req.method = "POST";
    req.body = &src;
    RecordingWriter w;
    T record{};
    const proto::PeerEndpoint endpoint{"/fuzz", "POST", limit};
    bool ok = proto::ReadJSONBody(req, w, endpoint, [&](const json::Value& v) { return fromJSON(v, record); });
    if (ok) {
        FUZZ_CHECK(!w.headerWritten(), w.body());
        return;
    }
    FUZZ_CHECK(w.status() == 400, std::to_string(w.status()));
    auto reply = json::parse(w.body());
    FUZZ_CHECK(reply.has_value(), w.body());
    FUZZ_CHECK(w.body().ends_with("\n"), w.body());
    std::string error;
    FUZZ_CHECK(json::read(*reply, "error", error) && error.starts_with("invalid json: "), w.body());
}

void readCut(std::string_view body, std::size_t limit, std::size_t step) {
    fuzz::MemoryBody src(body, step);
    net::Request req;
    req.method = "POST";
    req.contentLength = static_cast<std::int64_t>(body.size());
    req.headers.set("Content-Type", "application/json; charset=utf-8");
    req.body = &src;
    const auto got = proto::ReadRequestJSON(
        req, {.limit = limit, .overLimit = proto::OverLimit::cut, .firstValueOnly = true, .requireJSONType = true});
    const auto want = json::parseFirstValue(body.substr(0, limit));
    FUZZ_CHECK(got.has_value() == want.has_value(), std::string(body));
    if (got) FUZZ_CHECK(*got == *want, std::string(body));
    else FUZZ_CHECK(got.error().fault == proto::JSONBodyFault::malformed, got.error().error.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    // Limits around the body's size catch off-by-one cuts.
    const std::size_t limit = size > 0 && data[0] % 4 == 0 ? size - 1 : size + 1;
    // Some bodies arrive in pieces (readAll sizes its buffer per read, so
    // the pieces are not tiny: that would only slow the run down).
    readAs<proto::ClipPayload>(body, limit, 0);
    readAs<proto::SyncEvent>(body, 64 << 10, 1000);
    readAs<remote::execRequest>(body, 1 << 20, 0);
    readAs<remote::launchRequest>(body, 1 << 20, 777);
    readAs<remote::QuickApp>(body, 64 << 10, 0);
    readAs<std::vector<remote::QuickApp>>(body, 64 << 10, 0);
    readAs<desktop::InputEvent>(body, 64 << 10, 0);
    readCut(body, limit, 1000);
    return 0;
}
