// Copies between a file and sockets, or between two sockets, made by the
// kernel where the system can (sendfile and splice through a pipe on Linux,
// where the bytes never pass through our memory; overlapped sends beside the
// file reads and large buffers on Windows): the HTTP server's file bodies and
// proxied bodies, and the tunnels' streams. Implementations:
// posix/kernel_copy.cpp and win32/kernel_copy.cpp. No copy raises SIGPIPE
// when the far side has gone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/files.h"
#include "platform/tcp.h"

namespace wendaro::platform {

// One blocking step of a copy: the bytes it moved, or 0 with the system's
// error code (0 with no error: the side read from has ended).
struct Step {
    std::size_t bytes = 0;
    int error = 0;
};

// How the caller bounds each blocking step of a copy (an I/O time-out that
// shuts the socket down when it passes): run() calls step once and returns
// what it returned, with the error the caller chooses (its time-out's) once
// the bound has expired.
class StepBound {
public:
    virtual Step run(const std::function<Step()>& step) = 0;

protected:
    ~StepBound() = default;
};

// How a copy ended.
enum class CopyEnd {
    done,          // every byte asked for was moved
    sourceEnded,   // the file or the source socket ended early
    sourceFailed,  // reading the file or the source socket failed
    sinkEnded,     // the destination took no more bytes
    sinkFailed,    // writing to the destination failed
};
struct Copied {
    CopyEnd end = CopyEnd::done;
    int error = 0;  // the system's error code of the failing step, if it had one
};

// Sends length bytes of file from offset on a plain TCP socket, leaving the
// file's position alone on Linux (sendfile); on Windows in overlapped sends
// of large pieces, each next one read from the file while the last goes out.
// Each blocking step runs under bound.
Copied sendFile(SocketHandle sock, InFile& file, std::uint64_t offset, std::uint64_t length, StepBound& bound);

// What KernelSplice::move moved: bytes taken from the source and bytes
// delivered to the destination (they differ only after a failure), and how
// the move ended.
struct Spliced {
    std::uint64_t in = 0;
    std::uint64_t out = 0;
    Copied how;
};

// Moves bytes from one plain TCP socket to another inside the kernel,
// through a pipe of its own. Owned by one copy at a time.
class KernelSplice {
public:
    virtual ~KernelSplice() = default;
    // Moves length bytes from `from` to `to`; each step runs under the bound
    // of the side it waits for. A fast source is read in batches, so that
    // the copying thread is not woken for every segment. Never more than
    // length bytes are taken from the source.
    virtual Spliced move(SocketHandle from, SocketHandle to, std::uint64_t length, StepBound& fromBound,
                         StepBound& toBound) = 0;
};

// A KernelSplice with a pipe of pipeBytes where the system allows (fewer
// calls per MiB). Fails where the system has no such copy (Windows) or no
// pipe can be made: the caller then copies through its own memory.
Result<std::unique_ptr<KernelSplice>> openKernelSplice(int pipeBytes);

// What one direction of a tunnel's copy tells its connection while it runs.
// The caller owns it; it outlives the copy.
struct CopyWatch {
    // Bytes written to the destination so far, added at every write.
    std::atomic<std::int64_t> delivered{0};
    // A write that moves nothing for this long (the destination takes no
    // byte) asks onStall, on the copying thread, whether to wait on: true
    // waits another stallAfter, false ends the copy. Without onStall the copy
    // waits on.
    Clock::duration stallAfter = std::chrono::seconds(15);
    std::function<bool()> onStall;
};

// Copies from `from` to `to` until from's data ends, either side fails or
// watch.onStall gives up, adding each chunk to counter as soon as it is read
// (no lock per chunk). Then closes to's sending direction, so the far side
// sees the end of the data while the other direction can go on. Returns the
// bytes copied.
std::int64_t copyStream(TcpSocket& from, TcpSocket& to, std::atomic<std::int64_t>& counter, CopyWatch& watch);

}  // namespace wendaro::platform
