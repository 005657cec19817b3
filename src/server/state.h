// The server's one shared state: the vault path, the one open vault and the
// tokens that reach it, behind one mutex that remembers when an arm died
// while holding it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// Where the running program lies, as the system reports it; none when it
// cannot tell. The connector and the sound file are looked for beside it.
using CurrentExe = std::function<std::optional<std::filesystem::path>()>;

// The system's clock in nanoseconds since 1970, the scale of file times.
using Clock = std::function<std::int64_t()>;

// What the shared state is given at start and keeps unchanged for the
// process's life, so that it is read without the lock.
struct ServerStateOptions {
    // How sync requests reach their servers; tests point the maker's sync
    // service at a loopback fake.
    SyncOptions sync;
    // How the relay client reaches the relay and the own server, and how
    // often its workers wake (3 s); tests point the relay at a loopback fake
    // and shorten the period.
    agents::RelayOptions relay;
    // The running program's path, for the arms that look beside it (the
    // connector, the sound file). Tests point it elsewhere or make it
    // unknown; platform::current_exe when empty.
    CurrentExe current_exe = platform::current_exe;
    // The clock that the vault file's times are measured against to tell a
    // racy stamp. Tests move it on, to stand for a stamp taken long after
    // the file last changed without waiting that long; platform::clock_now_ns
    // when empty.
    Clock clock = platform::clock_now_ns;
};

// What the file system says about a file, enough to tell that something else
// has replaced or rewritten it: size, write time, change time and identity,
// from one look. Every write of ours goes through a rename, so the identity
// changes with each; size and the two times catch a rewrite in place. The
// write time alone is not enough: a writer may put it back (a copy that keeps
// times, a restore), while the change time moves with every write and with
// every setting of the times, and the calls that such tools set a write time
// with cannot set it back. Yet both times move in ticks (FAT's write time in two seconds; a
// file system that keeps no change time gives 0), so a rewrite of the same
// size within one tick keeps them; and a freed identity is reused at once on
// some file systems. So a stamp taken within kRacyWindowNs of either of the
// file's times is "racy": the file may change again within that tick unseen,
// and an equal racy stamp proves nothing until the bytes are compared (git's
// racily-clean rule). A stamp taken later than that would differ from any
// later write's, whatever that writer does to the write time.
struct FileStamp {
    bool exists = false;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    platform::FileIdentity identity{};
    bool racy = false;  // how the stamp was taken, not what the file is
    bool operator==(const FileStamp& other) const {
        return exists == other.exists && size == other.size && modified_ns == other.modified_ns &&
               changed_ns == other.changed_ns && identity == other.identity;
    }
};
inline constexpr std::int64_t kRacyWindowNs = 2'000'000'000;
// The file as it is now; `clock` tells how long ago its times were.
FileStamp file_stamp(const std::filesystem::path& path, const Clock& clock);

// A digest (BLAKE2b, 32 bytes) of the vault file's bytes as the open vault
// last read or wrote them.
using FileDigest = std::array<std::uint8_t, 32>;
FileDigest file_digest(std::string_view bytes);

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

    explicit ServerState(std::filesystem::path vault_path, ServerStateOptions options = {});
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

    // The running program's path. Fixed at start, so it needs no lock.
    std::optional<std::filesystem::path> current_exe() const { return current_exe_(); }
    // The clock for file stamps; likewise fixed at start.
    const Clock& clock() const { return clock_; }

private:
    // The unlocked vault: every token works on this one copy, so what one
    // page saves the others see, and the next write never drops it.
    struct OpenVault {
        Session session;
        FileStamp stamp;  // the file as this copy last read or wrote it
        // and its bytes then; none when it could not be read (a folder in
        // its place, say), which the next write may put right
        std::optional<FileDigest> digest;
    };

    void close_vault();

    const SyncOptions sync_;
    const agents::RelayOptions relay_;
    const CurrentExe current_exe_;
    const Clock clock_;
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
    std::size_t token_count() const;
    bool has_token(const std::string& token) const;

    // Makes `session` the open vault. Its file has just been written or read
    // as bytes of the given digest (file_digest of exactly those bytes), with
    // `stamp` taken before the read (by default the file is looked at now,
    // after the write). Any vault open before is wiped and every older token
    // ends. Returns the new token.
    std::string open_vault(Session session, const FileDigest& digest, std::optional<FileStamp> stamp = std::nullopt);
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
    // Whether the file still is what the open vault last read or wrote. When
    // the answer needed the file's bytes, they are left in `read` (a racy
    // stamp that proves nothing).
    bool file_unchanged(const FileStamp& now, std::optional<std::string>& read);

    ServerState* state_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_;
};

}  // namespace qm::server
