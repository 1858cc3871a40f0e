#include "core/files.h"

namespace wendaro {

namespace fs = std::filesystem;

fs::path fsPath(std::string_view utf8) {
    return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string utf8Path(const fs::path& p) {
    auto u8 = p.u8string();
    return std::string(reinterpret_cast<const char*>(u8.data()), u8.size());
}

std::string cleanFilePath(std::string_view path) {
    if (path.empty()) return ".";
    fs::path p = fsPath(path).lexically_normal();
    if (p.empty()) return ".";
    if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    return utf8Path(p);
}

std::string joinPath(std::string_view dir, std::string_view name) { return utf8Path(fsPath(dir) / fsPath(name)); }

Error pathError(std::string_view op, std::string_view path, int err) {
    return errnoError(err).wrap(std::string(op) + " " + std::string(path));
}

Error pathError(std::string_view op, std::string_view path, const std::error_code& ec) {
    return fromErrorCode(ec).wrap(std::string(op) + " " + std::string(path));
}

Result<std::size_t> InFile::readFull(char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        auto r = read(buf + got, n - got);
        if (!r) return fail(r.error());
        if (*r == 0) break;
        got += *r;
    }
    return got;
}

Result<std::string> readFile(const std::string& path) {
    auto f = InFile::open(path);
    if (!f) return fail(f.error());
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = f->read(buf, sizeof buf);
        if (!n) return fail(n.error().wrap("read " + path));
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

Status writeFileAtomic(const std::string& path, const std::string& tmpPath, std::string_view data,
                       bool ownerOnly) {
    return writeFileAtomic(path, tmpPath, std::span<const std::string_view>(&data, 1), ownerOnly);
}

Status writeFileAtomic(const std::string& path, const std::string& tmpPath, std::span<const std::string_view> pieces,
                       bool ownerOnly) {
    auto discard = [&] {
        std::error_code ignored;
        fs::remove(fsPath(tmpPath), ignored);
    };
    auto f = OutFile::open(tmpPath, OutFile::Mode::truncate, ownerOnly);
    if (!f) return fail(f.error());
    for (std::string_view piece : pieces) {
        if (auto st = f->write(piece); !st) {
            (void)f->close();
            discard();
            return st;
        }
    }
    if (auto st = f->close(); !st) {
        discard();
        return st;
    }
    if (auto st = renameFile(tmpPath, path); !st) {
        discard();
        return st;
    }
    return {};
}

Status renameFile(const std::string& from, const std::string& path) {
    std::error_code ec;
    fs::rename(fsPath(from), fsPath(path), ec);
    if (ec) return fail(Error(fromErrorCode(ec).kind(), "rename " + from + " " + path + ": " + ec.message()));
    return {};
}

}  // namespace wendaro
