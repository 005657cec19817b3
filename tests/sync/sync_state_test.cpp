/*
 * These tests cover the sync state file that sits beside a vault. They check how its path comes
 * from the vault path and how revisions move between the live map and the tombstone map. They
 * check that loading is strict, so any fault gives the default state, and that saving writes one
 * fixed text layout. They also check that a damaged file is copied aside before a save replaces
 * it, and how `store_vault_key` merges a key into whatever file is there.
 */
#include "sync/sync_state.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qm::SyncState;
using namespace qm::test_support;

namespace {

// Each test gets a fresh temporary folder, so files and corrupt copies from one test never reach
// another.
class SyncStateFile : public ::testing::Test {
protected:
    void put(const std::string& bytes) { write_text(file_, bytes); }
    std::string get(const fs::path& p) { return read_text(p); }
    // Corrupt copies are named after the state file plus a `.corrupt-` suffix. Listing them by
    // that prefix lets a test count how many a step left behind.
    std::vector<fs::path> corrupt_copies() { return files_starting_with(dir_, "vault.json.sync.json.corrupt-"); }

    TempDir tmp_{"qm-sync-"};
    // Members are set up in declaration order, so `tmp_` already exists when `dir_` reads its
    // path; the later paths build on `dir_` in the same way.
    const fs::path dir_ = tmp_.path();
    const fs::path vault_ = dir_ / "vault.json";
    const fs::path file_ = dir_ / "vault.json.sync.json";
};

}  // namespace

// The whole file name gets `.sync.json` appended and the extension is kept. Names that give no
// usable file name (empty, a trailing slash, `..`, bytes that are not valid Unicode) fall back to
// `vault.sync.json` in the same folder, or in the current folder for the empty path.
TEST(SyncStatePath, AppendsToTheVaultsWholeFileName) {
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {"/data/vault.json", "/data/vault.json.sync.json"},
        {"/data/my vault", "/data/my vault.sync.json"},
        {"vault.json", "vault.json.sync.json"},
        {"/data/", "/data/vault.sync.json"},
        {"", "vault.sync.json"},
        {"/data/..", "/data/vault.sync.json"},
#ifdef _WIN32
        {fs::path(L"/data/\xD800.json"), "/data/vault.sync.json"},  // a name that is not valid Unicode
#else
        {"/data/\xff\xfe.json", "/data/vault.sync.json"},
#endif
        {fs::path(u8"/data/хранилище.json"), fs::path(u8"/data/хранилище.json.sync.json")},
    };
    for (const auto& [vault, want] : cases) {
        // The trace prints the vault path, so a failing case can be told apart from the others.
        SCOPED_TRACE(qm::path_text(vault));
        EXPECT_EQ(qm::sync_state_path(vault), want);
    }
}

TEST(SyncRevisions, SaveDeleteSaveAndTheLargerValueCounts) {
    SyncState s;
    // An id that appears in neither map has revision 0.
    EXPECT_EQ(qm::current_rev(s, "a"), 0u);

    qm::bump_rev(s, "a");
    EXPECT_EQ(s.revs, (qm::RevMap{{"a", 1}}));
    EXPECT_TRUE(s.tombstones.empty());

    // Deleting takes the current revision plus one, here 1 + 1 = 2, and moves the id from `revs`
    // to `tombstones`.
    qm::add_tombstone(s, "a");
    EXPECT_TRUE(s.revs.empty());
    EXPECT_EQ(s.tombstones, (qm::RevMap{{"a", 2}}));

    qm::bump_rev(s, "a");
    EXPECT_EQ(s.revs, (qm::RevMap{{"a", 3}}));
    EXPECT_TRUE(s.tombstones.empty());

    // Deleting an id never seen before.
    qm::add_tombstone(s, "b");
    EXPECT_EQ(s.tombstones, (qm::RevMap{{"b", 1}}));

    // A pulled live item may leave an older tombstone in place: both count.
    SyncState both;
    // An id may sit in both maps at once. The current revision is the larger of the two, here
    // max(2, 5) = 5.
    both.revs["x"] = 2;
    both.tombstones["x"] = 5;
    EXPECT_EQ(qm::current_rev(both, "x"), 5u);
    SyncState bumped = both;
    qm::bump_rev(bumped, "x");
    // Bumping from 5 gives 6 in `revs` and drops the tombstone. Deleting instead also gives 6,
    // this time in `tombstones`.
    EXPECT_EQ(bumped.revs, (qm::RevMap{{"x", 6}}));
    EXPECT_TRUE(bumped.tombstones.empty());
    qm::add_tombstone(both, "x");
    EXPECT_TRUE(both.revs.empty());
    EXPECT_EQ(both.tombstones, (qm::RevMap{{"x", 6}}));
    both.revs["y"] = 9;
    both.tombstones["y"] = 4;
    // The larger value counts in either direction: a live 9 beats a tombstone of 4.
    EXPECT_EQ(qm::current_rev(both, "y"), 9u);

    // The largest revision does not wrap round to 0.
    SyncState top;
    top.revs["t"] = UINT64_MAX;
    qm::bump_rev(top, "t");
    // A bump at the maximum stays at `UINT64_MAX` instead of wrapping to 0.
    EXPECT_EQ(top.revs["t"], UINT64_MAX);
}

TEST_F(SyncStateFile, MissingFileGivesDefaults) {
    const SyncState s = qm::load_sync_state(vault_);
    // A missing file gives exactly the default state, with `vault_key` absent rather than empty.
    EXPECT_EQ(s, SyncState{});
    EXPECT_FALSE(s.vault_key.has_value());
    EXPECT_EQ(s.last_sync_at, 0u);
    EXPECT_FALSE(s.last_sync_ok);
}

// Loading is all or nothing. A wrong type, an out-of-range number, a repeated key, a byte-order
// mark, trailing bytes or an empty file each give the full default state, not a partly filled one.
// Unknown members are ignored.
TEST_F(SyncStateFile, ReadsWhatItCanAndDefaultsOnAnyFault) {
    SyncState server_only;
    server_only.server = "https://sync.example";
    SyncState empty_key;
    empty_key.vault_key = "";
    SyncState full;
    full.token = "t";
    // 18446744073709551615 is `UINT64_MAX` and loads. The "revision too large" case below is one
    // more than that and is refused.
    full.revs = {{"a", 1}, {"b", 18446744073709551615ull}};
    full.last_sync_at = 1765700000;
    full.last_sync_ok = true;
    full.vault_key = "k";

    struct Case {
        const char* name;
        std::string text;
        SyncState want;
    };
    const SyncState d{};
    const std::vector<Case> cases = {
        {"server only", R"({"server": "https://sync.example"})", server_only},
        {"unknown key ignored", R"({"server": "https://sync.example", "future": [1, {"x": null}]})", server_only},
        {"vault_key null is absent", R"({"server": "https://sync.example", "vault_key": null})", server_only},
        {"vault_key empty is present", R"({"vault_key": ""})", empty_key},
        {"fields", R"({"token": "t", "revs": {"b": 18446744073709551615, "a": 1}, "last_sync_at": 1765700000,
                      "last_sync_ok": true, "vault_key": "k"})", full},
        {"negative revision", R"({"server": "s", "revs": {"a": -1}})", d},
        {"fractional revision", R"({"server": "s", "revs": {"a": 1.5}})", d},
        {"text revision", R"({"server": "s", "tombstones": {"a": "1"}})", d},
        {"revision too large", R"({"server": "s", "revs": {"a": 18446744073709551616}})", d},
        {"repeated key", R"({"server": "s", "server": "s"})", d},
        {"ok not boolean", R"({"server": "s", "last_sync_ok": 1})", d},
        {"server not text", R"({"server": 5})", d},
        {"error null", R"({"server": "s", "last_sync_error": null})", d},
        {"map not object", R"({"server": "s", "revs": []})", d},
        {"array", R"(["s"])", d},
        {"not json", "{server}", d},
        {"trailing bytes", R"({"server": "s"} x)", d},
        {"byte-order mark", "\xEF\xBB\xBF{\"server\": \"s\"}", d},
        {"empty", "", d},
    };
    // Every case overwrites the same state file before loading it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.text);
        EXPECT_EQ(qm::load_sync_state(vault_), c.want);
    }
}

// Members come out in a fixed order with two-space indents and no final line break. Map keys are
// sorted by their bytes: "Z" comes before "a", and the UTF-8 bytes of "é" come last. An empty map
// is written as `{}`. Non-ASCII text is written as is, while quotes and the line break are
// escaped.
TEST_F(SyncStateFile, WritesTheExactLayoutAndRoundTripsByteForByte) {
    SyncState s;
    s.server = "https://sync.example";
    s.device_id = "dev-1";
    s.token = "tok";
    s.revs = {{"b", 2}, {"a", 1}, {"Z", 7}, {"é", 3}};
    s.tombstones = {{"gone", 4}};
    s.pushed_revs = {{"a", 1}};
    s.last_sync_at = 1765700000;
    s.last_sync_ok = false;
    s.last_sync_error = "сервер: \"ошибка\"\n";

    const std::string want =
        "{\n"
        "  \"server\": \"https://sync.example\",\n"
        "  \"device_id\": \"dev-1\",\n"
        "  \"token\": \"tok\",\n"
        "  \"revs\": {\n"
        "    \"Z\": 7,\n"
        "    \"a\": 1,\n"
        "    \"b\": 2,\n"
        "    \"é\": 3\n"
        "  },\n"
        "  \"tombstones\": {\n"
        "    \"gone\": 4\n"
        "  },\n"
        "  \"pushed_revs\": {\n"
        "    \"a\": 1\n"
        "  },\n"
        "  \"pushed_tombstones\": {},\n"
        "  \"last_sync_at\": 1765700000,\n"
        "  \"last_sync_ok\": false,\n"
        "  \"last_sync_error\": \"сервер: \\\"ошибка\\\"\\n\",\n"
        "  \"vault_key\": null\n"
        "}";
    ASSERT_TRUE(qm::save_sync_state(vault_, s));
    EXPECT_EQ(get(file_), want);

    const SyncState back = qm::load_sync_state(vault_);
    // Loading what was saved and saving it again gives the same bytes, so a round trip changes
    // nothing.
    EXPECT_EQ(back, s);
    ASSERT_TRUE(qm::save_sync_state(vault_, back));
    EXPECT_EQ(get(file_), want);

    s.vault_key = "shared-key";
    ASSERT_TRUE(qm::save_sync_state(vault_, s));
    const std::string with_key = get(file_);
    EXPECT_TRUE(with_key.ends_with("  \"vault_key\": \"shared-key\"\n}")) << with_key;
    EXPECT_EQ(qm::load_sync_state(vault_), s);
    // A file that loads cleanly is never copied aside.
    EXPECT_TRUE(corrupt_copies().empty());
}

// The error message is the system's own text for the failing code.
TEST_F(SyncStateFile, SaveIntoAMissingFolderReportsTheSystemError) {
    auto r = qm::save_sync_state(dir_ / "missing" / "vault.json", SyncState{});
    ASSERT_FALSE(r);
#ifdef _WIN32
    EXPECT_EQ(r.error().message, qm::os_error_text(3));  // ERROR_PATH_NOT_FOUND
#else
    EXPECT_EQ(r.error().message, qm::os_error_text(ENOENT));
#endif
}

// An unusable file reads as a fresh state; the save that follows must not
// take the registration, revisions and tombstones it held with it.
TEST_F(SyncStateFile, AnUnusableFileIsKeptAsideBeforeASaveReplacesIt) {
    // One file is cut short and the other parses as JSON but holds a refused value; both load as
    // defaults.
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"cut short", R"({"server": "https://sync.example", "token": "t", "tombstones": {"x": 4)"},
        {"valid JSON, bad value", R"({"token": "t", "revs": {"a": -1}, "tombstones": {"x": 4}})"},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        // Copies left by the previous case are removed, so the count of one below holds for each
        // case on its own.
        for (auto& p : corrupt_copies()) fs::remove(p);
        put(bytes);
        SyncState s = qm::load_sync_state(vault_);
        EXPECT_EQ(s, SyncState{});
        qm::bump_rev(s, "new");
        // The save first keeps the old bytes as a corrupt copy, unchanged, and names that copy in
        // `quelmora.log` in the same folder.
        ASSERT_TRUE(qm::save_sync_state(vault_, s));
        EXPECT_EQ(qm::load_sync_state(vault_), s);

        auto copies = corrupt_copies();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(get(copies[0]), bytes);
        const std::string log = get(dir_ / "quelmora.log");
        EXPECT_NE(log.find(copies[0].filename().string()), std::string::npos) << log;
    }
}

TEST_F(SyncStateFile, StoreVaultKey) {
    // An empty key does nothing, whether or not a file is there.
    EXPECT_TRUE(qm::store_vault_key(vault_, ""));
    // With an empty key, no file is created and an existing file is left byte for byte as it was.
    EXPECT_FALSE(fs::exists(file_));
    put("{\"server\": \"s\"}");
    EXPECT_TRUE(qm::store_vault_key(vault_, ""));
    EXPECT_EQ(get(file_), "{\"server\": \"s\"}");

    // A missing file becomes one holding only the key.
    fs::remove(file_);
    EXPECT_TRUE(qm::store_vault_key(vault_, "k1"));
    EXPECT_EQ(get(file_), "{\n  \"vault_key\": \"k1\"\n}");

    // A state file keeps every member, unknown ones included; keys come out
    // sorted. A new key drops the (here empty) registration.
    SyncState s;
    s.server = "https://sync.example";
    s.revs = {{"a", 1}};
    ASSERT_TRUE(qm::save_sync_state(vault_, s));
    std::string text = get(file_);
    // An unknown member is added right after the opening brace, to show that `store_vault_key`
    // keeps members it does not know.
    text.insert(1, "\n  \"zz_future\": [1, 2],");
    put(text);
    EXPECT_TRUE(qm::store_vault_key(vault_, "k2"));
    const std::string stored = get(file_);
    // Unlike a save, this path writes the members in sorted order. `device_id` and `token` are
    // gone because the key changed from none to "k2". The pushed maps are written as `{}`.
    EXPECT_EQ(stored,
              "{\n"
              "  \"last_sync_at\": 0,\n"
              "  \"last_sync_error\": \"\",\n"
              "  \"last_sync_ok\": false,\n"
              "  \"pushed_revs\": {},\n"
              "  \"pushed_tombstones\": {},\n"
              "  \"revs\": {\n"
              "    \"a\": 1\n"
              "  },\n"
              "  \"server\": \"https://sync.example\",\n"
              "  \"tombstones\": {},\n"
              "  \"vault_key\": \"k2\",\n"
              "  \"zz_future\": [\n"
              "    1,\n"
              "    2\n"
              "  ]\n"
              "}");
    s.vault_key = "k2";
    EXPECT_EQ(qm::load_sync_state(vault_), s);
    EXPECT_TRUE(corrupt_copies().empty());

    // A file holding a JSON array is replaced by the one member, and kept aside.
    put("[1, 2, 3]");
    EXPECT_TRUE(qm::store_vault_key(vault_, "k3"));
    EXPECT_EQ(get(file_), "{\n  \"vault_key\": \"k3\"\n}");
    auto copies = corrupt_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(get(copies[0]), "[1, 2, 3]");
}

// Setting a device up over a leftover state file: a registration and pushed
// marks made under another key (or none) go, so the device registers anew and
// pushes everything; under the same key they stay.
TEST_F(SyncStateFile, StoreVaultKeyDropsAnotherKeysRegistration) {
    SyncState leftover;
    leftover.server = "http://sync.lan:8095";
    leftover.device_id = "dev-old";
    leftover.token = "tok-old";
    leftover.revs = {{"a", 3}};
    leftover.tombstones = {{"b", 2}};
    leftover.pushed_revs = {{"a", 3}};
    leftover.pushed_tombstones = {{"b", 2}};

    struct Case {
        const char* name;
        std::optional<std::string> stored_key;
        bool registration_kept;
    };
    // Only a stored key equal to the new one keeps the registration; no key at all counts the same
    // as a different key.
    for (const Case& c : {Case{"no key before", std::nullopt, false}, Case{"another key", "old-key", false},
                          Case{"the same key", "new-key", true}}) {
        SCOPED_TRACE(c.name);
        SyncState before = leftover;
        before.vault_key = c.stored_key;
        ASSERT_TRUE(qm::save_sync_state(vault_, before));
        EXPECT_TRUE(qm::store_vault_key(vault_, "new-key"));

        SyncState want = before;
        want.vault_key = "new-key";
        // When the registration goes, `device_id`, `token` and both pushed maps are cleared.
        // `server`, `revs` and `tombstones` stay, so local history survives a new key.
        if (!c.registration_kept) {
            want.device_id.clear();
            want.token.clear();
            want.pushed_revs.clear();
            want.pushed_tombstones.clear();
        }
        EXPECT_EQ(qm::load_sync_state(vault_), want);
    }
}
