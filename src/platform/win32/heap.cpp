#include "platform/heap.h"

namespace wendaro::platform {

// The Windows heap has no such setting: large blocks come from the system
// and go back to it as they are.
void keepLargeBuffersInHeap() {}

}  // namespace wendaro::platform
