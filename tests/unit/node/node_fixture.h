// A node for unit tests: its settings, a data folder, and a fake desktop and
// a fake system unless the test hands in others.
#pragma once

#include <memory>
#include <string>

#include "fake_desktop.h"
#include "fake_system.h"
#include "node/node.h"

namespace wendaro::testing {

inline std::unique_ptr<node::Node> makeNode(node::Settings settings, const std::string& dataDir,
                                            platform::Desktop desktop = {}, platform::SystemPtr system = nullptr) {
    node::NodeOptions o;
    o.settings = std::move(settings);
    o.dataDir = dataDir;
    o.desktop = desktop.clipboard ? std::move(desktop) : platform::wholeDesktop(std::make_shared<FakeDesktop>());
    o.system = system ? std::move(system) : std::make_shared<FakeSystem>();
    return node::Node::NewNode(std::move(o));
}

}  // namespace wendaro::testing
