#include "app/agent.h"
#include "platform/heap.h"

int main(int argc, char** argv) {
    wendaro::platform::keepLargeBuffersInHeap();
    return wendaro::app::main(argc, argv);
}
