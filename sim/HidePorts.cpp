// korrin-hide-ports DIR: hides COM1 to COM9 in DIR behind links that lead
// nowhere, for scripts that set up a working directory (scripts/demo), so the
// convention lives only in PtyLink.
#include "PtyLink.h"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: korrin-hide-ports DIR\n");
        return 2;
    }
    std::string error;
    if (!korrin::sim::HideComPorts(argv[1], error)) {
        std::fprintf(stderr, "korrin-hide-ports: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
