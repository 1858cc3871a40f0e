// The byte layouts clipboard contents take on an X selection, next to the
// CF_ forms the rest of the program uses: file lists as text/uri-list and as
// the x-special/gnome-copied-files list file managers paste, Latin-1 text
// (the STRING target), and the image/bmp file around a CF_DIB block. Pure
// functions over values, thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace wendaro::desktop {

// A local path as a file URI: "file://" and the path with every byte that is
// not an unreserved character or "/" written as %XX (upper-case hex).
std::string FileURI(std::string_view path);

// The paths as text/uri-list: one file URI per line, each ended by CR LF.
std::string BuildURIList(const std::vector<std::string>& paths);
// The local paths of a text/uri-list, in order: lines ending in LF or CR LF,
// comments ("#") and blank lines skipped, "file:///p", "file://localhost/p"
// and "file:/p" decoded to "/p". URIs of other schemes or hosts, and paths
// that decode to a NUL byte, are left out.
std::vector<std::string> ParseURIList(std::string_view text);

// The gnome-copied-files list: "copy", then one file URI per line, with no
// line end after the last.
std::string BuildGnomeCopiedFiles(const std::vector<std::string>& paths);
// Its paths when the first line is "copy" or "cut"; nothing otherwise.
std::vector<std::string> ParseGnomeCopiedFiles(std::string_view text);

// Latin-1 bytes as UTF-8.
std::string Latin1ToUTF8(std::string_view latin1);
// UTF-8 as Latin-1; characters outside it become "?", invalid bytes too.
std::string UTF8ToLatin1(std::string_view utf8);

// The BITMAPFILEHEADER in front of a CF_DIB block in a .bmp file.
inline constexpr std::size_t kBMPFileHeaderSize = 14;

// The .bmp file of a CF_DIB block: the file header ("BM", the file size and
// the offset of the pixels past the header, colour masks and palette), then
// the block unchanged. Fails on a block shorter than its header says.
Result<std::string> BMPFromDIB(std::string_view dib);
// The CF_DIB block of a .bmp file: everything after the file header. Fails
// without the "BM" signature or a DIB header after it.
Result<std::string> DIBFromBMP(std::string_view bmp);

}  // namespace wendaro::desktop
