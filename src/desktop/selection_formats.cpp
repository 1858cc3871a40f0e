#include "desktop/selection_formats.h"

#include <fmt/format.h>

#include "core/strings.h"
#include "desktop/image.h"

namespace wendaro::desktop {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path a file URI names; "" when it names none on this host.
std::string pathOfURI(std::string_view uri) {
    std::string_view rest;
    if (uri.starts_with("file:///"))
        rest = uri.substr(7);
    else if (uri.starts_with("file://localhost/"))
        rest = uri.substr(16);
    else if (uri.starts_with("file:/") && !uri.starts_with("file://"))
        rest = uri.substr(5);
    else
        return {};
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
            path.push_back(static_cast<char>(hexValue(rest[i + 1]) << 4 | hexValue(rest[i + 2])));
            i += 2;
        } else {
            path.push_back(rest[i]);
        }
    }
    if (path.find('\0') != std::string::npos) return {};
    return path;
}

std::vector<std::string> pathsOfLines(std::string_view text) {
    std::vector<std::string> paths;
    for (std::string& line : split(text, '\n')) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        if (std::string path = pathOfURI(line); !path.empty()) paths.push_back(std::move(path));
    }
    return paths;
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}
std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void putLE32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

std::string FileURI(std::string_view path) {
    std::string uri = "file://";
    uri.reserve(uri.size() + path.size());
    for (unsigned char c : path) {
        if (unreserved(c) || c == '/') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 15]);
        }
    }
    return uri;
}

std::string BuildURIList(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) out += FileURI(p) + "\r\n";
    return out;
}

std::vector<std::string> ParseURIList(std::string_view text) { return pathsOfLines(text); }

std::string BuildGnomeCopiedFiles(const std::vector<std::string>& paths) {
    std::string out = "copy";
    for (const auto& p : paths) out += "\n" + FileURI(p);
    return out;
}

std::vector<std::string> ParseGnomeCopiedFiles(std::string_view text) {
    const std::size_t end = text.find('\n');
    std::string_view verb = text.substr(0, end);
    if (verb.ends_with('\r')) verb.remove_suffix(1);
    if ((verb != "copy" && verb != "cut") || end == std::string_view::npos) return {};
    return pathsOfLines(text.substr(end + 1));
}

std::string Latin1ToUTF8(std::string_view latin1) {
    std::u16string units;
    units.reserve(latin1.size());
    for (unsigned char c : latin1) units.push_back(c);
    return utf16ToUTF8(units);
}

std::string UTF8ToLatin1(std::string_view utf8) {
    std::string out;
    for (char16_t u : utf8ToUTF16(utf8)) {
        // A surrogate pair gives one "?": its low half is skipped.
        if (u >= 0xDC00 && u <= 0xDFFF) continue;
        out.push_back(u <= 0xFF ? static_cast<char>(u) : '?');
    }
    return out;
}

Result<std::string> BMPFromDIB(std::string_view dib) {
    if (dib.size() < kDIBHeaderSize) return fail(fmt::format("DIB 数据过短 ({} 字节)", dib.size()));
    const std::uint32_t headerSize = le32(dib, 0);
    if (headerSize < kDIBHeaderSize || headerSize > dib.size())
        return fail(fmt::format("不支持的 DIB 头大小 {}", headerSize));
    const std::uint16_t bits = le16(dib, 14);
    const std::uint32_t compression = le32(dib, 16);
    const std::uint32_t used = le32(dib, 32);
    // BI_BITFIELDS masks follow a 40-byte header; later headers hold them.
    std::uint64_t offset = kBMPFileHeaderSize + std::uint64_t{headerSize};
    if (headerSize == kDIBHeaderSize && compression == 3) offset += 12;
    if (used != 0)
        offset += std::uint64_t{used} * 4;
    else if (bits <= 8)
        offset += (std::uint64_t{1} << bits) * 4;
    if (offset - kBMPFileHeaderSize > dib.size())
        return fail(fmt::format("DIB 数据长度不足: 需要 {} 字节, 实际 {}", offset - kBMPFileHeaderSize, dib.size()));
    const std::uint64_t fileSize = kBMPFileHeaderSize + dib.size();
    if (fileSize > 0xFFFFFFFFu) return fail(fmt::format("DIB 过大 ({} 字节)", dib.size()));
    std::string out = "BM";
    out.reserve(fileSize);
    putLE32(out, static_cast<std::uint32_t>(fileSize));
    putLE32(out, 0);
    putLE32(out, static_cast<std::uint32_t>(offset));
    out.append(dib);
    return out;
}

Result<std::string> DIBFromBMP(std::string_view bmp) {
    if (bmp.size() < kBMPFileHeaderSize + kDIBHeaderSize || !bmp.starts_with("BM"))
        return fail(fmt::format("不是 BMP 文件 ({} 字节)", bmp.size()));
    return std::string(bmp.substr(kBMPFileHeaderSize));
}

}  // namespace wendaro::desktop
