#include "server/state.h"

#include <array>
#include <cstdint>
#include <system_error>

#include <sodium.h>

#include "common/bytes.h"
#include "common/file.h"
#include "platform/platform.h"
#include "vault/items.h"
#include "vault/key.h"
#include "vault/log.h"
#include "vault/vault_file.h"

namespace qm::server {

namespace fs = std::filesystem;

std::string new_session_token() {
    std::array<std::uint8_t, kSessionTokenBytes> bytes{};
    random_bytes(bytes);
    return to_hex(bytes);
}

FileStamp file_stamp(const fs::path& path, const Clock& clock) {
    auto status = platform::file_status(path);
    if (!status) return {};
    FileStamp stamp;
    stamp.exists = true;
    stamp.size = status->size;
    stamp.modified_ns = status->modified_ns;
    stamp.changed_ns = status->changed_ns;
    stamp.identity = status->identity;
    // Taken after the look, so a time in the future (another clock) counts
    // as racy too. Either time counts: a write time put back far into the
    // past says nothing about a change time still within its tick.
    const std::int64_t now = clock();
    stamp.racy = now - status->modified_ns < kRacyWindowNs || now - status->changed_ns < kRacyWindowNs;
    return stamp;
}

FileDigest file_digest(std::string_view bytes) {
    ensure_sodium();
    FileDigest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    return digest;
}

ServerState::ServerState(fs::path vault_path, ServerStateOptions options)
    : sync_(std::move(options.sync)),
      relay_(std::move(options.relay)),
      current_exe_(options.current_exe ? std::move(options.current_exe) : CurrentExe(platform::current_exe)),
      clock_(options.clock ? std::move(options.clock) : Clock(platform::clock_now_ns)),
      vault_path_(std::move(vault_path)) {}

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

std::size_t ServerState::Lock::token_count() const { return state_->tokens_.size(); }

bool ServerState::Lock::has_token(const std::string& token) const {
    return state_->vault_ && state_->tokens_.contains(token);
}

std::string ServerState::Lock::open_vault(Session session, const FileDigest& digest,
                                          std::optional<FileStamp> stamp) {
    state_->close_vault();
    state_->vault_.emplace(
        OpenVault{std::move(session), stamp ? *stamp : file_stamp(state_->vault_path_, state_->clock_), digest});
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

bool ServerState::Lock::file_unchanged(const FileStamp& now, std::optional<std::string>& read) {
    OpenVault& open = *state_->vault_;
    if (now != open.stamp) return false;
    // Taken well after both of the file's times, the stored stamp would
    // differ from any later write's.
    if (!open.stamp.racy) return true;
    auto text = read_file(state_->vault_path_);
    if (!text) {
        // Unchanged only when it could not be read last time either.
        if (open.digest) return false;
    } else if (!open.digest || file_digest(*text) != *open.digest) {
        read = std::move(*text);
        return false;
    }
    // The same bytes: a fresh stamp, which stops being racy once the file's
    // times lie far enough back.
    open.stamp = now;
    return true;
}

VaultCheck ServerState::Lock::check_vault_file() {
    auto& open = state_->vault_;
    if (!open) return VaultCheck::Current;
    const fs::path& path = state_->vault_path_;
    FileStamp now = file_stamp(path, state_->clock_);
    std::optional<std::string> read;
    if (file_unchanged(now, read)) return VaultCheck::Current;

    if (!read) {
        if (auto text = read_file(path)) read = std::move(*text);
    }
    std::optional<Vault> file;
    if (read) {
        if (auto parsed = vault_from_json(*read)) file = std::move(*parsed);
    }
    if (!now.exists || !file) {
        // Gone, or no vault any more: the open copy is the last good one, and
        // the next write puts it back.
        open->stamp = now;
        open->digest = read ? std::optional<FileDigest>(file_digest(*read)) : std::nullopt;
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
    open->digest = file_digest(*read);
    return VaultCheck::Reloaded;
}

ServerState::Lock::WriteResult ServerState::Lock::write_vault() {
    auto& open = state_->vault_;
    if (!open) return {WriteResult::Failed, "no open vault"};
    const fs::path& path = state_->vault_path_;
    std::optional<std::string> read;
    if (!file_unchanged(file_stamp(path, state_->clock_), read)) return {WriteResult::FileChanged, {}};
    // The text of an open vault cannot fail to form here, so "не удалось
    // сериализовать vault" has no cause in this program.
    std::string text = vault_to_json(open->session);
    auto written = write_file(path, text);
    if (!written) return {WriteResult::Failed, written.error().message};
    open->stamp = file_stamp(path, state_->clock_);
    open->digest = file_digest(text);
    return {};
}

}  // namespace qm::server
