// The command line through the real program: arguments in, standard output,
// standard error and the exit code out.
#include <gtest/gtest.h>

#include "connector_testing.h"
#include "platform/platform.h"
#include "server/server_testing.h"

namespace qm::connector {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// The connector program's path is resolved once, before any test runs, and is shared by every run.
const std::string kProgram = connector_program();

// An exit of -1 marks a run that never started, since run returns a default Ran in that case.
struct Ran {
    int exit = -1;
    std::string out, err;
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override {
        clear_connector_env(env);
        env.set("QUELMORA_AGENT_NAME", "bot");
        // A port nobody listens on: no test may reach another program's bridge.
        env.set("QUELMORA_BRIDGE_PORT", "1");
    }
    // The program path is put in front of the arguments, and input is fed to the child's standard
    // input. A failure to start is recorded as a test failure, and the default Ran then fails
    // every exact comparison.
    Ran run(std::vector<std::string> args, std::string_view input = {}) {
        args.insert(args.begin(), kProgram);
        auto r = platform::run_process(args, input);
        EXPECT_TRUE(r) << r.error().message;
        if (!r) return {};
        return {r->exit_code, r->out, r->err};
    }
    // The sample vault in the test's folder, opened by QUELMORA_PASSWORD.
    void sample_vault() {
        // init-test with a path and a password writes the sample vault. The password is then set
        // in the environment so that later runs of the program open that vault.
        ASSERT_EQ(run({"init-test", vault.string(), "sample-pw"}).exit, 0);
        env.set("QUELMORA_PASSWORD", "sample-pw");
    }
    // The policy text is written verbatim as the vault's agent-config.json, replacing any earlier
    // policy.
    void policy(const std::string& text) { write_text(agent_file(vault, "agent-config.json"), text); }

    EnvGuard env;
    TempDir dir{"qm-cli-"};
    fs::path vault = dir.path() / "vault.json";
};

// All three outputs are compared exactly, so any extra text on standard error fails the test.
void expect_run(const Ran& r, int exit, const std::string& out, const std::string& err) {
    EXPECT_EQ(r.exit, exit);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
}

// With no policy file, config prints the defaults. After a policy sets ttl_secs 5, only ttl_secs,
// process_check (echoed as written, "Strict") and allowed_processes (joined by commas) change.
TEST_F(Cli, FileCommandsPrintTheirLines) {
    const std::string v = vault.string();
    expect_run(run({"pending", "--vault", v}), 0, "", "");
    expect_run(run({"config", "--vault", v}), 0,
               "daily_limit=50\nttl_secs=3600\ndeny_cooldown_secs=600\nmax_leases_per_secret=3\nprocess_check=off\n"
               "allowed_processes=\n",
               "");
    policy(R"({"process_check": "Strict", "allowed_processes": ["a", "b"], "ttl_secs": 5})");
    expect_run(run({"config", "--vault", v}), 0,
               "daily_limit=50\nttl_secs=5\ndeny_cooldown_secs=600\nmax_leases_per_secret=3\nprocess_check=Strict\n"
               "allowed_processes=a,b\n",
               "");

    write_text(agent_file(vault, "agent-pending.json"),
               pending_text({{"req-9-1", "bot", "KEY", 9}, {"req-9-2", "bot", "OTHER", 9}}));
    // Each pending line is the request id, the agent, the secret name and the number stored with
    // the request.
    expect_run(run({"pending", "--vault", v}), 0, "req-9-1 bot KEY 9\nreq-9-2 bot OTHER 9\n", "");
    expect_run(run({"approve", "req-9-1", "--vault", v}), 0, "approved: KEY for bot\n", "");
    expect_run(run({"deny", "req-9-2", "--vault", v}), 0, "denied: OTHER for bot\n", "");
    // With operands taken by position, "--vault" itself becomes the request id, so no request
    // matches and the exit is 1.
    expect_run(run({"approve", "--vault", v}), 1, "", "error: request --vault not found\n");
    expect_run(run({"deny", "--vault", v}), 1, "", "error: request --vault not found\n");

    // OLD expired at second 5 and prints expires_in=0s, not a negative number. Only the prefix of
    // NEW is checked, because its remaining seconds depend on timing.
    write_text(agent_file(vault, "agent-grants.json"),
               grants_text({{"OLD", "bot", 5, "r0"}, {"NEW", "x", now_secs() + 1000, "r1"}}));
    Ran grants = run({"grants", "--vault", v});
    EXPECT_EQ(grants.exit, 0);
    EXPECT_TRUE(grants.out.starts_with("OLD bot expires_in=0s\nNEW x expires_in=")) << grants.out;
}

TEST_F(Cli, OperandsArePositionalAndTheVaultValueIsUnchanged) {
    // The first --vault counts; "get" here is the path, not a command.
    const fs::path cwd = fs::current_path();
    // The working directory moves to the test folder because relative vault paths resolve against
    // it. It is restored at the end.
    fs::current_path(dir.path());
    // With no operand the request id is empty, which leaves two spaces in the message.
    expect_run(run({"approve"}), 1, "", "error: request  not found\n");
    // "get" is the vault path here and the second --vault is ignored. Agent files are named from
    // the vault path, so "get" gives get.agent-config.json; with no --vault the default vault.json
    // gives vault.agent-config.json.
    expect_run(run({"set-limit", "7", "--vault", "get", "--vault", "other"}), 0, "daily_limit set to 7\n", "");
    EXPECT_TRUE(fs::exists(dir.path() / "get.agent-config.json"));
    EXPECT_FALSE(fs::exists(dir.path() / "other.agent-config.json"));
    expect_run(run({"set-limit", "8"}), 0, "daily_limit set to 8\n", "");
    EXPECT_TRUE(fs::exists(dir.path() / "vault.agent-config.json"));
    fs::current_path(cwd);
}

// The stored column is read after every run, so the table's order matters. Each rejected case
// keeps the previous value: "-1", "abc" and 2^64 still read 0, and the final missing-operand case
// keeps UINT64_MAX from the case before it.
TEST_F(Cli, SetLimitTakesAnUnsignedNumber) {
    const std::string v = vault.string();
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string out, err;
        std::uint64_t stored;
    };
    const Case cases[] = {
        {{"set-limit", "+5"}, 0, "daily_limit set to 5\n", "", 5},
        {{"set-limit", "0"}, 0, "daily_limit set to 0\n", "", 0},
        {{"set-limit", "-1"}, 1, "", "error: usage: set-limit <number>\n", 0},
        {{"set-limit", "abc"}, 1, "", "error: usage: set-limit <number>\n", 0},
        {{"set-limit", "18446744073709551616"}, 1, "", "error: usage: set-limit <number>\n", 0},
        {{"set-limit", "18446744073709551615"}, 0, "daily_limit set to 18446744073709551615\n", "", UINT64_MAX},
        {{"set-limit"}, 1, "", "error: usage: set-limit <number>\n", UINT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto args = c.args;
        args.insert(args.end(), {"--vault", v});
        // Without an operand "--vault" stands where the number belongs.
        expect_run(run(args), c.exit, c.out, c.err);
        EXPECT_EQ(read_agent_config(vault).daily_limit, c.stored);
    }
}

TEST_F(Cli, SetLimitLeavesAPolicyItCannotReadAlone) {
    const std::string v = vault.string();
    // process_check is a number here rather than text, so the policy does not read cleanly.
    const std::string damaged = R"({"daily_limit": 5, "allow_api_keys": false, "process_check": 1})";
    policy(damaged);
    // set-limit refuses to write such a policy. The file stays byte for byte, and no ".corrupt-"
    // copy is made.
    expect_run(run({"set-limit", "20", "--vault", v}), 1, "", "error: write config: policy file does not read cleanly\n");
    EXPECT_EQ(read_text(agent_file(vault, "agent-config.json")), damaged);
    EXPECT_EQ(test_support::files_starting_with(dir.path(), "vault.agent-config.json.corrupt-").size(), 0u);
}

TEST_F(Cli, InitTestNeverReplacesAFile) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    // With no operands, init-test creates test-vault.json in the working directory. A second run
    // fails with the system's "exists" text and leaves the first file unchanged.
    expect_run(run({"init-test"}), 0, "created test vault with 3 items\n", "");
    const std::string first = read_text(dir.path() / "test-vault.json");
    expect_run(run({"init-test"}), 1, "", "error: write: " + os_error_text(kErrExists) + "\n");
    EXPECT_EQ(read_text(dir.path() / "test-vault.json"), first);
    write_text(dir.path() / "vault.json", "my real vault");
    expect_run(run({"init-test", "vault.json"}), 1, "", "error: write: " + os_error_text(kErrExists) + "\n");
    EXPECT_EQ(read_text(dir.path() / "vault.json"), "my real vault");
    // "--vault" is the path here and "x" the password.
    expect_run(run({"init-test", "--vault", "x"}), 0, "created test vault with 3 items\n", "");
    fs::current_path(cwd);
    // No test-vault.json.tmp leftovers stay in the folder after the refused writes.
    EXPECT_EQ(test_support::files_starting_with(dir.path(), "test-vault.json.tmp").size(), 0u);

    // The built-in password opens the first; "x" the second.
    env.set("QUELMORA_PASSWORD", "demo-pass");
    policy(R"({"allow_site_passwords": true})");
    fs::remove(vault);
    fs::copy_file(dir.path() / "test-vault.json", vault);
    expect_run(run({"list", "--vault", vault.string()}), 0, "OPENAI_API_KEY\nSTRIPE_SECRET\n", "");
    env.set("QUELMORA_PASSWORD", "x");
    fs::remove(vault);
    fs::copy_file(dir.path() / "--vault", vault);
    expect_run(run({"list", "--vault", vault.string()}), 0, "OPENAI_API_KEY\nSTRIPE_SECRET\n", "");
}

// The exit codes traced here are 8 for a category not allowed, 4 for a record not shared, 3 for
// not found, 2 for confirmation required and 0 for the value. By default list prints nothing,
// because every sample counts as a site password.
TEST_F(Cli, GetInLocalMode) {
    sample_vault();
    const std::string v = vault.string();
    // By default the samples, which have host names, count as site passwords.
    expect_run(run({"list", "--vault", v}), 0, "", "");
    expect_run(run({"get", "OPENAI_API_KEY", "--vault", v}), 8, "", "denied: category is not allowed for agents\n");
    policy(R"({"allow_site_passwords": true})");
    expect_run(run({"get", "PROD_DB_PASSWORD", "--vault", v}), 4, "", "denied: record is not shared with agents\n");
    // As with approve, "--vault" is taken as the secret's name, and no record is named that.
    expect_run(run({"get", "--vault", v}), 3, "", "not found\n");
    Ran asked = run({"get", "STRIPE_SECRET", "--vault", v});
    EXPECT_EQ(asked.exit, 2);
    EXPECT_TRUE(asked.err.starts_with("confirmation required: request req-")) << asked.err;
    // Naming the secret in QUELMORA_AGENT_ALLOW lets get return its value without a confirmation
    // request.
    env.set("QUELMORA_AGENT_ALLOW", "OPENAI_API_KEY");
    expect_run(run({"get", "OPENAI_API_KEY", "--vault", v}), 0, "ab-demo-sample-7356\n", "");
    // --vault first: the server starts with that path and ends with its input.
    expect_run(run({"--vault", v, "get", "OPENAI_API_KEY"}), 0, "", "");
}

TEST_F(Cli, AnOverlongNameIsNotFoundBeforeAnythingElse) {
    // No password, no key, no bridge: any other name ends with exit 1. A name
    // of more than 1,024 bytes is answered first.
    const std::string v = vault.string();
    // No vault exists here. A name of 1,025 bytes gets exit 3, while one of exactly 1,024 bytes
    // goes on and fails reading the vault with exit 1.
    expect_run(run({"get", std::string(1025, 'N'), "--vault", v}), 3, "", "not found\n");
    expect_run(run({"get", std::string(1024, 'N'), "--vault", v}), 1, "",
               "error: read vault: " + os_error_text(kErrNotFound) + "\n");
}

TEST_F(Cli, ListAndGetInBridgeModeThroughTheRunningProgram) {
    server::testing::ServerFixture main;
    auto post = [&](std::string_view path, const nlohmann::json& body) {
        return server::testing::post(main.port(), path, body);
    };
    // An empty token means the create call failed, and the test stops.
    const std::string session = post("/api/create", {{"password", "мост-пароль"}}).value("token", "");
    ASSERT_FALSE(session.empty());
    struct Entry {
        const char* title;
        const char* value;
        bool shared;
    };
    // ZED is saved before API_KEY, yet list prints API_KEY first; HIDDEN, saved with agent_allow
    // false, is never listed.
    for (const Entry& e : {Entry{"ZED", "v-zed", true}, Entry{"API_KEY", "v-api", true}, Entry{"HIDDEN", "v-hidden", false}}) {
        nlohmann::json saved = post("/api/save", {{"token", session}, {"id", ""}, {"title", e.title}, {"password", e.value},
                                                  {"login", ""}, {"url", ""}, {"notes", ""}, {"agent_allow", e.shared}});
        ASSERT_EQ(saved.value("ok", false), true) << saved;
    }
    env.set("QUELMORA_BRIDGE_PORT", std::to_string(main.port()));
    env.set("QUELMORA_AGENT_ALLOW", "API_KEY");
    const std::string v = main.vault.string();
    const std::string not_available = "denied: record is not available to agents (flag or category)\n";
    expect_run(run({"list", "--vault", v}), 0, "API_KEY\nZED\n", "");
    expect_run(run({"get", "API_KEY", "--vault", v}), 0, "v-api\n", "");

    // A failure of the bridge ends list with its text (the MCP tool answers
    // an empty list instead); get finds no name it may give.
    ASSERT_EQ(post("/api/lock", {{"token", session}}).value("ok", false), true);
    // Once the main program is locked, list ends with the bridge's own error text and exit 1. get
    // gives exit 8 with the same denial that a record not available to agents gets.
    expect_run(run({"list", "--vault", v}), 1, "", "error: vault is locked — unlock QuelMora first\n");
    expect_run(run({"get", "API_KEY", "--vault", v}), 8, "", not_available);

    // Nobody on that port.
    env.set("QUELMORA_BRIDGE_PORT", "1");
    expect_run(run({"list", "--vault", v}), 1, "", "error: bridge connect: " + os_error_text(kErrRefused) + "\n");
    // A refused connection also leaves get with exit 8 and the same text, while list reports the
    // connect error.
    expect_run(run({"get", "API_KEY", "--vault", v}), 8, "", not_available);
    // In server mode, with only --vault and the request on standard input, the list_secrets tool
    // answers an empty list and the run exits 0.
    expect_run(run({"--vault", v}, "{\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"list_secrets\"}}\n"), 0,
               "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":\"{\\\"secrets\\\":[]}\",\"type\":\"text\"}]}}\n",
               "");
}

TEST_F(Cli, NoKeyNoVaultAndTheParentProcess) {
    sample_vault();
    const std::string v = vault.string();
    env.set("QUELMORA_PASSWORD", "wrong");
    // With the password set to "wrong", get, list and server mode each end with exit 1 and this
    // same message.
    expect_run(run({"get", "OPENAI_API_KEY", "--vault", v}), 1, "",
               "error: QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set\n");
    expect_run(run({"list", "--vault", v}), 1, "", "error: QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set\n");
    expect_run(run({"--vault", v}, "{\"id\":1,\"method\":\"initialize\"}\n"), 1, "",
               "error: QUELMORA_PASSWORD / QUELMORA_AGENT_KEY are not set\n");
    // A vault path that does not exist gives the system's not-found text after "read vault: ".
    expect_run(run({"list", "--vault", (dir.path() / "none.json").string()}), 1, "",
               "error: read vault: " + os_error_text(kErrNotFound) + "\n");

    // This test program is the connector's parent.
    env.set("QUELMORA_PASSWORD", "sample-pw");
    env.set("QUELMORA_AGENT_ALLOW", "OPENAI_API_KEY");
    // This test program is the connector's parent, so its file name is what the strict process
    // check sees. It is refused with exit 7 until that name is listed in allowed_processes.
    const std::string self = path_text(platform::current_exe()->filename());
    policy(R"({"allow_site_passwords": true, "process_check": "strict", "allowed_processes": ["no-such"]})");
    expect_run(run({"get", "OPENAI_API_KEY", "--vault", v}), 7, "", "process not allowed: " + self + "\n");
    policy(R"({"allow_site_passwords": true, "process_check": "strict", "allowed_processes": [")" + self + "\"]}");
    expect_run(run({"get", "OPENAI_API_KEY", "--vault", v}), 0, "ab-demo-sample-7356\n", "");
}

TEST_F(Cli, TheRawWireIsBytesWithALineFeedAfterEachReply) {
    sample_vault();
    // Replies end in "\n" alone (no "\r\n", on Windows either), in input
    // order; a line ended by "\r\n" reads like one ended by "\n".
    const std::string input =
        "{\"id\":1,\"method\":\"ping\"}\r\n"
        "{\"method\":\"notifications/initialized\"}\n"
        "{\"id\":\"\u00e9\",\"method\":\"tools/call\",\"params\":{\"name\":\"\u00e9\"}}\n"
        "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"get_secret\",\"arguments\":{\"name\":\"x\"}}}";
    // There are four input lines but only three replies: the notification gets none. The unknown
    // tool's id comes back as the same text "é", and the last line is still read although no line
    // feed ends it.
    expect_run(run({"--vault", vault.string()}, input), 0,
               "{\"error\":{\"code\":-32601,\"message\":\"unknown method: ping\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"
               "{\"error\":{\"code\":-32601,\"message\":\"unknown tool: \u00e9\"},\"id\":\"\u00e9\",\"jsonrpc\":\"2.0\"}\n"
               "{\"error\":{\"code\":-32002,\"message\":\"secret not found\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n",
               "");
}

}  // namespace
}  // namespace qm::connector
