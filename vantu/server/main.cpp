#include "vantu/server/server_main.h"

// The allocator's own thread gives freed memory back to the system after a
// few seconds, also while no request arrives to prompt it.
extern "C" {
extern const char* const malloc_conf;
const char* const malloc_conf = "background_thread:true";
}

int main(int argc, char** argv) { return vantu::server::server_main(argc, argv); }
