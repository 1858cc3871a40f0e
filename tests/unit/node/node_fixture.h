// A node for unit tests: its settings, a data folder and a fake desktop
// unless the test hands in another one.
#pragma once

#include <memory>
#include <string>

#include "fake_desktop.h"
#include "node/node.h"

namespace wendaro::testing {

inline std::unique_ptr<node::Node> makeNode(node::Settings settings, const std::string& dataDir,
                                            platform::DesktopPtr desktop = nullptr) {
    node::NodeOptions o;
    o.settings = std::move(settings);
    o.dataDir = dataDir;
    o.desktop = desktop ? std::move(desktop) : std::make_shared<FakeDesktop>();
    return node::Node::NewNode(std::move(o));
}

}  // namespace wendaro::testing
