#include <cstdlib>  // defines __GLIBC__ on glibc
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "app/agent.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // Clipboard images, frames and transfer buffers are megabytes each and
    // short-lived. By default glibc maps each one afresh and hands it back
    // at once, so every copy pays a page fault per 4 KiB again (about 30 ms
    // for 8 MiB on a virtual machine). Serving them from the heap and keeping
    // up to 64 MiB of freed memory lets later ones reuse faulted-in pages.
    mallopt(M_MMAP_THRESHOLD, 40 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    return wendaro::app::main(argc, argv);
}
