#pragma once

namespace wendaro::hubd {

// The whole wendaro-hub program: parse the command line, then either print
// an invitation code or serve until SIGINT or SIGTERM.
int HubMain(int argc, char** argv);

}  // namespace wendaro::hubd
