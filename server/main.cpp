// Quorvanel Database Server: program entry point.
// The server component and its network endpoints are not built yet; until they are, the
// program reports its version and the libraries it carries, and ends.
#include <cstdio>

int main() {
    std::printf("Quorvanel Database Server %s\n", QVL_VERSION);
    std::printf(
        "The core runtime, value types, encryption and compression libraries are built;\n"
        "the database engines and the network server are not yet, so there is nothing to serve.\n");
    return 0;
}
