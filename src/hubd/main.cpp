#include <cstdio>
#include <filesystem>

#include "hubd/hub_main.h"

int main(int argc, char** argv) { return wendaro::hubd::HubMain(argc, argv); }
