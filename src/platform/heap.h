// How the process's heap is set up before anything else runs. Called once,
// first thing in main(). Implementations: posix/heap.cpp, win32/heap.cpp.
#pragma once

namespace wendaro::platform {

// Clipboard images, frames and transfer buffers are megabytes each and
// short-lived: where the C library would map each one afresh and hand it
// back at once (glibc), so that every copy pays a page fault per 4 KiB again
// (about 30 ms for 8 MiB on a virtual machine), they are served from the heap
// instead and up to 64 MiB of freed memory is kept for later ones.
void keepLargeBuffersInHeap();

}  // namespace wendaro::platform
