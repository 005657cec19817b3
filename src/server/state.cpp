#include "server/state.h"

#include <array>
#include <cstdint>
#include <system_error>

#include "common/bytes.h"
#include "common/file.h"
#include "vault/items.h"
#include "vault/log.h"
#include "vault/vault_file.h"

namespace qm::server {

namespace fs = std::filesystem;

std::string new_session_token() {
    std::array<std::uint8_t, kSessionTokenBytes> bytes{};
    random_bytes(bytes);
    return to_hex(bytes);
}

FileStamp file_stamp(const fs::path& path) {
    std::error_code ec;
    FileStamp stamp;
    stamp.size = fs::file_size(path, ec);
    if (ec) return {};
    stamp.modified = fs::last_write_time(path, ec);
    if (ec) return {};
    auto identity = platform::file_identity(path);
    if (!identity) return {};
    stamp.identity = *identity;
    stamp.exists = true;
    return stamp;
}

ServerState::ServerState(fs::path vault_path, SyncOptions sync, agents::RelayOptions relay)
    : sync_(std::move(sync)), relay_(std::move(relay)), vault_path_(std::move(vault_path)) {}

ServerState::~ServerState() { close_vault(); }

void ServerState::close_vault() {
    tokens_.clear();
    if (vault_) {
        Session session = std::move(vault_->session);
        vault_.reset();
        drop_session(std::move(session));
    }
}

ServerState::Lock ServerState::lock() { return Lock(*this); }

Session* ServerState::Lock::vault() { return state_->vault_ ? &state_->vault_->session : nullptr; }

bool ServerState::Lock::has_token(const std::string& token) const {
    return state_->vault_ && state_->tokens_.contains(token);
}

std::string ServerState::Lock::open_vault(Session session, std::optional<FileStamp> stamp) {
    state_->close_vault();
    state_->vault_.emplace(OpenVault{std::move(session), stamp ? *stamp : file_stamp(state_->vault_path_)});
    return add_token();
}

std::string ServerState::Lock::add_token() {
    std::string token = new_session_token();
    state_->tokens_.insert(token);
    return token;
}

bool ServerState::Lock::end_token(const std::string& token) {
    if (state_->tokens_.erase(token) == 0) return false;
    if (state_->tokens_.empty()) state_->close_vault();
    return true;
}

namespace {

// Whether some record of `file` opens under the open data key: after a
// password change elsewhere the wrapped key differs, while the data key (and
// so every record) stays the same.
bool records_open_under(const Vault& file, const Key32& dek) {
    for (const auto& item : file.items) {
        if (decrypt_item(item, dek)) return true;
    }
    return false;
}

}  // namespace

VaultCheck ServerState::Lock::check_vault_file() {
    auto& open = state_->vault_;
    if (!open) return VaultCheck::Current;
    const fs::path& path = state_->vault_path_;
    FileStamp now = file_stamp(path);
    if (now == open->stamp) return VaultCheck::Current;

    std::optional<Vault> file;
    if (auto text = read_file(path)) {
        if (auto parsed = vault_from_json(*text)) file = std::move(*parsed);
    }
    if (!now.exists || !file) {
        // Gone, or no vault any more: the open copy is the last good one, and
        // the next write puts it back.
        open->stamp = now;
        return VaultCheck::Current;
    }
    Session& session = open->session;
    bool same_keys = file->salt_b64 == session.salt_b64 && file->wrapped_dek == session.wrapped_dek;
    if (!same_keys && !records_open_under(*file, session.dek)) {
        // Another vault, or one whose data key cannot be shown to be ours:
        // nothing of it may be mixed with the open one.
        append_log(path, "vault заменён другим хранилищем: сессии закрыты");
        state_->close_vault();
        return VaultCheck::KeyGone;
    }
    session.salt_b64 = std::move(file->salt_b64);
    session.wrapped_dek = std::move(file->wrapped_dek);
    session.items = std::move(file->items);
    open->stamp = now;
    return VaultCheck::Reloaded;
}

ServerState::Lock::WriteResult ServerState::Lock::write_vault() {
    auto& open = state_->vault_;
    if (!open) return {WriteResult::Failed, "no open vault"};
    const fs::path& path = state_->vault_path_;
    if (file_stamp(path) != open->stamp) return {WriteResult::FileChanged, {}};
    // The text of an open vault cannot fail to form here, so "не удалось
    // сериализовать vault" has no cause in this program.
    auto written = write_file(path, vault_to_json(open->session));
    if (!written) return {WriteResult::Failed, written.error().message};
    open->stamp = file_stamp(path);
    return {};
}

}  // namespace qm::server
