// Streaming multipart/form-data: a reader that hands out each part as a
// BodyReader (uploads of several GB go straight to disk, never into memory)
// and a writer that emits a form to a byte sink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "net/http.h"

namespace wendaro::net {

// Parses a media type with parameters ("form-data; name=\"f\"; filename*=...").
// Type and parameter names come back lower-cased; RFC 2231 extended and
// continued parameters are decoded (only UTF-8 and US-ASCII charsets). Fails
// with "mime: no media type", "mime: invalid media parameter" and the like.
struct MediaType {
    std::string type;
    std::map<std::string, std::string> params;
};
Result<MediaType> parseMediaType(std::string_view value);

class MultipartReader;

// One part of a form. Reading it streams the part's content and returns 0 at
// its end; a body that ends inside the part fails with "unexpected EOF". A
// part is valid until the next call of nextPart() on its reader, after which
// it reads as empty. Not thread-safe.
class Part : public BodyReader {
public:
    Result<std::size_t> read(char* buf, std::size_t n) override;

    const Headers& headers() const { return headers_; }
    // The "name" parameter of a form-data Content-Disposition, else "".
    const std::string& formName() const { return formName_; }
    // The file name as the sender gave it, reduced to what follows its last
    // '/'. Backslashes, "..", drive letters and the like are kept: callers
    // must sanitize it before using it as a path.
    const std::string& fileName() const { return fileName_; }

    struct State;
private:
    friend class MultipartReader;
    Part(std::shared_ptr<State> state, std::uint64_t id, Headers headers);
    std::shared_ptr<State> state_;
    std::uint64_t id_;
    Headers headers_;
    std::string formName_;
    std::string fileName_;
};

// Pulls parts from a multipart/form-data body. The body reader must outlive
// the MultipartReader and its parts. Memory use is a fixed buffer (256 KiB)
// whatever the size of the parts.
class MultipartReader {
public:
    // Fails with "request Content-Type isn't multipart/form-data" or
    // "no multipart boundary param in Content-Type".
    static Result<MultipartReader> create(std::string_view contentType, BodyReader& body);
    // A reader for a body with a known boundary.
    MultipartReader(std::string boundary, BodyReader& body);

    MultipartReader(MultipartReader&&) noexcept;
    MultipartReader& operator=(MultipartReader&&) noexcept;
    ~MultipartReader();

    // The next part, skipping what is unread of the previous one; null after
    // the closing boundary. A body that ends early fails with
    // "multipart: NextPart: EOF"; a part header block over maxHeaderBytes
    // fails with "multipart: message too large".
    Result<std::unique_ptr<Part>> nextPart();

    static constexpr std::size_t maxHeaderBytes = 10 << 10;

private:
    std::shared_ptr<Part::State> state_;
};

// Writes a multipart/form-data body to a sink, part after part. Not
// thread-safe; the sink's first error is returned and ends the form.
class MultipartWriter {
public:
    using Sink = std::function<Status(std::string_view)>;

    // A writer with a random 60-character boundary.
    static Result<MultipartWriter> create(Sink sink);
    MultipartWriter(Sink sink, std::string boundary);

    const std::string& boundary() const { return boundary_; }
    // "multipart/form-data; boundary=..."
    std::string contentType() const;

    // Starts a part with the given header fields, written in this order.
    Status createPart(const std::vector<std::pair<std::string, std::string>>& fields);
    // Starts a file part: form-data with name and filename, and
    // "Content-Type: application/octet-stream".
    Status createFormFile(std::string_view field, std::string_view filename);
    Status createFormField(std::string_view name);
    // Content of the current part.
    Status write(std::string_view data);
    // Writes the closing boundary; no part may follow.
    Status close();

private:
    Status emit(std::string_view s);
    Sink sink_;
    std::string boundary_;
    bool inPart_ = false;
    bool closed_ = false;
    Status failed_;
};

// The Content-Disposition parameter value escaping of form headers: '\' and
// '"' are backslash-escaped; CR and LF become %0D and %0A so a name cannot
// break out of its header line.
std::string escapeFormQuotes(std::string_view s);

}  // namespace wendaro::net
