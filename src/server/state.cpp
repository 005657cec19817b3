#include "server/state.h"

#include <array>
#include <cstdint>

#include "common/bytes.h"
#include "platform/platform.h"

namespace qm::server {

std::string new_session_token() {
    std::array<std::uint8_t, kSessionTokenBytes> bytes{};
    random_bytes(bytes);
    return to_hex(bytes);
}

ServerState::ServerState(std::filesystem::path vault_path, CurrentExe current_exe)
    : current_exe_(current_exe ? std::move(current_exe) : CurrentExe(platform::current_exe)),
      vault_path_(std::move(vault_path)) {}

ServerState::~ServerState() {
    while (!sessions_.empty()) {
        auto node = sessions_.extract(sessions_.begin());
        drop_session(std::move(node.key()), std::move(node.mapped()));
    }
}

ServerState::Lock ServerState::lock() { return Lock(*this); }

Session* ServerState::Lock::find_session(const std::string& token) {
    auto it = state_->sessions_.find(token);
    return it == state_->sessions_.end() ? nullptr : &it->second;
}

void ServerState::Lock::insert_session(std::string token, Session session) {
    auto& table = state_->sessions_;
    if (auto old = table.extract(token)) drop_session(std::move(old.key()), std::move(old.mapped()));
    table.emplace(std::move(token), std::move(session));
}

bool ServerState::Lock::remove_session(const std::string& token) {
    auto node = state_->sessions_.extract(token);
    if (!node) return false;
    drop_session(std::move(node.key()), std::move(node.mapped()));
    return true;
}

}  // namespace qm::server
