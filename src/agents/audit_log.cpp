#include "agents/audit_log.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <system_error>
#include <utility>

#include "common/bytes.h"
#include "common/file.h"
#include "common/json_record.h"
#include "common/unicode.h"
#include "vault/blob.h"
#include "vault/labels.h"
#include "vault/side_file.h"

namespace qm::agents {

namespace fs = std::filesystem;

// ---- pass phrase -----------------------------------------------------------

std::string audit_name_part(const platform::EnvVar& variable, const std::optional<std::string>& system_name) {
    if (variable.is_set()) return variable.value;
    if (system_name) return *system_name;
    return std::string(kUnknownName);
}

std::string audit_passphrase(std::string_view user, std::string_view computer, const fs::path& vault_path) {
    std::string out(kAuditLabel);
    out += '|';
    out += user;
    out += '|';
    out += computer;
    out += '|';
    out += path_text(vault_path);
    return out;
}

namespace {

// The system is asked only when the variable does not give the name.
std::string name_part(std::string_view variable, std::optional<std::string> (*system_name)()) {
    platform::EnvVar value = platform::get_env(variable);
    if (value.is_set()) return std::move(value.value);
    return audit_name_part(value, system_name());
}

}  // namespace

std::string audit_passphrase(const fs::path& vault_path) {
    return audit_passphrase(name_part("USERNAME", platform::user_name),
                            name_part("COMPUTERNAME", platform::computer_name), vault_path);
}

// ---- lines -----------------------------------------------------------------

namespace {

bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_line(std::string_view line) {
    while (!line.empty() && ascii_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && ascii_space(line.back())) line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<Json> parse_audit_line(std::string_view line) {
    line = trim_line(line);
    // White space beyond ASCII (a no-break space, say) is rare; only then is
    // the full Unicode trim worth its copy.
    std::string wide;
    if (!line.empty() && (static_cast<unsigned char>(line.front()) >= 0x80 ||
                          static_cast<unsigned char>(line.back()) >= 0x80)) {
        wide = trim(line);
        line = wide;
    }
    if (line.empty()) return std::nullopt;
    auto value = json::read_value(line, json::ReadOptions{kAgentFileMaxDepth});
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::vector<Json> parse_audit_lines(std::string_view text) {
    std::vector<Json> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (auto value = parse_audit_line(line)) out.push_back(std::move(*value));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::vector<Json> parse_audit_tail(std::string_view text, std::size_t n) {
    std::vector<Json> out;
    if (n == 0) return out;
    std::size_t end = text.size();
    for (;;) {
        std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
        std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
        if (auto value = parse_audit_line(text.substr(start, end - start))) {
            out.push_back(std::move(*value));
            if (out.size() == n) break;
        }
        if (nl == std::string_view::npos) break;
        end = nl;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

std::string audit_log_text(std::span<const Json> entries) {
    std::string out;
    for (const Json& entry : entries) {
        out += json::compact(entry);
        out += '\n';
    }
    return out;
}

// ---- reading ---------------------------------------------------------------

namespace {

fs::path encrypted_path(const fs::path& vault_path) { return agent_file_path(vault_path, kAuditLogFile); }
fs::path plain_path(const fs::path& vault_path) { return agent_file_path(vault_path, kAuditPlainFile); }

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The plaintext of the encrypted log's bytes, when they are a blob that the
// pass phrase opens and the plaintext is UTF-8.
std::optional<Bytes> open_audit_bytes(std::string_view bytes, const fs::path& vault_path) {
    auto blob = json::read<EncryptedBlob>(bytes);
    if (!blob) return std::nullopt;
    auto plain = decrypt_blob(audit_passphrase(vault_path), *blob);
    if (!plain) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::move(*plain);
}

std::vector<Json> read_plain_log(const fs::path& vault_path) {
    auto text = read_file(plain_path(vault_path));
    // A file that is not UTF-8 cannot be read as text.
    if (!text || !is_valid_utf8(*text)) return {};
    return parse_audit_lines(*text);
}

// How the encrypted log is read: read_file under the agent-files lock,
// read_file_lock_free without it (the connector may be replacing the log).
using FileReader = Result<std::string> (*)(const fs::path&);

// find_audit_log; `known_unopenable` is what the encrypted file held when it
// last failed to open: the same bytes are not derived again.
AuditLogFound find(const fs::path& vault_path, const std::string* known_unopenable, FileReader read) {
    AuditLogFound found;
    const fs::path encrypted = encrypted_path(vault_path);
    auto bytes = read(encrypted);
    bool present = bytes.has_value() || entry_exists(encrypted);
    if (bytes) {
        bool known = known_unopenable && *bytes == *known_unopenable;
        if (!known) {
            if (auto plain = open_audit_bytes(*bytes, vault_path)) {
                found.state = AuditLogState::Opened;
                found.plaintext = std::move(*plain);
                return found;
            }
        }
        found.encrypted_bytes = std::move(*bytes);
    }
    found.plain_entries = read_plain_log(vault_path);
    if (present) {
        found.state = AuditLogState::NotOpenable;
    } else {
        found.state = found.plain_entries.empty() ? AuditLogState::None : AuditLogState::PlainOnly;
    }
    return found;
}

// The log as it stands once a due migration has run; the caller holds the
// agent-files lock.
struct Settled {
    AuditLogState state = AuditLogState::None;
    Bytes plaintext;           // Opened
    std::vector<Json> plain;   // otherwise
    bool migrated = false;
    std::string_view text() const {
        return {reinterpret_cast<const char*>(plaintext.data()), plaintext.size()};
    }
};

Settled settle_locked(const fs::path& vault_path, const std::string* known_unopenable) {
    AuditLogFound found = find(vault_path, known_unopenable, read_file);
    Settled s{found.state, std::move(found.plaintext), std::move(found.plain_entries), false};
    if (s.state == AuditLogState::Opened || s.plain.empty()) return s;
    // A log that does not open here may still open for another user or
    // computer: it goes aside, and when it cannot, nothing is written.
    if (s.state == AuditLogState::NotOpenable && !keep_audit_log_aside(vault_path)) return s;
    if (!write_audit_log_locked(vault_path, s.plain)) return s;
    std::error_code ec;
    fs::remove(plain_path(vault_path), ec);
    s.migrated = true;
    return s;
}

std::vector<Json> last_values(std::vector<Json> values, std::size_t n) {
    if (values.size() > n) values.erase(values.begin(), values.end() - static_cast<std::ptrdiff_t>(n));
    return values;
}

// read_audit_log and audit_tail: `tail` values at most, the encrypted log's
// text parsed only as far back as they reach.
std::vector<Json> read_tail(const fs::path& vault_path, std::size_t tail) {
    auto shape = [tail](std::string_view text) {
        return tail == SIZE_MAX ? parse_audit_lines(text) : parse_audit_tail(text, tail);
    };
    AuditLogFound found = find(vault_path, nullptr, read_file_lock_free);
    if (found.state == AuditLogState::Opened) return shape(found.text());
    if (found.plain_entries.empty()) return {};

    // A migration is due. Under the lock the encrypted log is read again: the
    // connector may have written it a moment ago.
    auto hold = lock_agent_files(vault_path);
    if (!hold) return last_values(std::move(found.plain_entries), tail);  // as if the write had failed
    const std::string* known = found.state == AuditLogState::NotOpenable ? &found.encrypted_bytes : nullptr;
    Settled s = settle_locked(vault_path, known);
    if (s.state == AuditLogState::Opened) return shape(s.text());
    return last_values(std::move(s.plain), tail);
}

}  // namespace

AuditLogFound find_audit_log(const fs::path& vault_path) { return find(vault_path, nullptr, read_file_lock_free); }

AuditLogRead read_audit_log_locked(const fs::path& vault_path) {
    Settled s = settle_locked(vault_path, nullptr);
    AuditLogRead out;
    out.state = s.state;
    out.entries = s.state == AuditLogState::Opened ? parse_audit_lines(s.text()) : std::move(s.plain);
    out.migrated = s.migrated;
    return out;
}

std::vector<Json> read_audit_log(const fs::path& vault_path) { return read_tail(vault_path, SIZE_MAX); }

std::vector<Json> audit_tail(const fs::path& vault_path, std::size_t n) {
    if (n == 0) return {};
    return read_tail(vault_path, n);
}

// ---- writing ---------------------------------------------------------------

Status write_audit_log_locked(const fs::path& vault_path, std::span<const Json> entries) {
    std::string text = audit_log_text(entries);
    auto blob = encrypt_blob(audit_passphrase(vault_path), as_bytes(text));
    if (!blob) return fail(blob.error().display());
    const fs::path path = encrypted_path(vault_path);
    if (auto written = write_file_atomic(path, blob_to_text(*blob)); !written) return written;
    // The pass phrase is made of names that are not secret: the file's
    // permissions are what keeps the log to its user. A file this write
    // created has the folder's defaults.
    (void)platform::restrict_to_user(path);
    return {};
}

Status write_audit_log(const fs::path& vault_path, std::span<const Json> entries) {
    auto hold = lock_agent_files(vault_path);
    if (!hold) return fail(hold.error().message);
    return write_audit_log_locked(vault_path, entries);
}

Status keep_audit_log_aside(const fs::path& vault_path) {
    return keep_unreadable_aside(vault_path, encrypted_path(vault_path), [](std::string_view) { return false; });
}

// ---- views -----------------------------------------------------------------

namespace {

std::optional<std::string_view> text_of(const Json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return std::string_view(it->get_ref<const std::string&>());
}

constexpr std::string_view kViewFields[] = {"ts", "agent", "secret", "tool", "result"};

}  // namespace

Json audit_view_rows(std::span<const Json> values) {
    std::size_t start = values.size() > kAuditViewRows ? values.size() - kAuditViewRows : 0;
    Json rows = Json::array();
    for (std::size_t i = start; i < values.size(); ++i) {
        Json row = Json::object();
        for (std::string_view key : kViewFields) row[std::string(key)] = std::string(text_of(values[i], key).value_or(""));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string utc_date(std::uint64_t unix_secs) {
    // Days since 1970-01-01 to a proleptic Gregorian date (the civil-from-days
    // algorithm): no time zone, no C library table.
    std::int64_t z = static_cast<std::int64_t>(unix_secs / 86400) + 719468;
    std::int64_t era = z / 146097;
    std::int64_t doe = z - era * 146097;
    std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = yoe + era * 400;
    std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    std::int64_t mp = (5 * doy + 2) / 153;
    std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld", static_cast<long long>(y), static_cast<long long>(m),
                  static_cast<long long>(d));
    return buf;
}

Json stats_row(std::string_view agent, std::uint64_t total, std::uint64_t granted, std::uint64_t denied) {
    return Json{{"agent", std::string(agent)}, {"total", total}, {"granted", granted}, {"denied", denied}};
}

Json agent_stats_rows(std::span<const Json> values, std::string_view today) {
    struct Counters {
        std::uint64_t total = 0, granted = 0, denied = 0;
    };
    std::map<std::string, Counters, std::less<>> per_agent;
    for (const Json& value : values) {
        std::string_view ts = text_of(value, "ts").value_or("");
        if (!ts.starts_with(today)) continue;
        std::string_view agent = text_of(value, "agent").value_or(kUnknownName);
        std::string_view result = text_of(value, "result").value_or("");
        auto it = per_agent.find(agent);
        if (it == per_agent.end()) it = per_agent.emplace(std::string(agent), Counters{}).first;
        Counters& c = it->second;
        ++c.total;
        if (result == "granted") ++c.granted;
        if (result == "denied_by_user" || result == "denied_record_not_shared") ++c.denied;
    }
    // The map runs in byte order of the names, and the stable sort keeps that
    // order among equal totals.
    std::vector<std::pair<const std::string*, Counters>> rows;
    rows.reserve(per_agent.size());
    for (const auto& [name, c] : per_agent) rows.emplace_back(&name, c);
    std::stable_sort(rows.begin(), rows.end(),
                     [](const auto& a, const auto& b) { return a.second.total > b.second.total; });
    Json out = Json::array();
    for (const auto& [name, c] : rows) out.push_back(stats_row(*name, c.total, c.granted, c.denied));
    return out;
}

}  // namespace qm::agents
