// The audit log as both programs read and write it: the pass phrase, the
// lines, the file's layout, the committed fixtures, the migration of an
// older plain log, logs that do not open, and the two views' shaping.
#include "agents/audit_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/bytes.h"
#include "common/file.h"
#include "support/read_only_folder.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "vault/blob.h"
#include "vault/keys.h"
#include "vault/log.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qm::agents {
namespace {

namespace fs = std::filesystem;
using test_support::files_starting_with;
using test_support::read_text;
using test_support::ReadOnlyFolder;
using test_support::ScopedEnv;
using test_support::TempDir;
using test_support::write_text;
using Values = std::vector<Json>;

const fs::path kFixtures = fs::path(QM_FIXTURES_DIR) / "agents";

Json entry(std::string ts, std::string agent, std::string result, std::string secret = "S",
           std::string tool = "get_secret") {
    return Json{{"ts", ts}, {"agent", agent}, {"secret", secret}, {"tool", tool}, {"result", result}};
}

// Works in the folder of a test's own: the vault path, both log files, and
// what the folder holds besides.
class AuditFiles : public ::testing::Test {
protected:
    TempDir dir;
    fs::path vault = dir.path() / "vault.json";
    fs::path enc = dir.path() / "vault.agents-audit.enc";
    fs::path plain = dir.path() / "vault.agents-audit.jsonl";

    // The lock file exists before the folder turns read-only, so that the
    // writes themselves are what fails.
    void make_lock_file() const { ASSERT_TRUE(lock_agent_files(vault).has_value()); }
    std::vector<fs::path> set_aside() const { return files_starting_with(dir.path(), "vault.agents-audit.enc.corrupt-"); }
    std::string plaintext_of_log() const {
        auto blob = json::read<EncryptedBlob>(read_text(enc));
        if (!blob) return "<not a blob>";
        auto plain_bytes = decrypt_blob(audit_passphrase(vault), *blob);
        return plain_bytes ? to_string(*plain_bytes) : "<does not open>";
    }
};

// ---- pass phrase -----------------------------------------------------------

TEST(AuditPassphrase, EachNameComesFromTheVariableThenTheSystem) {
    using platform::EnvVar;
    struct Case {
        const char* name;
        EnvVar variable;
        std::optional<std::string> system;
        std::string part;
    } cases[] = {
        {"set", {EnvVar::Set, "alice"}, "sys", "alice"},
        {"set but empty is used as it is", {EnvVar::Set, ""}, "sys", ""},
        {"unset takes the system's name", {EnvVar::Unset, ""}, "sys", "sys"},
        {"not Unicode takes the system's name", {EnvVar::NotUnicode, ""}, "sys", "sys"},
        {"nothing from either", {EnvVar::Unset, ""}, std::nullopt, "unknown"},
        {"not Unicode and nothing from the system", {EnvVar::NotUnicode, ""}, std::nullopt, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(audit_name_part(c.variable, c.system), c.part);
    }
    // The path stays as the process holds it: relative, not canonical.
    EXPECT_EQ(audit_passphrase("u", "PC", "data/../vault.json"), "quelmora-audit-v1|u|PC|data/../vault.json");
}

TEST(AuditPassphrase, FromTheEnvironmentAsTheProgramsBuildIt) {
    const std::string user = platform::user_name().value_or("unknown");
    const std::string computer = platform::computer_name().value_or("unknown");
    // The path as the process holds it, with the system's own separator.
    const fs::path vault = fs::path("rel") / "vault.json";
    const std::string path = "|" + path_text(vault);
    struct Case {
        const char* name;
        const char* username;
        const char* computername;
        std::string expected;
    } cases[] = {
        {"both set", "Анна", "DESKTOP-1", "quelmora-audit-v1|Анна|DESKTOP-1" + path},
        {"empty values stay empty", "", "", "quelmora-audit-v1||" + path},
        {"unset: the system's names", nullptr, nullptr, "quelmora-audit-v1|" + user + "|" + computer + path},
#ifndef _WIN32
        {"not UTF-8: the system's names", "\xff\xfe", "PC\xc3", "quelmora-audit-v1|" + user + "|" + computer + path},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto value = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
        ScopedEnv u("USERNAME", value(c.username)), m("COMPUTERNAME", value(c.computername));
        EXPECT_EQ(audit_passphrase(vault), c.expected);
    }
}

// ---- lines -----------------------------------------------------------------

// A line nested far deeper than any entry: it must not parse (writing it
// back would recurse once per level).
std::string deep_line(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(AuditLines, EachLineOnItsOwnAndTheTailFromTheEnd) {
    const std::string text = std::string("{\"a\":1}\n") +
                             "\r\n" +                      // blank
                             "{\"b\":2}\r\n" +             // carriage return before the line feed
                             "  {\"c\":3}\t \n" +          // white space around
                             "{\"d\":\n" +                 // broken
                             "7\n" +                       // a value that is no object
                             deep_line(200000) + "\n" +    // too deep
                             "\xc2\xa0{\"e\":5}\xe3\x80\x80\n" +  // Unicode white space
                             "{\"f\":6} x\n" +             // trailing text
                             "\xef\xbb\xbf{\"g\":7}\n" +   // a byte-order mark is no white space
                             "{\"h\":8}";                  // no final line feed
    const Values all = parse_audit_lines(text);
    auto obj = [](const char* k, int v) { return Json::object({{k, v}}); };
    const Values expected = {obj("a", 1), obj("b", 2), obj("c", 3), 7, obj("e", 5), obj("h", 8)};
    EXPECT_EQ(all, expected);
    for (std::size_t n : {0, 1, 2, 5, 6, 7, 100}) {
        SCOPED_TRACE(n);
        Values tail(all.end() - static_cast<std::ptrdiff_t>(std::min(n, all.size())), all.end());
        EXPECT_EQ(parse_audit_tail(text, n), tail);
    }
    EXPECT_TRUE(parse_audit_lines("").empty());
    EXPECT_TRUE(parse_audit_tail("\n\n \n", 3).empty());
    EXPECT_EQ(audit_log_text(expected), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n7\n{\"e\":5}\n{\"h\":8}\n");
}

// ---- the file --------------------------------------------------------------

TEST_F(AuditFiles, WritesTheBlobInDeclaredOrderAndReadsItBack) {
    const Values entries = {entry("2025-03-14T10:00:00Z", "claude", "granted", "Почта"),
                            entry("2025-03-14T10:00:05Z", "claude", "granted", "-", "list_secrets")};
    ASSERT_TRUE(write_audit_log(vault, entries));

    const std::string file = read_text(enc);
    auto blob = json::read<EncryptedBlob>(file);
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(file, "{\n  \"format\": \"quelmora-export-enc-1\",\n  \"salt_b64\": \"" + blob->salt_b64 +
                        "\",\n  \"nonce_b64\": \"" + blob->nonce_b64 + "\",\n  \"ciphertext_b64\": \"" +
                        blob->ciphertext_b64 + "\"\n}");
    // Compact lines with the keys in byte order, each ending in a line feed.
    EXPECT_EQ(plaintext_of_log(),
              "{\"agent\":\"claude\",\"result\":\"granted\",\"secret\":\"Почта\",\"tool\":\"get_secret\","
              "\"ts\":\"2025-03-14T10:00:00Z\"}\n"
              "{\"agent\":\"claude\",\"result\":\"granted\",\"secret\":\"-\",\"tool\":\"list_secrets\","
              "\"ts\":\"2025-03-14T10:00:05Z\"}\n");
    EXPECT_EQ(read_audit_log(vault), entries);
    EXPECT_EQ(audit_tail(vault, 1), Values{entries[1]});
    auto found = find_audit_log(vault);
    EXPECT_EQ(found.state, AuditLogState::Opened);
#ifndef _WIN32
    struct stat st;
    ASSERT_EQ(::stat(enc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    // A fresh salt and nonce on every write, and a log that others could
    // read is the user's alone again.
    fs::permissions(enc, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
    ASSERT_TRUE(write_audit_log(vault, entries));
    auto again = json::read<EncryptedBlob>(read_text(enc));
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->salt_b64, blob->salt_b64);
    EXPECT_NE(again->nonce_b64, blob->nonce_b64);
#ifndef _WIN32
    ASSERT_EQ(::stat(enc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// ---- fixtures --------------------------------------------------------------

// The encrypted fixture's names and path: the connector opens what this
// program wrote, on every later version too.
const char* const kFixtureUser = "fixture-user";
const char* const kFixtureComputer = "FIXTURE-PC";
const char* const kFixtureVault = "vault.json";
const char* const kFixturePassphrase = "quelmora-audit-v1|fixture-user|FIXTURE-PC|vault.json";

Values fixture_entries() {
    return {entry("2025-01-10T09:15:00Z", "claude", "granted", "GITHUB_TOKEN"),
            entry("2025-01-10T09:16:00Z", "claude", "granted", "-", "list_secrets"),
            entry("2025-01-11T08:00:00Z", "агент", "category_denied", "Почта \"личная\"")};
}

// Runs in `dir` for its lifetime, so that a relative vault path means the
// same file as in the fixture.
class InFolder {
public:
    explicit InFolder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~InFolder() { fs::current_path(old_); }

private:
    fs::path old_;
};

// To write the encrypted fixture again (only when the format is meant to
// change): qm_agents_tests --gtest_also_run_disabled_tests
// --gtest_filter='*WriteEncryptedFixture*'.
TEST_F(AuditFiles, DISABLED_WriteEncryptedFixture) {
    ScopedEnv u("USERNAME", kFixtureUser), c("COMPUTERNAME", kFixtureComputer);
    InFolder here(kFixtures);
    ASSERT_TRUE(write_audit_log(kFixtureVault, fixture_entries()));
}

TEST_F(AuditFiles, TheEncryptedFixtureOpens) {
    ScopedEnv u("USERNAME", kFixtureUser), c("COMPUTERNAME", kFixtureComputer);
    fs::copy_file(kFixtures / "vault.agents-audit.enc", enc);
    InFolder here(dir.path());
    EXPECT_EQ(audit_passphrase(kFixtureVault), kFixturePassphrase);
    EXPECT_EQ(read_audit_log(kFixtureVault), fixture_entries());
    EXPECT_EQ(read_text(enc), read_text(kFixtures / "vault.agents-audit.enc"));

    // Another user, another computer or another text of the same path: it
    // stays shut.
    ScopedEnv other("USERNAME", "someone-else");
    EXPECT_TRUE(read_audit_log(kFixtureVault).empty());
}

TEST_F(AuditFiles, TheLegacyPlainFixtureMigratesOnce) {
    fs::copy_file(kFixtures / "vault.agents-audit.jsonl", plain);
    // Three entries, the broken line and the blank one skipped, the value that
    // is no object kept.
    const Values expected = {
        entry("2025-01-10T09:15:00Z", "claude", "granted", "GITHUB_TOKEN"),
        entry("2025-01-10T09:16:00Z", "claude", "granted", "-", "list_secrets"),
        Json{"not", "an", "object"},
        entry("2025-01-11T08:00:00Z", "агент", "pending_confirmation", "Почта"),
    };
    EXPECT_EQ(find_audit_log(vault).state, AuditLogState::PlainOnly);
    EXPECT_EQ(read_audit_log(vault), expected);
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_EQ(plaintext_of_log(), audit_log_text(expected));
    EXPECT_EQ(find_audit_log(vault).state, AuditLogState::Opened);
    EXPECT_EQ(read_audit_log(vault), expected);
}

// ---- migration -------------------------------------------------------------

TEST_F(AuditFiles, APlainLogWithoutValuesStaysAndGivesNothing) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"blank, broken and too deep lines", "\n  \n{broken\n" + deep_line(200000) + "\n"},
        // A file that is not UTF-8 cannot be read as text at all.
        {"not UTF-8", "{\"agent\":\"a\"}\n{\"agent\":\"\xff\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(plain, c.text);
        EXPECT_EQ(find_audit_log(vault).state, AuditLogState::None);
        EXPECT_TRUE(read_audit_log(vault).empty());
        EXPECT_EQ(read_text(plain), c.text);
        EXPECT_FALSE(fs::exists(enc));
    }
}

TEST_F(AuditFiles, ALineNestedTooDeepIsSkippedAndTheRestMigrates) {
    write_text(plain, "{\"agent\":\"a\"}\n" + deep_line(200000) + "\n[[1]]\n");
    const Values expected = {Json::object({{"agent", "a"}}), Json::array({Json::array({1})})};
    EXPECT_EQ(read_audit_log(vault), expected);
    EXPECT_FALSE(fs::exists(plain));
    EXPECT_EQ(read_audit_log(vault), expected);
}

TEST_F(AuditFiles, AnOpenLogHidesAPlainFileAndEmptyPlaintextIsNoEntries) {
    write_text(plain, "{\"agent\":\"plain\"}\n");
    for (const Values& logged : {Values{}, Values{entry("2025-01-01T00:00:00Z", "enc", "granted")}}) {
        SCOPED_TRACE(logged.size());
        ASSERT_TRUE(write_audit_log(vault, logged));
        EXPECT_EQ(read_audit_log(vault), logged);
        EXPECT_EQ(read_text(plain), "{\"agent\":\"plain\"}\n");
    }
    // Only blank lines in the plaintext: no entries either.
    auto blob = encrypt_blob(audit_passphrase(vault), as_bytes("\n \r\n\n"));
    ASSERT_TRUE(blob.has_value());
    write_text(enc, blob_to_text(*blob));
    EXPECT_TRUE(read_audit_log(vault).empty());
    EXPECT_EQ(read_text(plain), "{\"agent\":\"plain\"}\n");
}

TEST_F(AuditFiles, AFailedMigrationKeepsThePlainFileAndStillShowsIt) {
    write_text(plain, "{\"agent\":\"a\"}\n");
    make_lock_file();
    ReadOnlyFolder read_only(dir.path());
    if (!read_only.active()) GTEST_SKIP() << "no way to make a folder read-only here";
    EXPECT_EQ(read_audit_log(vault), Values{Json::object({{"agent", "a"}})});
    EXPECT_EQ(read_text(plain), "{\"agent\":\"a\"}\n");
    EXPECT_FALSE(fs::exists(enc));
}

// Encrypted logs that exist and do not open, each made from a good one.
struct Unopenable {
    const char* name;
    std::string (*make)(const fs::path& vault, const std::string& good);
};

std::string replace_field(const std::string& good, const char* key, const std::string& value) {
    auto blob = json::read<EncryptedBlob>(good);
    EncryptedBlob b = *blob;
    if (std::string_view(key) == "format") b.format = value;
    if (std::string_view(key) == "ciphertext_b64") b.ciphertext_b64 = value;
    return blob_to_text(b);
}

const Unopenable kUnopenable[] = {
    {"a flipped byte",
     [](const fs::path&, const std::string& good) {
         auto blob = json::read<EncryptedBlob>(good);
         Bytes sealed = *base64_decode(blob->ciphertext_b64);
         sealed[3] ^= 0x01;
         return replace_field(good, "ciphertext_b64", base64_encode(sealed));
     }},
    {"not JSON", [](const fs::path&, const std::string&) { return std::string("not json at all"); }},
    {"another format tag",
     [](const fs::path&, const std::string& good) { return replace_field(good, "format", "quelmora-export-enc-2"); }},
    {"another user",
     [](const fs::path& vault, const std::string&) {
         ScopedEnv other("USERNAME", "someone-else");
         auto blob = encrypt_blob(audit_passphrase(vault), as_bytes("{\"agent\":\"x\"}\n"));
         return blob_to_text(*blob);
     }},
    {"plaintext not UTF-8",
     [](const fs::path& vault, const std::string&) {
         auto blob = encrypt_blob(audit_passphrase(vault), as_bytes("{\"agent\":\"\xff\"}\n"));
         return blob_to_text(*blob);
     }},
};

TEST_F(AuditFiles, ALogThatDoesNotOpenIsLeftAloneOrSetAsideWhole) {
    ASSERT_TRUE(write_audit_log(vault, Values{entry("2025-01-01T00:00:00Z", "old", "granted")}));
    const std::string good = read_text(enc);
    for (const auto& c : kUnopenable) {
        SCOPED_TRACE(c.name);
        for (const auto& aside : set_aside()) fs::remove(aside);
        const std::string bad = c.make(vault, good);
        write_text(enc, bad);

        // Without a plain file: nothing to show, nothing moved.
        EXPECT_EQ(find_audit_log(vault).state, AuditLogState::NotOpenable);
        EXPECT_TRUE(read_audit_log(vault).empty());
        EXPECT_EQ(read_text(enc), bad);
        EXPECT_TRUE(set_aside().empty());

        // With one: the unopenable log lies aside byte for byte, the plain
        // values are the log now, and the plain file is gone.
        write_text(plain, "{\"agent\":\"plain\"}\n");
        EXPECT_EQ(read_audit_log(vault), Values{Json::object({{"agent", "plain"}})});
        auto aside = set_aside();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text(aside[0]), bad);
        EXPECT_FALSE(fs::exists(plain));
        EXPECT_EQ(plaintext_of_log(), "{\"agent\":\"plain\"}\n");
    }
    EXPECT_NE(read_text(log_path(vault)).find("kept aside as vault.agents-audit.enc.corrupt-"), std::string::npos);
}

TEST_F(AuditFiles, WhenTheUnopenableLogCannotGoAsideNothingIsWritten) {
    write_text(enc, "not json at all");
    write_text(plain, "{\"agent\":\"plain\"}\n");
    make_lock_file();
    ReadOnlyFolder read_only(dir.path());
    if (!read_only.active()) GTEST_SKIP() << "no way to make a folder read-only here";
    EXPECT_EQ(read_audit_log(vault), Values{Json::object({{"agent", "plain"}})});
    EXPECT_EQ(read_text(enc), "not json at all");
    EXPECT_EQ(read_text(plain), "{\"agent\":\"plain\"}\n");
    EXPECT_TRUE(set_aside().empty());
}

// The migration runs under the agent-files lock and reads the encrypted log
// again there: a connector that wrote it meanwhile wins, and the plain file
// waits.
TEST_F(AuditFiles, AMigrationYieldsToALogTheConnectorWroteMeanwhile) {
    // A log of another user: it does not open here, and finding that out
    // costs one derivation, which shows when the view has looked.
    {
        ScopedEnv other("USERNAME", "someone-else");
        ASSERT_TRUE(write_audit_log(vault, Values{Json::object({{"agent", "theirs"}})}));
    }
    write_text(plain, "{\"agent\":\"plain\"}\n");
    auto hold = lock_agent_files(vault);
    ASSERT_TRUE(hold.has_value()) << hold.error().message;

    const std::uint64_t before = qm::testing::derivation_count();
    auto view = std::async(std::launch::async, [&] { return audit_tail(vault, kAuditViewTail); });
    // Wait until the view has read the unopenable log; it then waits for the lock.
    while (qm::testing::derivation_count() == before) std::this_thread::yield();
    const Values connectors = {entry("2025-03-14T12:00:00Z", "connector", "granted")};
    ASSERT_TRUE(write_audit_log_locked(vault, connectors));
    hold->release();

    EXPECT_EQ(view.get(), connectors);
    EXPECT_EQ(read_text(plain), "{\"agent\":\"plain\"}\n");
    EXPECT_TRUE(set_aside().empty());
    EXPECT_EQ(read_audit_log(vault), connectors);
}

TEST_F(AuditFiles, WhenTheLockIsNotFreeTheMigrationWaitsForALaterRead) {
    write_text(plain, "{\"agent\":\"plain\"}\n");
    auto hold = lock_agent_files(vault);
    ASSERT_TRUE(hold.has_value()) << hold.error().message;
    testing::set_lock_wait(std::chrono::milliseconds(1));
    EXPECT_EQ(read_audit_log(vault), Values{Json::object({{"agent", "plain"}})});
    EXPECT_FALSE(fs::exists(enc));
    EXPECT_EQ(read_text(plain), "{\"agent\":\"plain\"}\n");
    auto written = write_audit_log(vault, Values{});  // the writer waits too, and gives up
    testing::set_lock_wait(std::chrono::milliseconds(0));
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, kAgentFilesBusy);
    EXPECT_FALSE(fs::exists(enc));

    hold->release();
    EXPECT_EQ(read_audit_log(vault), Values{Json::object({{"agent", "plain"}})});
    EXPECT_FALSE(fs::exists(plain));
}

// ---- views -----------------------------------------------------------------

TEST(AuditView, TheNewestFiftyOldestFirstWithFiveTexts) {
    for (int count : {60, 30}) {
        SCOPED_TRACE(count);
        Values values;
        for (int i = 1; i <= count; ++i) values.push_back(entry("t" + std::to_string(i), "a", "granted"));
        Json rows = audit_view_rows(values);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(std::min(count, 50)));
        EXPECT_EQ(rows.front()["ts"], count == 60 ? "t11" : "t1");
        EXPECT_EQ(rows.back()["ts"], "t" + std::to_string(count));
    }
    Values odd = {7, Json{{"ts", 5}, {"agent", "a"}, {"extra", "x"}}, Json::array({"ts"})};
    const Json empty_row = {{"ts", ""}, {"agent", ""}, {"secret", ""}, {"tool", ""}, {"result", ""}};
    Json with_agent = empty_row;
    with_agent["agent"] = "a";
    EXPECT_EQ(audit_view_rows(odd), (Json::array({empty_row, with_agent, empty_row})));
    EXPECT_EQ(audit_view_rows({}), Json::array());
}

TEST(AuditStats, CountsTodaysEntriesPerAgent) {
    const std::string today = "2025-03-14";
    Values values = {
        entry("2025-03-14T00:00:00Z", "claude", "granted"),
        entry("2025-03-14T08:00:00Z", "claude", "denied_by_user"),
        entry("2025-03-14T09:00:00Z", "claude", "denied_record_not_shared"),
        entry("2025-03-14T10:00:00Z", "claude", "category_denied"),
        entry("2025-03-14T11:00:00Z", "claude", "rate_limited"),
        entry("2025-03-14T12:00:00Z", "claude", "pending_confirmation"),
        entry("2025-03-14T13:00:00Z", "claude", "GRANTED"),
        entry("2025-03-13T23:59:59Z", "claude", "granted"),   // yesterday
        entry("2025-03-14T23:59:59Z", "", "granted"),         // an empty name stays empty
        Json{{"ts", "2025-03-14T12:00:00Z"}, {"result", "granted"}},            // no agent
        Json{{"ts", "2025-03-14T12:00:00Z"}, {"agent", 5}, {"result", "x"}},    // agent no text
        Json{{"ts", 20250314}, {"agent", "claude"}, {"result", "granted"}},     // ts no text
        Json{{"ts", "2025-03"}, {"agent", "claude"}, {"result", "granted"}},    // shorter ts
        Json{{"agent", "claude"}, {"result", "granted"}},                       // no ts
        Json::array({"2025-03-14T12:00:00Z"}),                                  // no object
        entry("2025-03-14T14:00:00Z", "B", "granted"),
        entry("2025-03-14T14:00:00Z", "a", "denied_by_user"),
    };
    const Json expected = Json::array({
        stats_row("claude", 7, 1, 2),
        stats_row("unknown", 2, 1, 0),
        stats_row("", 1, 1, 0),
        stats_row("B", 1, 1, 0),  // equal totals: byte order, "B" before "a"
        stats_row("a", 1, 0, 1),
    });
    EXPECT_EQ(agent_stats_rows(values, today), expected);
    EXPECT_EQ(agent_stats_rows({}, today), Json::array());
    EXPECT_EQ(stats_row("x", 3, 2, 1), Json({{"agent", "x"}, {"denied", 1}, {"granted", 2}, {"total", 3}}));
}

TEST(AuditStats, TheDayIsTheUtcDateWhateverTheTimeZone) {
    // UTC+14 and UTC-11: a local date would differ from the UTC one here.
    for (const char* tz : {"Pacific/Kiritimati", "Pacific/Pago_Pago"}) {
        SCOPED_TRACE(tz);
        ScopedEnv zone("TZ", tz);
        ::tzset();
        struct Case {
            std::uint64_t secs;
            const char* date;
        } cases[] = {
            {0, "1970-01-01"},
            {1741996799, "2025-03-14"},  // 23:59:59Z
            {1741996800, "2025-03-15"},  // 00:00:00Z
            {951782400, "2000-02-29"},
            {1709251199, "2024-02-29"},
            {4102444800, "2100-01-01"},
            {253402300799, "9999-12-31"},
        };
        for (const auto& c : cases) EXPECT_EQ(utc_date(c.secs), c.date) << c.secs;
        Values values = {entry("2025-03-14T23:59:59Z", "late", "granted"),
                         entry("2025-03-15T00:00:00Z", "early", "granted")};
        EXPECT_EQ(agent_stats_rows(values, utc_date(1741996799)), (Json::array({stats_row("late", 1, 1, 0)})));
        EXPECT_EQ(agent_stats_rows(values, utc_date(1741996800)), (Json::array({stats_row("early", 1, 1, 0)})));
    }
    ::tzset();
}

TEST_F(AuditFiles, StatisticsCountTheNewestFiveThousand) {
    Values values;
    values.push_back(entry("2025-03-14T00:00:00Z", "oldest", "granted"));
    for (int i = 0; i < 5000; ++i) values.push_back(entry("2025-03-14T00:00:01Z", "agent", "granted"));
    ASSERT_TRUE(write_audit_log(vault, values));
    auto tail = audit_tail(vault, kAuditStatsTail);
    EXPECT_EQ(tail.size(), 5000u);
    EXPECT_EQ(agent_stats_rows(tail, "2025-03-14"), (Json::array({stats_row("agent", 5000, 5000, 0)})));
}

}  // namespace
}  // namespace qm::agents
