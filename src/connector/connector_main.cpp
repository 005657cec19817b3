/*
 * Runs one command picked by the first argument, or the MCP server when that argument names no
 * command or is missing. Every command finds its vault through vault_path_text. Reading secrets
 * needs the data key, taken either from a locally opened vault or from the main program over the
 * bridge, as use_bridge decides. The approval, grant and policy commands work on the agent files
 * only. Only get writes to the audit log, and it does so for both granted and refused requests. An
 * escaping std::exception becomes an "error:" line and kExitFailed.
 */
#include "connector/connector_main.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include "common/bytes.h"
#include "common/file.h"
#include "connector/agent_records.h"
#include "connector/audit.h"
#include "connector/bridge_client.h"
#include "connector/environment.h"
#include "connector/local_vault.h"
#include "connector/mcp_server.h"
#include "connector/policy.h"
#include "connector/requests.h"
#include "connector/tools.h"
#include "platform/console.h"
#include "vault/items.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

// Stops the build if the built-in test password is no longer nine bytes long.
static_assert(qm::connector::kTestVaultPassword.size() == 9);

namespace qm::connector {

namespace fs = std::filesystem;

namespace {

void out(std::string_view text) { (void)platform::write_stdout(text); }
void err(std::string_view text) { (void)platform::write_stderr(text); }

// Every command failure is reported this way: one "error: …" line on stderr and kExitFailed, with
// nothing written to stdout.
int fail_exit(std::string_view message) {
    err("error: " + std::string(message) + "\n");
    return kExitFailed;
}

// The operand at a position (1: the command), or the empty text.
std::string operand(const std::vector<std::string>& args, std::size_t index) {
    // run_command passes 0 for the command word and 1 for its argument. A missing argument reads
    // as empty, so a bare "get" asks for the empty name.
    return index < args.size() ? args[index] : std::string();
}

// In bridge mode no vault is opened and the tools get a null vault. The data key is wiped only
// after serve_lines returns.
int run_server(const fs::path& vault_path) {
    std::optional<LocalVault> local;
    if (!use_bridge(vault_path)) {
        auto opened = open_local_vault(vault_path);
        if (!opened) return fail_exit(opened.error().message);
        local.emplace(std::move(opened).value());
    }
    ConnectorTools tools(vault_path, local ? &*local : nullptr);
    McpServer server(tools);
    serve_lines(
        server, [](std::span<std::uint8_t> buf) { return platform::read_stdin(buf); },
        // A reply that cannot be written is dropped; the loop goes on.
        [](std::string_view reply) { (void)platform::write_stdout(reply); });
    if (local) local->dek.wipe();
    return 0;
}

int cmd_get(const fs::path& vault_path, const std::string& name) {
    // A name that is too long is audited and refused before any vault is opened or any bridge is
    // asked, so it never needs the key.
    if (auto too_long = cli_long_name(name)) {
        AuditLog audit(vault_path);
        audit.append(make_audit_entry(agent_name(), kToolGetSecret, name, too_long->audit, now_secs()));
        err(too_long->message + "\n");
        return too_long->code;
    }
    std::optional<LocalVault> local;
    if (!use_bridge(vault_path)) {
        auto opened = open_local_vault(vault_path);
        if (!opened) return fail_exit(opened.error().message);
        local.emplace(std::move(opened).value());
    }
    AuditLog audit(vault_path);
    Access access{vault_path, agent_name(), audit};
    // The same Access, and so the same audit log, serves the local and the bridge path. The daily
    // count and the final append therefore share one read of the log.
    Outcome o = local ? cli_local_get(access, *local, name) : cli_bridge_get(access, name);
    // The key is wiped before any output or audit write. Both the local and the bridge outcome are
    // recorded in the same way.
    if (local) local->dek.wipe();
    auto record = [&] { audit.append(make_audit_entry(access.agent, kToolGetSecret, name, o.audit, now_secs())); };
    if (o.granted) {
        // The value is printed, then its copy in the outcome is wiped, and only then is the entry
        // appended. An append failure is dropped, so the exit code stays kExitValue.
        out(o.value + "\n");
        wipe_bytes(o.value.data(), o.value.size());
        record();
        return kExitValue;
    }
    // A refusal is audited before its message is printed, and its exit code comes from the
    // outcome.
    record();
    err(o.message + "\n");
    return o.code;
}

// Prints one name per line; an empty list prints nothing and exits 0. No audit entry is written
// for a list made from the command line.
int cmd_list(const fs::path& vault_path) {
    std::vector<std::string> names;
    if (use_bridge(vault_path)) {
        auto listed = bridge_list_secrets(vault_path);
        if (!listed) return fail_exit(listed.error().message);
        names = std::move(listed).value();
    } else {
        auto opened = open_local_vault(vault_path);
        if (!opened) return fail_exit(opened.error().message);
        names = list_shared_titles(*opened, read_agent_config(vault_path));
        opened->dek.wipe();
    }
    std::string text;
    for (const auto& n : names) text += n + "\n";
    out(text);
    return 0;
}

int cmd_pending(const fs::path& vault_path) {
    std::string text;
    // Each line reads "id agent secret created_at", with created_at as a raw number.
    for (const auto& r : read_pending_requests(vault_path)) {
        text += r.id + " " + r.agent + " " + r.secret + " " + std::to_string(r.created_at) + "\n";
    }
    out(text);
    return 0;
}

int cmd_grants(const fs::path& vault_path) {
    const std::uint64_t now = now_secs();
    std::string text;
    for (const auto& g : read_grants(vault_path)) {
        // An expired grant shows 0 rather than wrapping around. For example, expires_at 100 with
        // now 130 prints expires_in=0s.
        std::uint64_t left = g.expires_at > now ? g.expires_at - now : 0;
        text += g.secret + " " + g.agent + " expires_in=" + std::to_string(left) + "s\n";
    }
    out(text);
    return 0;
}

int cmd_config(const fs::path& vault_path) {
    const AgentConfig c = read_agent_config(vault_path);
    std::string processes;
    for (std::size_t i = 0; i < c.allowed_processes.size(); ++i) {
        if (i) processes += ",";
        processes += c.allowed_processes[i];
    }
    out("daily_limit=" + std::to_string(c.daily_limit) + "\nttl_secs=" + std::to_string(c.ttl_secs) +
        "\ndeny_cooldown_secs=" + std::to_string(c.deny_cooldown_secs) +
        "\nmax_leases_per_secret=" + std::to_string(c.max_leases_per_secret) +
        "\nprocess_check=" + c.process_check + "\nallowed_processes=" + processes + "\n");
    return 0;
}

int cmd_set_limit(const fs::path& vault_path, const std::string& text) {
    (void)read_agent_config(vault_path);  // the policy is read before the operand
    // "+7" is taken as 7; "-5", "" and "7x" give the usage error. The limit is written only after
    // it has parsed.
    auto limit = parse_u64(text);
    if (!limit) return fail_exit("usage: set-limit <number>");
    if (auto w = set_daily_limit(vault_path, *limit); !w) return fail_exit(w.error().message);
    out("daily_limit set to " + std::to_string(*limit) + "\n");
    return 0;
}

struct SampleRecord {
    std::string_view title, password, url;
    bool agent_allow;
};
// Two of the records have agent_allow set and one does not.
constexpr SampleRecord kSampleRecords[] = {
    {"OPENAI_API_KEY", "ab-demo-sample-7356", "api.openai.com", true},
    {"STRIPE_SECRET", "zx_mock_vendor_905", "api.stripe.com", true},
    {"PROD_DB_PASSWORD", "mellowfrogs-pw", "db.example.com", false},
};

// Takes the path and password from positions 1 and 2, not from --vault. Without them it uses
// test-vault.json and the built-in password.
int cmd_init_test(const std::vector<std::string>& args) {
    const std::string path_text = args.size() > 1 ? args[1] : std::string(kTestVaultFile);
    const std::string password = args.size() > 2 ? args[2] : std::string(kTestVaultPassword);
    auto keys = create_vault_keys(password);
    if (!keys) return fail_exit(keys.error().display());
    Session& session = *keys;
    for (const auto& r : kSampleRecords) {
        // Each item's id is "id-" followed by its title, so running twice gives the same ids.
        Item item = new_item("id-" + std::string(r.title), std::string(r.title));
        item.username = "agent";
        item.password = std::string(r.password);
        item.url = std::string(r.url);
        item.agent_allow = r.agent_allow;
        if (auto e = encrypt_item(session, session.dek, item); !e) return fail_exit(e.error().display());
    }
    // A test vault never replaces a file: "init-test vault.json" must not
    // destroy a real vault.
    auto written = write_file_new(path_from_utf8(path_text), vault_to_json(session));
    // The count is taken before the session is moved into drop_session. The session is dropped
    // even when the write failed, before that failure is reported.
    const std::size_t count = session.items.size();
    drop_session(std::move(session));
    if (!written) return fail_exit("write: " + written.error().message);
    out("created test vault with " + std::to_string(count) + " items\n");
    return 0;
}

int run_command(const std::vector<std::string>& args) {
    // Example: "get --vault x NAME" gives the command "get", but its name operand is "--vault". An
    // argument list that starts with "--vault" falls through to the server.
    const fs::path vault_path = path_from_utf8(vault_path_text(args));
    const std::string command = operand(args, 0);
    if (command == "get") return cmd_get(vault_path, operand(args, 1));
    if (command == "list") return cmd_list(vault_path);
    if (command == "pending") return cmd_pending(vault_path);
    if (command == "approve") {
        auto r = approve_pending(vault_path, operand(args, 1));
        if (!r) return fail_exit(r.error().message);
        out("approved: " + r->secret + " for " + r->agent + "\n");
        return 0;
    }
    if (command == "deny") {
        auto r = deny_pending(vault_path, operand(args, 1));
        if (!r) return fail_exit(r.error().message);
        out("denied: " + r->secret + " for " + r->agent + "\n");
        return 0;
    }
    if (command == "grants") return cmd_grants(vault_path);
    if (command == "config") return cmd_config(vault_path);
    if (command == "set-limit") return cmd_set_limit(vault_path, operand(args, 1));
    if (command == "init-test") return cmd_init_test(args);
    return run_server(vault_path);
}

}  // namespace

std::string vault_path_text(const std::vector<std::string>& args) {
    // Only the first "--vault" counts. When it is the last argument, the default file is used.
    auto it = std::find(args.begin(), args.end(), "--vault");
    if (it == args.end() || it + 1 == args.end()) return std::string(kDefaultVaultFile);
    return *(it + 1);
}

int connector_main(const std::vector<std::string>& args) {
    platform::ignore_broken_pipe();
    try {
        return run_command(args);
    } catch (const std::exception& e) {
        return fail_exit(e.what());
    }
}

}  // namespace qm::connector
