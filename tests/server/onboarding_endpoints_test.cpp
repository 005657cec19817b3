// The onboarding arms over HTTP, against the real server on a free port, with
// HOME and XDG_CONFIG_HOME in a temporary folder: the connector's entry as
// text and written into the AI client's configuration file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/file.h"
#include "server/onboarding_endpoints.h"
#include "server_testing.h"
#include "support/temp_dir.h"
#include "user_env.h"
#include "vault/log.h"
#include "vault/settings.h"

namespace qm::server {
namespace {

namespace fs = std::filesystem;
using test_support::files_starting_with;
using test_support::read_text;
using test_support::write_text;

TEST(OnboardingFinish, SetsOnboardingDoneAndKeepsTheRest) {
    testing::UserEnv env;
    auto server = testing::start_server(env.vault, env.program);
    AppSettings stored;
    stored.lock_minutes = 42;
    stored.language = "en";
    ASSERT_TRUE(save_settings(env.vault, stored).has_value());

    // The reply must be exactly {"ok": true}. The expected settings then differ from the stored
    // ones only in onboarding_done, so comparing the whole loaded struct shows that lock_minutes
    // 42 and language "en" came through unchanged.
    EXPECT_EQ(testing::post(server->port(), "/api/onboarding/finish", nullptr), Json({{"ok", true}}));
    stored.onboarding_done = true;
    EXPECT_EQ(load_settings(env.vault), stored);

    // A file that cannot be written: the system's text, without a prefix.
    fs::remove(env.vault_dir / "settings.json");
    // A directory with a child in it now sits where settings.json goes, so the arm cannot write
    // the file. Its error text must be the system's own message: exact for EISDIR off Windows, and
    // only the "(os error " marker on Windows.
    fs::create_directories(env.vault_dir / "settings.json" / "blocker");
    std::string err = testing::post(server->port(), "/api/onboarding/finish", nullptr).value("error", "");
#ifdef _WIN32
    EXPECT_TRUE(err.find("(os error ") != std::string::npos) << err;
#else
    EXPECT_EQ(err, os_error_text(EISDIR));
#endif
}

// A text as a JSON string, quotes included.
std::string quoted(const std::string& text) { return Json(text).dump(); }

// The document as the arms write it: two spaces, sorted keys, no final line
// break. The two values are JSON strings, quotes included.
std::string entry_text(const std::string& connector, const std::string& vault) {
    // The result holds the connector path as the command and the vault as the value after
    // "--vault". Callers pass both already quoted, for example quoted("./quelmora-mcp"), which
    // gives "\"./quelmora-mcp\"".
    return "{\n"
           "  \"mcpServers\": {\n"
           "    \"quelmora\": {\n"
           "      \"args\": [\n"
           "        \"--vault\",\n"
           "        " + vault + "\n"
           "      ],\n"
           "      \"command\": " + connector + "\n"
           "    }\n"
           "  }\n"
           "}";
}

// The vault folder has Cyrillic in its name and the program folder has a space. Both must come out
// in the reply as their plain UTF-8 path text, inside the entry and in the two separate members.
TEST(AgentConfig, TheExactTextForAPathWithSpacesAndCyrillic) {
    testing::UserEnv env;
    const fs::path vault = env.dir.path() / path_from_utf8("Мой сейф") / "vault.json";
    const fs::path program = env.dir.path() / "Quel Mora" / "quelmora";
    auto server = testing::start_server(vault, program);

    // The connector is expected beside the program, named by UserEnv::kConnectorName, not at the
    // program path itself.
    const std::string connector = path_text(program.parent_path() / path_from_utf8(testing::UserEnv::kConnectorName));
    EXPECT_EQ(testing::post(server->port(), "/api/onboarding/agent-config", nullptr),
              Json({{"ok", true},
                    {"config", entry_text(quoted(connector), quoted(path_text(vault)))},
                    {"mcp_path", connector},
                    {"vault_path", path_text(vault)}}));
}

// agent_config_text is called directly with Windows paths. Each backslash comes out doubled by
// JSON escaping, while the Cyrillic name stays as written.
TEST(AgentConfig, WindowsPathsComeOutWithBackslashesDoubled) {
    EXPECT_EQ(agent_config_text("C:\\Program Files\\QuelMora\\quelmora-mcp.exe",
                                "C:\\Users\\Анна\\AppData\\Roaming\\QuelMora\\vault.json"),
              entry_text("\"C:\\\\Program Files\\\\QuelMora\\\\quelmora-mcp.exe\"",
                         "\"C:\\\\Users\\\\Анна\\\\AppData\\\\Roaming\\\\QuelMora\\\\vault.json\""));
}

// The program path is either missing or a bare name with no parent folder. Both cases must fall
// back to a connector path relative to the working folder, with the platform's separator and
// suffix.
TEST(AgentConfig, AnUnknownProgramPathNamesTheConnectorInTheWorkingFolder) {
    struct Case {
        const char* name;
        std::optional<fs::path> program;
    } cases[] = {{"unknown", std::nullopt}, {"no folder", fs::path("quelmora")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::UserEnv env;
        auto server = testing::start_server(env.vault, c.program);
        Json reply = testing::post(server->port(), "/api/onboarding/agent-config", nullptr);
#ifdef _WIN32
        const std::string here = ".\\quelmora-mcp.exe";
#else
        const std::string here = "./quelmora-mcp";
#endif
        EXPECT_EQ(reply["ok"], true);
        EXPECT_EQ(reply["mcp_path"], here);
        EXPECT_EQ(reply["config"], entry_text(quoted(here), quoted(path_text(env.vault))));
    }
}

// folder and file come from the user environment. entry() is what the arm must write under
// "quelmora", and only_ours() is the whole document when nothing from the old file survives.
class SaveClaude : public testing::UserServer {
protected:
    const fs::path folder = env.claude;
    const fs::path file = env.claude_file;
    Json save() { return call("/api/onboarding/save-claude"); }
    Json entry() const {
        return {{"command", path_text(env.connector)}, {"args", {"--vault", path_text(env.vault)}}};
    }
    Json only_ours() const { return {{"mcpServers", {{"quelmora", entry()}}}}; }
};

TEST_F(SaveClaude, MergesIntoWhatTheFileHolds) {
    // A hundred thousand nested objects parse, but writing them back would
    // recurse that deep: such a file is kept aside like one that does not parse.
    std::string deep;
    // 100000 "{\"a\":" openers, then 1, then 100000 closing braces: valid JSON nested 100000
    // levels deep.
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
    deep += "1";
    deep += std::string(100000, '}');

    struct Case {
        const char* name;
        std::optional<std::string> old;  // none: no file, no folder
        Json want;                       // the document written
        bool kept_aside;
    } cases[] = {
        {"no file", std::nullopt, only_ours(), false},
        {"other servers and members",
         R"({"zeta": {"b": 1, "a": [2, 1]}, "mcpServers": {"other": {"command": "x", "args": []},)"
         R"( "quelmora": {"command": "old"}}, "alpha": true})",
         {{"alpha", true},
          {"mcpServers", {{"other", {{"command", "x"}, {"args", Json::array()}}}, {"quelmora", entry()}}},
          {"zeta", {{"b", 1}, {"a", {2, 1}}}}},
         false},
        {"mcpServers a number", R"({"mcpServers": 5, "keep": "да"})",
         {{"keep", "да"}, {"mcpServers", {{"quelmora", entry()}}}}, false},
        {"null", "null", only_ours(), false},
        {"a stray comma", R"({"mcpServers": {"other": {"command": "x"}},})", only_ours(), true},
        {"an array", "[1,2]", only_ours(), true},
        {"a text", R"("x")", only_ours(), true},
        {"empty", "", only_ours(), true},
        {"invalid UTF-8", "{\"name\": \"\xff\"}", only_ours(), true},
        {"nested too deep", deep, only_ours(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no folder at all, so copies kept aside by an earlier case are not
        // counted.
        fs::remove_all(folder);
        if (c.old) {
            fs::create_directories(folder);
            write_text(file, *c.old);
        }
        // The log is read first, so that the substr in the check below sees only what this case
        // added.
        const std::string log_before = read_text(env.vault_dir / "quelmora.log");

        EXPECT_EQ(save(), Json({{"ok", true}, {"path", path_text(file)}}));
        const std::string text = read_text(file);
        // The file text must equal want.dump(2), so the layout is checked as well as the content;
        // the parse below checks the content again on its own.
        EXPECT_EQ(text, c.want.dump(2));
        EXPECT_EQ(Json::parse(text), c.want);

        auto aside = files_starting_with(folder, "claude_desktop_config.json.corrupt-");
        const std::string log_added = read_text(env.vault_dir / "quelmora.log").substr(log_before.size());
        // A file that was kept aside leaves exactly one copy with its old bytes unchanged. The log
        // must name both the configuration file and that copy. Files kept as they are leave no
        // copy and add nothing to the log.
        if (c.kept_aside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_text(aside[0]), *c.old);
            EXPECT_NE(log_added.find("claude_desktop_config.json"), std::string::npos) << log_added;
            EXPECT_NE(log_added.find(path_text(aside[0].filename())), std::string::npos) << log_added;
        } else {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(log_added, "");
        }
        // Nothing else is left in the folder (no temporary file).
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++entries;
        // The folder holds two entries when a copy was kept aside (the file and the copy) and one
        // otherwise, so a leftover temporary file would fail the count.
        EXPECT_EQ(entries, c.kept_aside ? 2u : 1u);
    }
}

TEST_F(SaveClaude, NoConfigurationFolderKnown) {
    // With the configuration base unset, the arm answers with an error naming the APPDATA folder
    // instead of writing anywhere.
    env.unset_config_base();
    EXPECT_EQ(save(), Json({{"error", "не найдена папка APPDATA"}}));
}

}  // namespace
}  // namespace qm::server
