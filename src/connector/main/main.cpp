// quelmora-mcp: the agent connector that AI clients start.
#include "connector/connector_main.h"
#include "platform/console.h"

int main(int argc, char** argv) {
    return qm::connector::connector_main(qm::platform::program_arguments(argc, argv));
}
