// Screen frames, the motion-JPEG stream and remote input: the peer's handlers
// and the controlling side's calls to them.
#include "remote/screen.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

#include "core/format.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "desktop/gzip.h"
#include "desktop/image.h"
#include "desktop/input_event.h"
#include "proto/peer_api.h"
#include "proto/receive.h"
#include "proto/sync.h"
#include "remote/remote_control.h"

namespace wendaro::remote {

namespace {

// Serves a byte string that outlives the reader.
class BytesReader final : public net::BodyReader {
public:
    explicit BytesReader(std::string_view data) : data_(data) {}
    Result<std::size_t> read(char* buf, std::size_t n) override {
        std::size_t k = std::min(n, data_.size());
        std::memcpy(buf, data_.data(), k);
        data_.remove_prefix(k);
        return k;
    }

private:
    std::string_view data_;
};

}  // namespace

int queryInt(const net::Request& req, std::string_view name, int def) {
    std::string value = trimSpace(req.query(name));
    if (value.empty()) return def;
    const char* first = value.data();
    const char* last = first + value.size();
    bool negative = *first == '-';
    if (*first == '+' || *first == '-') ++first;
    if (first == last || *first < '0' || *first > '9') return def;
    long long n = 0;
    if (std::from_chars(first, last, n).ec != std::errc()) return def;
    if (negative) n = -n;
    return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

int streamFPS(const net::Request& req) { return std::clamp(queryInt(req, "fps", kDefaultFPS), 1, kMaxFPS); }

std::string frameQuery(int maxWidth, int quality) {
    std::string q;
    if (quality > 0) q = fmt::format("q={}", quality);
    if (maxWidth > 0) q += fmt::format("{}w={}", q.empty() ? "" : "&", maxWidth);
    return q;
}

std::string streamQuery(int fps, int maxWidth, int quality) {
    return fmt::format("fps={}&q={}&w={}", fps, quality, maxWidth);
}

std::string streamPartHeader(std::size_t n) {
    return fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", n);
}

void serveFrameStream(const ContextPtr& ctx, net::ResponseWriter& w, std::chrono::nanoseconds interval,
                      const FrameSource& capture) {
    for (;;) {
        auto start = Clock::now();
        if (auto frame = capture()) {
            // A part that could not be written whole is not pushed out; when
            // the client has gone, the failed write has cancelled ctx.
            if (w.write(streamPartHeader(frame->jpeg.size())) && w.write(frame->jpeg) && w.write("\r\n"))
                (void)w.flush();
        }
        auto left = interval - (Clock::now() - start);
        if (left < std::chrono::nanoseconds(1)) {
            if (ctx->done()) return;
            continue;
        }
        if (!ctx->sleepFor(left)) return;
    }
}

std::string screenshotFileName(SystemTime when) { return "桌面截图_" + fileStamp(when) + ".jpg"; }

Result<proto::SavedFile> storeScreenshot(std::string_view jpeg, const std::string& dir, SystemTime when) {
    BytesReader source(jpeg);
    return proto::StreamToFile(source, dir, screenshotFileName(when), false);
}

namespace {

std::string sizeText(int width, int height) { return fmt::format("{}x{}", width, height); }

}  // namespace

void RemoteControl::handleScreenFrame(net::Request& req, net::ResponseWriter& w) {
    int maxWidth = queryInt(req, "w", kDefaultFrameWidth);
    int quality = queryInt(req, "q", kDefaultQuality);
    auto frame = parts_.screen.CaptureScreenJPEG(maxWidth, quality);
    if (!frame) return proto::WriteJSONError(w, 500, "截屏失败: " + frame.error().message());
    auto& h = w.header();
    h.set("Content-Type", "image/jpeg");
    h.set("Cache-Control", "no-store");
    h.set("X-Screen-Source", sizeText(frame->screenWidth, frame->screenHeight));
    h.set("X-Screen-Frame", sizeText(frame->width, frame->height));
    h.set("Content-Length", std::to_string(frame->jpeg.size()));
    w.writeHeader(200);
    (void)w.write(frame->jpeg);
}

void RemoteControl::handleScreenStream(net::Request& req, net::ResponseWriter& w) {
    int fps = streamFPS(req);
    int maxWidth = queryInt(req, "w", kDefaultFrameWidth);
    int quality = queryInt(req, "q", kDefaultQuality);
    auto& h = w.header();
    h.set("Content-Type", "multipart/x-mixed-replace; boundary=frame");
    h.set("Cache-Control", "no-store");
    h.set("Pragma", "no-cache");
    h.set("X-Accel-Buffering", "no");
    w.writeHeader(200);
    if (!w.flush()) return;
    serveFrameStream(req.ctx, w, std::chrono::nanoseconds(1'000'000'000 / fps),
                             [this, maxWidth, quality] { return parts_.screen.CaptureScreenJPEG(maxWidth, quality); });
}

void RemoteControl::handleInput(net::Request& req, net::ResponseWriter& w) {
    desktop::InputEvent event;
    if (!proto::ReadJSONBody(req, w, proto::kPeerInput, [&](const json::Value& v) { return fromJSON(v, event); }))
        return;
    if (auto st = desktop::Validate(event); !st) return proto::WriteJSONError(w, 400, st.error().message());
    if (auto st = parts_.input.InjectInput(event); !st)
        return proto::WriteJSONError(w, 500, "注入输入失败: " + st.error().message());
    proto::WriteJSON(w, 200, {{"ok", true}});
}

Result<RemoteControl::RemoteFrame> RemoteControl::CaptureFrame(const ContextPtr& ctx, int maxWidth, int quality) {
    const std::string target = std::string(proto::kPeerScreenFrame.path) + "?" + frameQuery(maxWidth, quality);
    auto resp = transport_.PeerRequest(ctx, proto::kPeerScreenFrame.method, target, peer::PeerBody::none(), "");
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(peer::peerReplyError(*resp));
    // A frame past the limit is refused rather than cut into a broken JPEG.
    auto jpeg = resp->body->readAll(kMaxFrameBytes);
    if (!jpeg) return fail(jpeg.error());
    return RemoteFrame{std::move(*jpeg), std::move(resp->headers)};
}

Result<net::ClientResponse> RemoteControl::PeerStreamResponse(const ContextPtr& ctx, int fps, int maxWidth,
                                                     int quality) {
    const std::string target = std::string(proto::kPeerScreenStream.path) + "?" + streamQuery(fps, maxWidth, quality);
    return transport_.PeerRequest(ctx, proto::kPeerScreenStream.method, target, peer::PeerBody::none(), "");
}

Result<proto::SavedFile> RemoteControl::SaveRemoteScreenshot(const ContextPtr& ctx, int maxWidth, int quality,
                                                     bool toClipboard) {
    auto frame = CaptureFrame(ctx, maxWidth, quality);
    if (!frame) return fail("获取远端截图失败: " + frame.error().message());
    if (frame->jpeg.empty()) return fail("远端返回了空截图");
    if (toClipboard) {
        auto dib = desktop::JPEGToDIB(frame->jpeg);
        if (!dib) return fail("转换截图失败: " + dib.error().message());
        // Marked as a received payload is, so that clipboard synchronisation
        // does not send the peer its own screen back.
        auto compressed = desktop::GzipBytes(*dib);
        std::string hash = compressed ? proto::HashClip(proto::kClipDibGz, *compressed) : "";
        echo_.MarkApplying(hash);
        auto written = parts_.clipboard.WriteDIB(*dib);
        if (!written) {
            echo_.FinishApplying("", 0);
            return fail("写入剪贴板失败: " + written.error().message());
        }
        echo_.FinishApplying(hash, *written);
    }
    auto saved = storeScreenshot(frame->jpeg, live_.RecvDir(), std::chrono::system_clock::now());
    if (!saved) return fail("保存截图失败: " + saved.error().message());
    events_.AddEvent("download", "screenshot",
                   fmt::format("远端截图已保存: {} ({})", saved->path, formatBytes(saved->size)));
    return saved;
}

}  // namespace wendaro::remote
