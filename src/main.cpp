#include "app/agent.h"

int main(int argc, char** argv) { return wendaro::app::main(argc, argv); }
