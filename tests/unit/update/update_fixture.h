// Fixtures for the updater's tests: a release server on loopback whose
// answers the test sets per path (also ones that lie about their length or
// never declare it), an install folder, and a ZIP builder that writes any
// entry name, unsafe ones included, which the program's own writer refuses.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/hexrand.h"
#include "core/json.h"
#include "net/net_test_util.h"
#include "test_support.h"
#include "update/updater.h"

namespace wendaro::testing {

class ReleaseServer {
public:
    struct Reply {
        int status = 200;
        std::string body;
        // Sent as Content-Length unless negative; chunked when declared is
        // -1. A declared length above the body cuts the download short.
        std::int64_t declared = -2;
    };

    ReleaseServer() : server_([this](net::Request& req, net::ResponseWriter& w) { serve(req, w); }) {}

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    void on(const std::string& path, Reply reply) {
        std::lock_guard lock(mu_);
        replies_[path] = std::move(reply);
    }
    void manifest(const json::Value& desktop) {
        on("/api/releases/latest", {200, json::encode(json::Value{{"ok", true}, {"desktop", desktop}})});
    }
    std::vector<std::string> paths() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::string header(const std::string& name) const {
        std::lock_guard lock(mu_);
        return lastHeaders_.get(name);
    }

private:
    void serve(net::Request& req, net::ResponseWriter& w) {
        Reply reply{404, R"({"error":"not found"})"};
        {
            std::lock_guard lock(mu_);
            seen_.push_back(req.path);
            lastHeaders_ = req.headers;
            if (auto it = replies_.find(req.path); it != replies_.end()) reply = it->second;
        }
        const std::int64_t declared =
            reply.declared == -2 ? static_cast<std::int64_t>(reply.body.size()) : reply.declared;
        if (declared >= 0) w.header().set("Content-Length", std::to_string(declared));
        w.writeHeader(reply.status);
        (void)w.write(reply.body);
    }

    mutable std::mutex mu_;
    std::map<std::string, Reply> replies_;
    std::vector<std::string> seen_;
    net::Headers lastHeaders_;
    net::testing::TestServer server_;
};

inline void writeBytes(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(fsPath(path).parent_path());
    auto out = OutFile::open(path, OutFile::Mode::truncate);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->write(bytes).has_value());
    ASSERT_TRUE(out->close().has_value());
}

inline std::string readBytes(const std::string& path) { return readFile(path).value_or("<missing>"); }

// The permission bits of a file (the file a link points at).
inline unsigned permsOf(const std::string& path) {
    std::error_code ec;
    return static_cast<unsigned>(std::filesystem::status(fsPath(path), ec).permissions() &
                                 std::filesystem::perms::all);
}

#ifndef _WIN32
// Sets the process's umask for a scope, so that tests see which modes are
// given exactly and which are left to the umask.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};
#endif

// Every regular file below dir, by "/"-separated relative path, with its bytes.
inline std::map<std::string, std::string> snapshotTree(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(fsPath(dir), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string rel = utf8Path(std::filesystem::relative(it->path(), fsPath(dir)));
        std::replace(rel.begin(), rel.end(), '\\', '/');
        out[rel] = readBytes(utf8Path(it->path()));
    }
    return out;
}

// A ZIP archive with the given entries, stored or Deflate, written without
// any check of the names.
inline std::string rawZip(const std::vector<std::pair<std::string, std::string>>& entries, bool compress = false) {
    std::string out, dir;
    const auto u16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    const auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    for (const auto& [name, content] : entries) {
        std::string data = content;
        if (compress) {
            z_stream z{};
            deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
            data.assign(deflateBound(&z, content.size()), '\0');
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
            z.avail_in = static_cast<uInt>(content.size());
            z.next_out = reinterpret_cast<Bytef*>(data.data());
            z.avail_out = static_cast<uInt>(data.size());
            deflate(&z, Z_FINISH);
            data.resize(z.total_out);
            deflateEnd(&z);
        }
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        const auto offset = static_cast<std::uint32_t>(out.size());
        const unsigned method = compress ? 8 : 0;
        u32(out, 0x04034b50);
        u16(out, 20);
        u16(out, 0);
        u16(out, method);
        u32(out, 0);
        u32(out, crc);
        u32(out, static_cast<std::uint32_t>(data.size()));
        u32(out, static_cast<std::uint32_t>(content.size()));
        u16(out, static_cast<unsigned>(name.size()));
        u16(out, 0);
        out += name;
        out += data;

        u32(dir, 0x02014b50);
        u16(dir, 20);
        u16(dir, 20);
        u16(dir, 0);
        u16(dir, method);
        u32(dir, 0);
        u32(dir, crc);
        u32(dir, static_cast<std::uint32_t>(data.size()));
        u32(dir, static_cast<std::uint32_t>(content.size()));
        u16(dir, static_cast<unsigned>(name.size()));
        u16(dir, 0);
        u16(dir, 0);
        u16(dir, 0);
        u16(dir, 0);
        u32(dir, 0);
        u32(dir, offset);
        dir += name;
    }
    const auto dirOffset = static_cast<std::uint32_t>(out.size());
    out += dir;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    u16(out, static_cast<unsigned>(entries.size()));
    u16(out, static_cast<unsigned>(entries.size()));
    u32(out, static_cast<std::uint32_t>(dir.size()));
    u32(out, dirOffset);
    u16(out, 0);
    return out;
}

}  // namespace wendaro::testing
