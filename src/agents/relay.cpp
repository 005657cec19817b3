#include "agents/relay.h"

namespace qm::agents {

void send_remote_notification(const std::filesystem::path&, std::string_view, std::string_view,
                              std::string_view, std::string_view) {}

}  // namespace qm::agents
