#include "node/clipsync.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/files.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/timefmt.h"
#include "desktop/gzip.h"
#include "net/multipart.h"
#include "proto/peer_api.h"
#include "proto/receive.h"
#include "proto/streamed_form.h"
#include "proto/sync.h"

namespace wendaro::node {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxText = 8 << 20;
constexpr std::size_t kMaxDIB = 32 << 20;
constexpr std::size_t kMaxManifest = 1 << 20;
constexpr std::size_t kMaxReplyDrain = 64 << 10;
constexpr auto kClipDeadline = std::chrono::seconds(20);
constexpr auto kClipFilesDeadline = std::chrono::seconds(300);
constexpr std::size_t kKeepBatches = 20;
constexpr auto kBatchMaxAge = std::chrono::hours(24);
// Recorded when a copied path is not a regular file whose size can be read:
// a folder (the file panel sends those as a ZIP), but just as well a device,
// a socket or a file removed since the copy. The text names the usual case.
constexpr std::string_view kNotOnlyFiles = "剪贴板包含文件夹，请改用“文件传输”面板发送";

// The size of a regular file; nothing for anything else.
std::optional<std::uintmax_t> regularFileSize(const std::string& path) {
    std::error_code ec;
    auto status = fs::status(fsPath(path), ec);
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    auto size = fs::file_size(fsPath(path), ec);
    if (ec) return std::nullopt;
    return size;
}

void removeBatch(const std::string& dir) {
    std::error_code ignored;
    fs::remove_all(fsPath(dir), ignored);
}

}  // namespace

ClipSync::ClipSync(platform::Clipboard& clipboard, peer::PeerTransport& transport, peer::EchoGuard& echo,
                   peer::EventLog& events, const peer::LiveSettings& live, std::string hostname, ContextPtr root,
                   LoggerPtr logger)
    : clipboard_(clipboard),
      transport_(transport),
      echo_(echo),
      events_(events),
      live_(live),
      hostname_(std::move(hostname)),
      root_(std::move(root)),
      logger_(std::move(logger)) {}

void ClipSync::registerRoutes(net::Router& router) {
    proto::Route(router, proto::kPeerClip,
                 [this](net::Request& req, net::ResponseWriter& w) { handleRecvClip(req, w); });
    proto::Route(router, proto::kPeerClipFiles,
                 [this](net::Request& req, net::ResponseWriter& w) { handleRecvClipFiles(req, w); });
}

void ClipSync::OnLocalClipboard() {
    if (!live_.ClipEnabled() || !transport_.ActivePeer()) return;
    auto snap = clipboard_.ReadSnapshot();
    if (!snap) {
        logger_->logf("read clipboard: {}", snap.error().message());
        return;
    }
    switch (snap->Type) {
        case desktop::ContentNone:
            echo_.ResetSent();
            return;
        case desktop::ContentText: {
            if (snap->Text.empty() || snap->Text.size() > kMaxText) return;
            std::string hash = proto::HashClip(proto::kClipText, snap->Text);
            if (!echo_.ShouldSend(hash, snap->Seq)) return;
            if (auto st = pushClipPayload(proto::kClipText, snap->Text, hash); !st)
                events_.AddEvent("error", "text", "发送剪贴板文本失败: " + st.error().message());
            else
                events_.AddEvent("send", "text", summarizeText(snap->Text));
            return;
        }
        case desktop::ContentImage: {
            if (snap->DIB.size() > kMaxDIB) {
                events_.AddEvent("skip", "image", "图片超过 32MB 上限，已跳过自动同步");
                return;
            }
            auto compressed = desktop::GzipBytes(snap->DIB);
            if (!compressed) return;
            std::string hash = proto::HashClip(proto::kClipDibGz, *compressed);
            if (!echo_.ShouldSend(hash, snap->Seq)) return;
            if (auto st = pushClipPayload(proto::kClipDibGz, *compressed, hash); !st)
                events_.AddEvent("error", "image", "发送截图失败: " + st.error().message());
            else
                events_.AddEvent("send", "image",
                               fmt::format("图片 ({} KB -> {} KB)", snap->DIB.size() / 1024, compressed->size() / 1024));
            return;
        }
        case desktop::ContentFiles:
            handleLocalFileCopy(snap->Seq, snap->Files);
            return;
    }
}

void ClipSync::handleLocalFileCopy(std::uint32_t seq, const std::vector<std::string>& paths) {
    std::int64_t limit = live_.AutoFileMaxMB();
    std::int64_t total = 0;
    std::vector<proto::SavedFile> list;
    for (const auto& path : paths) {
        auto size = regularFileSize(path);
        if (!size) {
            events_.AddEvent("skip", "files", std::string(kNotOnlyFiles));
            return;
        }
        total += static_cast<std::int64_t>(*size);
        if (total > limit * 1048576) {
            events_.AddEvent("skip", "files",
                           fmt::format("复制文件总大小 ({}) 超过 {}MB 自动阈值，请改用文件传输面板", formatBytes(total),
                                       limit));
            return;
        }
        auto hash = proto::HashFile(path);
        if (!hash) return;
        list.push_back({utf8Path(fsPath(path).filename()), path, hash->size, hash->sha256});
    }
    std::string hash = proto::HashManifest(list);
    if (!echo_.ShouldSend(hash, seq)) return;
    if (auto st = pushClipFiles(list); !st) {
        events_.AddEvent("error", "files", "同步剪贴板文件失败: " + st.error().message());
        return;
    }
    std::int64_t sum = 0;
    for (const auto& f : list) sum += f.size;
    events_.AddEvent("send", "files", fmt::format("{} 个文件 ({}) 已推送到对方剪贴板", list.size(), formatBytes(sum)));
}

Status ClipSync::pushClipPayload(const std::string& kind, const std::string& data, const std::string& hash) {
    MutexLock lock(sendMu_);
    // Without a device no sequence number is spent.
    if (!transport_.ActivePeer()) return fail(ErrorKind::notFound, "未配置远端设备");
    auto ctx = Context::withTimeout(root_, kClipDeadline);
    auto resp = transport_.PeerRequest(ctx, proto::kPeerClip.method, proto::kPeerClip.path,
                                       peer::PeerBody::memory(proto::encodeClipPayload(echo_.NextSeq(), hostname_,
                                                                                       kind, data, hash)),
                                       "application/json");
    if (!resp) return fail(resp.error());
    if (resp->status >= 300) return fail(peer::peerReplyError(*resp));
    // Reading the short reply to its end keeps the connection for the next copy.
    (void)resp->body->readAll(kMaxReplyDrain);
    return {};
}

Status ClipSync::pushClipFiles(const std::vector<proto::SavedFile>& files) {
    MutexLock lock(sendMu_);
    auto form = proto::StreamedForm::start([&files](net::MultipartWriter& w) -> Status {
        if (auto st = w.createFormField("manifest"); !st) return st;
        if (auto st = w.write(json::encode(proto::toJSON(files))); !st) return st;
        for (const auto& f : files)
            if (auto st = proto::writeFilePart(w, "file", f.name, f.path); !st) return st;
        return {};
    });
    if (!form) return fail(form.error());
    net::Headers source;
    source.set("X-Sync-Source", hostname_);
    auto ctx = Context::withTimeout(root_, kClipFilesDeadline);
    auto resp = transport_.PeerRequest(ctx, proto::kPeerClipFiles.method, proto::kPeerClipFiles.path,
                                       peer::PeerBody::streaming((*form)->body()), (*form)->contentType(), source);
    (*form)->finish();
    if (!resp) return fail(resp.error());
    if (resp->status >= 300) return fail(peer::peerReplyError(*resp));
    return {};
}

Status ClipSync::PushLocalText(const std::string& text) {
    std::string hash = proto::HashClip(proto::kClipText, text);
    if (auto st = pushClipPayload(proto::kClipText, text, hash); !st) return st;
    events_.AddEvent("send", "text", "手动发送: " + summarizeText(text));
    return {};
}

void ClipSync::handleRecvClip(net::Request& req, net::ResponseWriter& w) {
    if (!live_.ClipEnabled()) return proto::WriteJSON(w, 200, {{"ok", true}, {"skipped", "disabled"}});
    proto::ClipPayload p;
    if (!proto::ReadJSONBody(req, w, proto::kPeerClip, [&](const json::Value& v) { return proto::fromJSON(v, p); }))
        return;
    if (proto::HashClip(p.kind, p.data) != p.sha256) return proto::WriteJSONError(w, 400, "sha256 mismatch");
    if (!echo_.ShouldApply(p.sha256)) return proto::WriteJSON(w, 200, {{"dedup", true}, {"ok", true}});

    echo_.MarkApplying(p.sha256);
    auto refuse = [&](const std::string& message) {
        echo_.FinishApplying("", 0);
        proto::WriteJSONError(w, 400, message);
    };
    Result<std::uint32_t> written;
    std::string summary;
    if (p.kind == proto::kClipText) {
        if (p.data.size() > kMaxText) return refuse("text too large");
        written = clipboard_.WriteText(p.data);
        summary = summarizeText(p.data);
    } else if (p.kind == proto::kClipDibGz) {
        auto dib = desktop::GunzipBytes(p.data, kMaxDIB);
        if (!dib) return refuse("gunzip: " + dib.error().message());
        // The reader stops one byte past the limit: more means too large.
        if (dib->size() > kMaxDIB) return refuse("gunzip: image exceeds 32 MiB");
        written = clipboard_.WriteDIB(*dib);
        summary = fmt::format("图片 ({} KB)", dib->size() / 1024);
    } else {
        return refuse("unsupported kind");
    }
    if (!written) {
        echo_.FinishApplying("", 0);
        events_.AddEvent("error", p.kind, "写入剪贴板失败: " + written.error().message());
        return proto::WriteJSONError(w, 500, written.error().message());
    }
    echo_.FinishApplying(p.sha256, *written);
    events_.AddEvent("recv", p.kind, fmt::format("[{}] {}", p.source, summary));
    proto::WriteJSON(w, 200, {{"ok", true}, {"seq", *written}});
}

void ClipSync::handleRecvClipFiles(net::Request& req, net::ResponseWriter& w) {
    if (!live_.ClipEnabled()) return proto::WriteJSON(w, 200, {{"ok", true}, {"skipped", "disabled"}});
    auto reader = net::MultipartReader::create(req.headers.get("Content-Type"), *req.body);
    if (!reader) return proto::WriteJSONError(w, 400, "multipart: " + reader.error().message());

    std::string cache = joinPath(live_.RecvDir(), ".clip-cache");
    std::string batch = joinPath(cache, std::to_string(unixNanos()));
    std::vector<proto::SavedFile> manifest, saved;
    for (;;) {
        auto part = reader->nextPart();
        if (!part) {
            removeBatch(batch);
            return proto::WriteJSONError(w, 400, "read part: " + part.error().message());
        }
        if (!*part) break;
        net::Part& p = **part;
        if (p.formName() == "manifest" && p.fileName().empty()) {
            std::string text;
            char buf[65536];
            while (text.size() < kMaxManifest) {
                auto n = p.read(buf, std::min(sizeof buf, kMaxManifest - text.size()));
                if (!n || *n == 0) break;
                text.append(buf, *n);
            }
            // A manifest that does not decode counts as what was decoded of it.
            if (auto value = json::parse(text); value && value->is_array()) {
                for (const auto& item : *value) {
                    proto::SavedFile f;
                    if (!proto::fromJSON(item, f)) break;
                    manifest.push_back(std::move(f));
                }
            }
            continue;
        }
        if (p.fileName().empty()) continue;
        auto file = proto::StreamToFile(p, batch, p.fileName(), true);
        if (!file) {
            removeBatch(batch);
            return proto::WriteJSONError(w, 500, "save: " + file.error().message());
        }
        saved.push_back(std::move(*file));
    }
    if (saved.empty()) {
        removeBatch(batch);
        return proto::WriteJSONError(w, 400, "no files received");
    }
    if (!manifest.empty() && proto::HashManifest(manifest) != proto::HashManifest(saved)) {
        removeBatch(batch);
        return proto::WriteJSONError(w, 400, "manifest sha256 mismatch");
    }
    std::string hash = proto::HashManifest(saved);
    echo_.MarkApplying(hash);
    std::vector<std::string> paths;
    for (const auto& f : saved) paths.push_back(f.path);
    auto written = clipboard_.WriteFiles(paths);
    if (!written) {
        echo_.FinishApplying("", 0);
        removeBatch(batch);
        events_.AddEvent("error", "files", "写入剪贴板文件失败: " + written.error().message());
        return proto::WriteJSONError(w, 500, written.error().message());
    }
    echo_.FinishApplying(hash, *written);
    prune_.post([cache] { proto::PruneClipCache(cache, kKeepBatches, kBatchMaxAge); });
    std::int64_t total = 0;
    for (const auto& f : saved) total += f.size;
    events_.AddEvent("recv", "files",
                   fmt::format("[{}] {} 个文件 ({}) 已就绪可 Ctrl+V 粘贴", req.headers.get("X-Sync-Source"), saved.size(),
                               formatBytes(total)));
    proto::WriteJSON(w, 200, {{"files", proto::toJSON(saved)}, {"ok", true}});
}

}  // namespace wendaro::node
