// What the relay client's tests share: the inputs planted beside a vault
// (sync state, settings, agent files), relay options pointed at the fakes, a
// curl that records each call, and the log's lines.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_files.h"
#include "agents/relay.h"
#include "common/build_config.h"
#include "platform/curl_post.h"
#include "support/fake_relay.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"
#include "vault/log.h"
#include "vault/settings.h"

namespace qm::server::testing {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::FakeRelay;
using test_support::HttpAnswer;
using test_support::HttpRequest;
using test_support::kRelayAgentPath;
using test_support::kRelayTgPath;
using test_support::read_text;
using test_support::TempDir;


inline const std::string kSyncToken = "tok-3f9a1c77e2";
inline const std::string kDevice = "dev-7";

// An address of the maker's service: its domain inside a longer host. It is
// never contacted: in relay mode everything goes to the relay.
inline std::string maker_server() { return "https://sync." + std::string(kRelayDomain) + ".example/base"; }

inline void plant_sync(const fs::path& vault, std::string server, std::string device_id = kDevice,
                       std::string token = kSyncToken) {
    SyncState s;
    s.server = std::move(server);
    s.device_id = std::move(device_id);
    s.token = std::move(token);
    ASSERT_TRUE(save_sync_state(vault, s).has_value());
}

inline void plant_settings(const fs::path& vault, std::string language = "ru", bool notify_remote = true) {
    AppSettings s;
    s.language = std::move(language);
    s.notify_remote = notify_remote;
    ASSERT_TRUE(save_settings(vault, s).has_value());
}

inline void plant_list(const fs::path& vault, std::string_view file, const Json& list) {
    ASSERT_TRUE(list.is_array());
    ASSERT_TRUE(agents::write_json_list(agents::agent_file_path(vault, file), agents::JsonList(list.begin(), list.end()))
                    .has_value());
}

inline Json request_entry(std::string id, std::string agent, std::string secret) {
    return {{"id", std::move(id)}, {"agent", std::move(agent)}, {"secret", std::move(secret)}, {"created_at", 1700000000}};
}

// The relay at the fake; announcements sent on the calling thread (so a
// cycle has sent everything when it returns) unless `threads` is set.
inline agents::RelayOptions relay_at(const FakeRelay& relay, std::chrono::milliseconds period = std::chrono::hours(1),
                                     bool threads = false) {
    agents::RelayOptions o;
    agents::point_relay_at(o, relay.url());
    o.period = period;
    if (!threads) o.spawn = [](std::function<void()> body) { body(); };
    return o;
}

// The program log's lines without their time stamps and the start line.
inline std::vector<std::string> log_lines(const fs::path& vault) {
    std::vector<std::string> out;
    std::istringstream in(read_text(log_path(vault)));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("<missing>")) break;
        auto text = line.substr(line.find("] ") + 2);
        if (!text.starts_with("GUI старт")) out.push_back(text);
    }
    return out;
}

// A curl that records every call before it runs the real one: its arguments
// one a line, and all it was given on standard input (the config, then the
// body), each call in files of its own.
class RecordingCurl {
public:
    RecordingCurl() {
        const std::string calls = (dir_.path() / "call.XXXXXX").string();
        test_support::write_text(program_, "#!/bin/sh\n"
                                           "f=$(mktemp '" + calls + "')\n"
                                           "cat > \"$f.in\"\n"
                                           "printf '%s\\n' \"$@\" > \"$f.argv\"\n"
                                           "exec curl \"$@\" < \"$f.in\"\n");
        fs::permissions(program_, fs::perms::owner_all);
    }
    std::string program() const { return program_.string(); }

    struct Call {
        std::vector<std::string> argv;
        std::string url;
        std::vector<std::string> headers;
        std::string body;
    };
    std::vector<Call> calls() const {
        std::vector<Call> out;
        for (const fs::path& argv_file : test_support::files_starting_with(dir_.path(), "call.")) {
            if (argv_file.extension() != ".argv") continue;
            Call c;
            std::istringstream args(read_text(argv_file));
            for (std::string a; std::getline(args, a);) c.argv.push_back(a);
            fs::path in = argv_file;
            in.replace_extension(".in");
            read_config(read_text(in), c);
            out.push_back(std::move(c));
        }
        return out;
    }

private:
    static std::string unquote(std::string_view quoted) {
        std::string out;
        for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
            char ch = quoted[i];
            if (ch == '\\' && i + 2 < quoted.size()) {
                char e = quoted[++i];
                ch = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'v' ? '\v' : e;
            }
            out += ch;
        }
        return out;
    }
    static void read_config(const std::string& text, Call& c) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) break;
            std::string_view line(text.data() + pos, nl - pos);
            pos = nl + 1;
            if (line == "data-binary = \"@-\"") {
                c.body = text.substr(pos);
                return;
            }
            if (line.starts_with("url = ")) c.url = unquote(line.substr(6));
            if (line.starts_with("header = ")) c.headers.push_back(unquote(line.substr(9)));
        }
    }

    TempDir dir_;
    fs::path program_ = dir_.path() / "curl";
};

}  // namespace qm::server::testing
