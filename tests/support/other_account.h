// A listener of another account on this computer: the qm-listen tool started
// through runuser as "nobody". Starting programs as another account needs
// root (CI runs as root); elsewhere the tests that need it are skipped.
// POSIX only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace qm::test_support {

// Why programs cannot be started as another account here; none when they can.
std::optional<std::string> other_account_unavailable();

class OtherAccountListener {
public:
    // Binds `address` ("127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1",
    // "::1") at `port` (0: any free one) as the account "nobody".
    OtherAccountListener(const std::string& address, std::uint16_t port);
    ~OtherAccountListener();
    OtherAccountListener(const OtherAccountListener&) = delete;
    OtherAccountListener& operator=(const OtherAccountListener&) = delete;

    // The port it listens on; 0 when it did not start (error() says why).
    std::uint16_t port() const { return port_; }
    const std::string& error() const { return error_; }

    // Takes the first waiting connection, keeps it and closes the listener:
    // the port is free again while that connection stays the other
    // account's. False when the listener did not say it had done so.
    bool let_go();

    struct Received {
        long connections = -1;
        long long bytes = -1;
    };
    // Stops the listener after it has taken every waiting connection and read
    // each to its end: how many there were and how many bytes they sent.
    Received finish();

private:
    TempDir dir_{"qm-other-"};
    pid_t pid_ = -1;
    int input_ = -1;   // the listener's standard input
    int output_ = -1;  // its standard output
    std::uint16_t port_ = 0;
    std::string error_;
    std::optional<Received> received_;
};

}  // namespace qm::test_support
