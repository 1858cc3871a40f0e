// A multipart form streamed as a request body: a producer thread writes the
// parts into a bounded pipe while the HTTP client sends what it reads, so no
// file is ever held in memory. Used for forms of several parts (clipboard
// files); a single file goes as a FileForm.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/files.h"
#include "net/multipart.h"
#include "net/pipe.h"

namespace wendaro::proto {

class StreamedForm {
public:
    // Writes the parts; the form is closed after it returns successfully.
    // Runs on the form's own thread.
    using Producer = std::function<Status(net::MultipartWriter&)>;

    // Starts the producer. The returned form must outlive the request that
    // reads its body.
    static Result<std::unique_ptr<StreamedForm>> start(Producer produce);
    // Finishes the form (see finish).
    ~StreamedForm();
    StreamedForm(const StreamedForm&) = delete;
    StreamedForm& operator=(const StreamedForm&) = delete;

    // "multipart/form-data; boundary=...".
    const std::string& contentType() const { return contentType_; }
    // The request body: the form's bytes; fails with the producer's error.
    // One reader at a time.
    std::function<Result<std::size_t>(char*, std::size_t)> body();
    // Ends the upload: a producer still writing (the request ended early) is
    // released with a write error, then joined. Safe to call more than once.
    void finish();

private:
    StreamedForm() = default;

    std::shared_ptr<net::PipeReader> reader_;
    std::string contentType_;
    std::thread producer_;
};

// A form of a single file part whose content goes from the file straight
// into the request's send buffer: no producer thread, no pipe and no copy
// between them. Its bytes are those writeFilePart writes into a form.
class FileForm {
public:
    // Opens the file; fails with "open <path>: <cause>".
    static Result<std::unique_ptr<FileForm>> open(std::string_view field, std::string_view name,
                                                  const std::string& path);
    FileForm(const FileForm&) = delete;
    FileForm& operator=(const FileForm&) = delete;

    // "multipart/form-data; boundary=...".
    const std::string& contentType() const { return contentType_; }
    // The request body; fails with the file's read error. One reader, which
    // the form must outlive.
    std::function<Result<std::size_t>(char*, std::size_t)> body();

private:
    explicit FileForm(InFile file) : file_(std::move(file)) {}
    Result<std::size_t> read(char* buf, std::size_t n);

    InFile file_;
    std::string contentType_;
    std::string head_;  // the boundary and the part's header
    std::string tail_;  // the closing boundary
    enum class Stage { head, file, tail, done } stage_ = Stage::head;
    std::size_t sent_ = 0;  // of head_, then of tail_
};

// A file part named `name` holding the file at path, read in 1 MiB pieces.
Status writeFilePart(net::MultipartWriter& form, std::string_view field, std::string_view name,
                     const std::string& path);

}  // namespace wendaro::proto
