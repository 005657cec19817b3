// Arbitrary bytes as one connection's input: head reading, head parsing, the
// length rules, the body, JSON parsing and dispatch through the program's
// router, all without a network. The input arrives in pieces whose sizes the
// first byte chooses, so the reading loops see short reads too.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "server/http.h"
#include "server/router.h"
#include "server/state.h"

namespace {

class MemoryConnection final : public qm::server::Connection {
public:
    MemoryConnection(const std::uint8_t* data, std::size_t size, std::size_t piece)
        : data_(data), size_(size), piece_(piece) {}
    qm::Status set_receive_timeout(std::chrono::milliseconds) override { return {}; }
    qm::Result<std::size_t> receive(std::span<std::uint8_t> out) override {
        std::size_t n = std::min({out.size(), size_ - pos_, piece_});
        std::copy(data_ + pos_, data_ + pos_ + n, out.data());
        pos_ += n;
        return n;
    }
    qm::Status send(qm::ByteView head, qm::ByteView body) override {
        sent_ += head.size() + body.size();
        return {};
    }
    // A program of the user's own: the request goes on to the router.
    bool peer_is_own_account() override { return true; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t piece_;
    std::size_t pos_ = 0;
    std::size_t sent_ = 0;
};

std::filesystem::path fuzz_vault() {
    // A folder that does not exist: arms find no vault and can write none.
    return std::filesystem::temp_directory_path() / "qm-http-fuzz-no-such-folder" / "vault.json";
}

}  // namespace

// Some open arms reach the user's folders and start programs: autostart and
// the AI client's configuration go below HOME or XDG_CONFIG_HOME, the file
// manager and curl are looked up on PATH. Under /dev/null no folder can be
// made and no program found, so a fuzzed request changes nothing outside and
// starts nothing.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("HOME", "/dev/null/home", 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("PATH", "/dev/null", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t piece = (data[0] % 16 == 0) ? qm::server::kReceiveChunk : 1 + data[0] * 37u;
    static qm::server::ServerState state(fuzz_vault());
    qm::server::ConnectionOptions options;
    options.port = 8097;
    MemoryConnection connection(data + 1, size - 1, piece);
    qm::server::handle_connection(connection, state, options);
    // The head parser on its own, on the raw input.
    (void)qm::server::parse_head(std::string_view(reinterpret_cast<const char*>(data), size), 8097);
    return 0;
}
