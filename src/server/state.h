// The server's one shared state: the vault path, the one open vault and the
// tokens that reach it, behind one mutex that remembers when an arm died
// while holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "agents/relay.h"
#include "platform/platform.h"
#include "sync/sync_client.h"
#include "vault/keys.h"

namespace qm::server {

// Session token: 16 random bytes as 32 lower-case hex digits.
inline constexpr std::size_t kSessionTokenBytes = 16;

// 16 bytes from the cryptographic random source, as lower-case hex.
std::string new_session_token();

// What the file system says about a file, enough to tell that something else
// has replaced or rewritten it. Every write of ours goes through a rename, so
// the file's identity changes with each write; size and modification time
// catch a rewrite in place (the time moves in coarse steps, so identity is
// what tells two quick replacements apart).
struct FileStamp {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    platform::FileIdentity identity{};
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

// What the session check found when it compared the vault file with the open
// vault.
enum class VaultCheck {
    Current,   // the file is what the open vault last read or wrote
    Reloaded,  // the file changed and was read again under the open data key
    KeyGone,   // the file changed and the open data key no longer fits it: the vault was closed
};

class ServerState {
public:
    class Lock;

    explicit ServerState(std::filesystem::path vault_path, SyncOptions sync = {}, agents::RelayOptions relay = {});
    ~ServerState();
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    // Waits for the one mutex. Look at Lock::poisoned() before touching the
    // state: once an arm has ended by an exception while holding it, every
    // later holder sees the mark until the process ends.
    Lock lock();

    // How sync requests reach their servers. Fixed at start, so it is read
    // without the lock.
    const SyncOptions& sync_options() const { return sync_; }
    // How the relay client reaches the relay, the own server and curl;
    // likewise fixed at start.
    const agents::RelayOptions& relay_options() const { return relay_; }

private:
    // The unlocked vault: every token works on this one copy, so what one
    // page saves the others see, and the next write never drops it.
    struct OpenVault {
        Session session;
        FileStamp stamp;  // the file as this copy last read or wrote it
    };

    void close_vault();

    const SyncOptions sync_;
    const agents::RelayOptions relay_;
    std::mutex mutex_;
    bool poisoned_ = false;
    std::filesystem::path vault_path_;
    std::optional<OpenVault> vault_;
    std::unordered_set<std::string> tokens_;
};

// Holds the mutex for its lifetime. If it is destroyed while an exception is
// unwinding through its owner, the state is marked failed ("poisoned"), since
// the vault may have been left half-changed.
class ServerState::Lock {
public:
    explicit Lock(ServerState& state)
        : state_(&state), guard_(state.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Lock() {
        if (std::uncaught_exceptions() > exceptions_) state_->poisoned_ = true;
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool poisoned() const { return state_->poisoned_; }

    const std::filesystem::path& vault_path() const { return state_->vault_path_; }
    const SyncOptions& sync_options() const { return state_->sync_; }
    const agents::RelayOptions& relay_options() const { return state_->relay_; }

    // The open vault, or null when no token is open.
    Session* vault();
    // How many tokens are open.
    std::size_t token_count() const { return state_->tokens_.size(); }
    bool has_token(const std::string& token) const;

    // Makes `session` the open vault (its file has just been written or read,
    // as `stamp` says; by default the file is looked at now). Any vault open
    // before is wiped and every older token ends. Returns the new token.
    std::string open_vault(Session session, std::optional<FileStamp> stamp = std::nullopt);
    // A further token to the open vault (which must be open).
    std::string add_token();
    // Ends one token; when it was the last, the vault's data key is wiped and
    // its items released. False when the token was not open.
    bool end_token(const std::string& token);

    // Compares the vault file with the open vault and reads it again when
    // something else changed it. A file that is missing or no longer reads
    // as a vault leaves the open vault as it is (its next write puts the
    // last good copy back).
    VaultCheck check_vault_file();
    // Writes the open vault to its file. When the file changed since the open
    // vault last read it, nothing is written (the next session check reads
    // the file again); a failed write leaves the file as it was.
    struct WriteResult {
        enum Kind { Written, Failed, FileChanged } kind = Written;
        std::string error;  // the system's text, when Failed
    };
    WriteResult write_vault();

private:
    ServerState* state_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_;
};

}  // namespace qm::server
