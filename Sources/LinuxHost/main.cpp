// Entry of the vantufs command.
#include "LinuxHost/VantufsCommand.h"

int main(int argc, char** argv) { return vantu::host::runVantufs(argc, argv); }
