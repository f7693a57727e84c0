#include "vantu/server/server_main.h"

int main(int argc, char** argv) { return vantu::server::server_main(argc, argv); }
