// Quorvanel Database Server: the program's entry point; the daemon lives in server_shell.
#include "server/daemon/server_shell.h"

int main(int argc, char** argv) {
    return qvl::RunServerProgram(argc, argv);
}
