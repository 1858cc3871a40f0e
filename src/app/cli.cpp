// One-shot operations: one transfer, health check or clipboard action, then exit.
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/agent.h"
#include "core/files.h"
#include "core/hexrand.h"
#include "core/strings.h"
#include "net/multipart.h"
#include "net/pipe.h"
#include "node/node.h"
#include "platform/platform.h"
#include "proto/receive.h"

namespace wendaro::app {

namespace fs = std::filesystem;

namespace {

constexpr auto kOperationDeadline = std::chrono::minutes(30);
// Error replies are short texts; more than this is not worth showing.
constexpr std::size_t kErrorBodyLimit = 1 << 20;

void printOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A private working folder, removed with everything in it at scope exit.
class TempWorkDir {
public:
    static Result<TempWorkDir> create() {
        std::error_code ec;
        fs::path base = fs::temp_directory_path(ec);
        if (ec) return fail(fromErrorCode(ec));
        for (int attempt = 0; attempt < 16; ++attempt) {
            fs::path p = base / ("wendaro-cli-" + hexEncode(randomBytes(6).value_or("")));
            if (fs::create_directory(p, ec)) return TempWorkDir(p);
            if (ec) return fail(pathError("mkdir", utf8Path(p), ec));
        }
        return fail("mkdir: cannot create a temporary folder");
    }
    TempWorkDir(TempWorkDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    ~TempWorkDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    std::string str() const { return utf8Path(path_); }
private:
    explicit TempWorkDir(fs::path p) : path_(std::move(p)) {}
    fs::path path_;
};

std::string lastElement(std::string_view path) {
    std::string p(path);
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    auto pos = p.find_last_of("/\\");
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

Status pull(node::Node& n, const net::ContextPtr& ctx, const std::string& src, const std::string& dst) {
    if (src.empty()) return fail("-src required");
    std::string folder = dst.empty() ? n.RecvDir() : dst;
    auto resp = n.PeerRequest(ctx, "GET", "/api/fs/download?path=" + net::queryEscape(src), node::PeerBody::none(), "");
    if (!resp) return fail(resp.error());
    if (resp->status >= 300) {
        auto text = resp->body->readAll(kErrorBodyLimit);
        return fail(fmt::format("HTTP {}: {}", resp->status, trimSpace(text.value_or(""))));
    }
    auto saved = proto::StreamToFile(*resp->body, folder, lastElement(src), false);
    if (!saved) return fail(saved.error());
    printOut(json::encodeIndent(proto::toJSON(*saved)) + "\n");
    return {};
}

Status push(node::Node& n, const net::ContextPtr& ctx, const std::string& src, const std::string& dst) {
    if (src.empty()) return fail("-src required");
    auto pipe = net::makePipe();
    auto pipeWriter = std::make_shared<net::PipeWriter>(std::move(pipe.writer));
    auto reader = std::make_shared<net::PipeReader>(std::move(pipe.reader));
    auto created = net::MultipartWriter::create([pipeWriter](std::string_view data) { return pipeWriter->write(data); });
    if (!created) return fail(created.error());
    auto form = std::make_shared<net::MultipartWriter>(std::move(*created));
    std::string contentType = form->contentType();

    // The producer streams the file into the form while the client sends it.
    std::thread producer([pipeWriter, form, src] {
        auto produce = [&]() -> Status {
            if (auto st = form->createFormFile("file", lastElement(src)); !st) return st;
            auto file = InFile::open(src);
            if (!file) return fail(file.error());
            std::vector<char> buf(1 << 20);
            for (;;) {
                auto got = file->read(buf.data(), buf.size());
                if (!got) return fail(got.error());
                if (*got == 0) break;
                if (auto st = form->write(std::string_view(buf.data(), *got)); !st) return st;
            }
            return form->close();
        };
        if (auto st = produce(); !st) pipeWriter->closeWithError(st.error());
        else pipeWriter->close();
    });
    auto body = node::PeerBody::streaming([reader](char* buf, std::size_t len) { return reader->read(buf, len); });
    std::string query = "/api/upload?dir=" + net::queryEscape(dst.empty() ? "recv" : dst);
    auto resp = n.PeerRequest(ctx, "POST", query, body, contentType);
    reader->close();  // unblocks the producer if the request ended early
    producer.join();
    if (!resp) return fail(resp.error());
    auto text = resp->body->readAll(kErrorBodyLimit);
    if (!text) return fail(text.error());
    printOut(*text + "\n");
    if (resp->status >= 300) return fail(fmt::format("HTTP {}", resp->status));
    return {};
}

Status health(node::Node& n, const net::ContextPtr& ctx) {
    auto reply = n.PeerHealth(ctx);
    if (!reply) return fail(reply.error());
    json::Value out = {{"peer", proto::toJSON(reply->info)}, {"rtt_ms", reply->elapsedMs}};
    printOut(json::encodeIndent(out) + "\n");
    return {};
}

Status clipGet() {
    auto snap = platform::ReadSnapshot();
    if (!snap) return fail(snap.error());
    std::string files = "[";
    for (std::size_t i = 0; i < snap->Files.size(); ++i) files += (i ? " " : "") + snap->Files[i];
    files += "]";
    printOut(fmt::format("seq={} type={} text={} files={} dib_bytes={}\n", snap->Seq, static_cast<int>(snap->Type),
                         quoteGo(snap->Text), files, snap->DIB.size()));
    return {};
}

Status clipSet(const std::string& text) {
    auto seq = platform::WriteText(text);
    if (!seq) return fail(seq.error());
    printOut(fmt::format("ok seq={}\n", *seq));
    return {};
}

Status remoteOperation(const std::string& op, const std::string& src, const std::string& dst,
                       const fileConfig& cfg) {
    auto work = TempWorkDir::create();
    if (!work) return fail(work.error());
    node::Config c;
    c.peerAddr = cfg.peer;
    c.token = cfg.token;
    c.recvDir = cfg.recvDir;
    c.dataDir = work->str();
    auto n = node::Node::NewNode(defaultLogger(), c);
    auto ctx = net::Context::withTimeout(net::Context::background(), kOperationDeadline);
    Status st;
    if (op == "pull") st = pull(*n, ctx, src, dst);
    else if (op == "push") st = push(*n, ctx, src, dst);
    else st = health(*n, ctx);
    n->Close();
    return st;
}

}  // namespace

Status runCLI(const std::string& op, const std::string& src, const std::string& dst, const std::string& text,
              const fileConfig& cfg) {
    if (op == "pull" || op == "push" || op == "health") return remoteOperation(op, src, dst, cfg);
    if (op == "clip-get") return clipGet();
    if (op == "clip-set") return clipSet(text);
    return fail("unknown op " + quoteGo(op));
}

}  // namespace wendaro::app
