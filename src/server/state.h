// The server's one shared state: the vault path and the unlocked sessions,
// behind one mutex that remembers when an arm died while holding it.
#pragma once

#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "vault/keys.h"

namespace qm::server {

// Session token: 16 random bytes as 32 lower-case hex digits.
inline constexpr std::size_t kSessionTokenBytes = 16;

// Sessions by token. A token is the only key to its session.
using SessionTable = std::unordered_map<std::string, Session>;

// 16 bytes from the cryptographic random source, as lower-case hex.
std::string new_session_token();

// Where the running program lies, as the system reports it; none when it
// cannot tell. The connector and the sound file are looked for beside it.
using CurrentExe = std::function<std::optional<std::filesystem::path>()>;

class ServerState {
public:
    class Lock;

    // `current_exe` defaults to platform::current_exe.
    explicit ServerState(std::filesystem::path vault_path, CurrentExe current_exe = {});
    ~ServerState();
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    // Waits for the one mutex. Look at Lock::poisoned() before touching the
    // state: once an arm has ended by an exception while holding it, every
    // later holder sees the mark until the process ends.
    Lock lock();

    // The running program's path. Fixed at start, so it needs no lock.
    std::optional<std::filesystem::path> current_exe() const { return current_exe_(); }

private:
    const CurrentExe current_exe_;
    std::mutex mutex_;
    bool poisoned_ = false;
    std::filesystem::path vault_path_;
    SessionTable sessions_;
};

// Holds the mutex for its lifetime. If it is destroyed while an exception is
// unwinding through its owner, the state is marked failed ("poisoned"), since
// the sessions may have been left half-changed.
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
    SessionTable& sessions() { return state_->sessions_; }

    // The session of a token, or null.
    Session* find_session(const std::string& token);
    // Adds a session under its token; an older one under the same token is
    // destroyed (its data key zeroed).
    void insert_session(std::string token, Session session);
    // Removes and destroys the token's session; false when there was none.
    bool remove_session(const std::string& token);

private:
    ServerState* state_;
    std::unique_lock<std::mutex> guard_;
    int exceptions_;
};

}  // namespace qm::server
