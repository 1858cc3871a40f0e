#include "net/sniff.h"

#include <cstdint>

namespace wendaro::net {

namespace {

bool isSniffWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

bool hasPrefix(std::string_view d, std::string_view p) { return d.size() >= p.size() && d.substr(0, p.size()) == p; }

// Pattern bytes compared under a mask.
bool masked(std::string_view d, std::string_view mask, std::string_view pat) {
    if (d.size() < pat.size()) return false;
    for (std::size_t i = 0; i < pat.size(); ++i)
        if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pat[i]))
            return false;
    return true;
}

// An HTML tag opening, in any letter case, followed by a space or '>'.
bool htmlTag(std::string_view d, std::string_view tag) {
    if (d.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(d[i]);
        if (tag[i] >= 'A' && tag[i] <= 'Z') b &= 0xDF;
        if (b != static_cast<unsigned char>(tag[i])) return false;
    }
    char end = d[tag.size()];
    return end == ' ' || end == '>';
}

bool mp4(std::string_view d) {
    if (d.size() < 12) return false;
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(d[i])); };
    std::uint32_t box = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
    if (d.size() < box || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
    for (std::size_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the major brand's version
        if (d.substr(st, 3) == "mp4") return true;
    }
    return false;
}

using namespace std::string_view_literals;

}  // namespace

std::string detectContentType(std::string_view data) {
    if (data.size() > 512) data = data.substr(0, 512);
    std::size_t ws = 0;
    while (ws < data.size() && isSniffWS(static_cast<unsigned char>(data[ws]))) ++ws;
    auto text = data.substr(ws);

    static const std::string_view htmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                                "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                                "<B",             "<BODY", "<BR",    "<P",     "<!--"};
    for (auto tag : htmlTags)
        if (htmlTag(text, tag)) return "text/html; charset=utf-8";
    if (hasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";
    if (hasPrefix(data, "%PDF-")) return "application/pdf";
    if (hasPrefix(data, "%!PS-Adobe-")) return "application/postscript";
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
    if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
    if (masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

    struct Exact {
        std::string_view sig;
        const char* type;
    };
    static const Exact images[] = {
        {"\x00\x00\x01\x00"sv, "image/x-icon"},
        {"\x00\x00\x02\x00"sv, "image/x-icon"},
        {"BM", "image/bmp"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
    };
    for (const auto& e : images)
        if (hasPrefix(data, e.sig)) return e.type;
    const auto riff = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
    if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv))
        return "image/webp";
    if (hasPrefix(data, "\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
    if (hasPrefix(data, "\xFF\xD8\xFF")) return "image/jpeg";

    if (hasPrefix(data, ".snd")) return "audio/basic";
    if (masked(data, riff, "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
    if (hasPrefix(data, "ID3")) return "audio/mpeg";
    if (hasPrefix(data, "OggS\x00"sv)) return "application/ogg";
    if (hasPrefix(data, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (masked(data, riff, "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
    if (masked(data, riff, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
    if (mp4(data)) return "video/mp4";
    if (hasPrefix(data, "\x1A\x45\xDF\xA3")) return "video/webm";

    // 34 bytes of anything, then "LP".
    if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
    static const Exact others[] = {
        {"\x00\x01\x00\x00"sv, "font/ttf"},
        {"OTTO", "font/otf"},
        {"ttcf", "font/collection"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\x1F\x8B\x08", "application/x-gzip"},
        {"PK\x03\x04", "application/zip"},
        {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
        {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
        {"\x00\x61\x73\x6D"sv, "application/wasm"},
    };
    for (const auto& e : others)
        if (hasPrefix(data, e.sig)) return e.type;

    // Text unless a control byte that text never holds shows up.
    for (unsigned char b : text) {
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace wendaro::net
