// The local web console: the loopback HTTP service behind the browser page.
// Handler builds the whole router once from the node; every endpoint either
// answers from the local node or asks the node to forward a request to the
// active device. The console keeps no state of its own and has no login:
// it is reached only through its loopback listener, and LoopbackGate keeps
// other web sites a browser visits from using it (see gate.h).
#pragma once

#include "net/http.h"
#include "node/node.h"

namespace wendaro::console {

// A fresh router with every console route. Holds a reference to node, which
// must outlive it. Thread-safe: requests run on many threads at once.
net::Handler Handler(node::Node& node);

}  // namespace wendaro::console
