// The agent arms over HTTP: a real server on a free loopback port in a
// temporary folder, with the agent files planted and read directly.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_files.h"
#include "common/bytes.h"
#include "server/server_testing.h"
#include "support/temp_dir.h"
#include "vault/log.h"

namespace qm::agents::testing {

using server::testing::ServerFixture;
using test_support::read_text;
using test_support::write_text;

class AgentApi : public ::testing::Test {
protected:
    ServerFixture f;
    // The arms need the session; a test that opens a real vault puts its
    // token here.
    std::string session_token = server::testing::open_bare_session(f.server->state());

    // A body object without a "token" gets the session's; any other body goes
    // as it is.
    Json call(std::string_view path, const Json& body = Json::object()) {
        Json sent = body;
        if (sent.is_object() && !sent.contains("token")) sent["token"] = session_token;
        return server::testing::post(f.port(), path, sent);
    }
    std::filesystem::path file(std::string_view name) const { return agent_file_path(f.vault, name); }
    void plant_text(std::string_view name, std::string_view bytes) { write_text(file(name), bytes); }
    void plant(std::string_view name, const Json& value) { write_text(file(name), value.dump()); }
    std::string bytes(std::string_view name) const { return read_text(file(name)); }
    // The file as the strict reader sees it (null when it does not read).
    Json stored(std::string_view name) const {
        auto value = parse_agent_file(bytes(name));
        return value ? *value : Json(nullptr);
    }
    // The program log's lines after the start-up line.
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_text(log_path(f.vault)));
        for (std::string line; std::getline(in, line);) {
            auto text = line.substr(line.find("] ") + 2);
            if (!text.starts_with("GUI старт")) out.push_back(text);
        }
        return out;
    }
};

// The current time, read around an operation that reads it once itself.
struct Window {
    std::uint64_t t0 = now_secs();
    std::uint64_t t1 = 0;
    void close() { t1 = now_secs(); }
};

}  // namespace qm::agents::testing
