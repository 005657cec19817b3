// The quelmora program's entry.
#include <cstdio>
#include <cstdlib>

#include "shell/shell.h"

int main() {
    const int code = qm::shell::shell_main(qm::shell::connector_image());
    // The server thread and the capture-protection thread are detached and
    // still running: the process ends here without tearing down what they use.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}
