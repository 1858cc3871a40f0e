#pragma once

namespace wendaro::hubd {

// The whole wendaro-hub program: parse the command line, then either print
// an invitation code, create the release key, publish a release, or serve
// until SIGINT or SIGTERM.
int HubMain(int argc, char** argv);

}  // namespace wendaro::hubd
