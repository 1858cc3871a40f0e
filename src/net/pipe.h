// An in-process pipe: one thread writes a body (a multipart form, say) while
// another streams it out, for example as a chunked request body. Buffering
// is bounded, so a fast producer waits for the consumer instead of growing
// memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "net/http.h"

namespace wendaro::net {

struct PipeState;

// The reading end. read() blocks until data arrives, returns 0 once the
// writer has closed and everything is read, or fails with the writer's
// closeWithError error. Closing or destroying the reader makes pending and
// later writes fail with "io: read/write on closed pipe". One reading thread;
// close() may be called from any thread (to cancel, for instance from a
// Context callback).
class PipeReader : public BodyReader {
public:
    explicit PipeReader(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
    PipeReader(PipeReader&&) noexcept = default;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader() override;
    Result<std::size_t> read(char* buf, std::size_t n) override;
    void close();
    // Later writes fail with err instead.
    void closeWithError(Error err);
private:
    std::shared_ptr<PipeState> s_;
};

// The writing end. write() copies into the pipe's buffer, blocking while it
// is full. Destroying a writer that was not closed ends the reader's data
// with "unexpected EOF", so a producer that gave up early never looks like a
// complete body. One writing thread; close() may be called from any thread.
class PipeWriter {
public:
    explicit PipeWriter(std::shared_ptr<PipeState> s) : s_(std::move(s)) {}
    PipeWriter(PipeWriter&&) noexcept = default;
    PipeWriter& operator=(PipeWriter&&) noexcept;
    ~PipeWriter();
    Status write(std::string_view data);
    // The reader gets 0 after the buffered data.
    void close();
    // The reader gets err after the buffered data.
    void closeWithError(Error err);
private:
    std::shared_ptr<PipeState> s_;
};

struct Pipe {
    PipeReader reader;
    PipeWriter writer;
};

constexpr std::size_t defaultPipeBuffer = 1 << 20;
Pipe makePipe(std::size_t bufferBytes = defaultPipeBuffer);

}  // namespace wendaro::net
