// Quorvanel Database Server: program entry point.
// The server component and its network endpoints are not built yet; until they are, the
// program starts the expression services and the dataset layer (with the engines), reports its
// version and what it carries, and ends.
#include <cstdio>

#include "dataset/datasets.h"
#include "sqlexpr/expression.h"

int main() {
    qvl::InstallExpressionServices();
    qvl::StartDatasets();
    std::printf("Quorvanel Database Server %s\n", QVL_VERSION);
    std::printf(
        "The core runtime, value types, encryption, compression, the memory and temporary\n"
        "engines, the database file with its catalogue and the SQL expression library are built;\n"
        "disk tables, the SQL processor and the network server are not yet, so there is nothing\n"
        "to serve.\n");
    qvl::StopDatasets();
    return 0;
}
