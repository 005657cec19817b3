// Every token works on the one open vault: what one page saves, another
// page's next save keeps; the vault file changed behind the server's back is
// read again or, when its key is no longer ours, never written over; key
// derivations run without the lock, at most two at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/file.h"
#include "platform/platform.h"
#include "server_testing.h"
#include "support/file_time.h"
#include "support/temp_dir.h"
#include "sync/sync_state.h"
#include "vault/items.h"
#include "vault/keys.h"
#include "vault/vault_file.h"

namespace qm::server {
namespace {

using testing::ServerFixture;
using test_support::files_starting_with;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

const std::string kPassword = "password1";
const std::string kNewPassword = "другой-пароль";
const Json kExpired = {{"error", "сессия истекла — разблокируйте снова"}};
constexpr std::int64_t kSecondNs = 1'000'000'000;

class SharedVault : public ::testing::Test {
protected:
    ServerFixture f;
    Json call(std::string_view path, const Json& body) { return testing::post(f.port(), path, body); }
    std::string create() { return call("/api/create", {{"password", kPassword}}).value("token", ""); }
    std::string unlock(const std::string& password = kPassword) {
        return call("/api/unlock", {{"password", password}}).value("token", "");
    }
    Json save(const std::string& token, Json fields) {
        fields["token"] = token;
        return call("/api/save", fields);
    }
    std::string saved_id(const std::string& token, Json fields) {
        Json r = save(token, std::move(fields));
        EXPECT_EQ(r.value("ok", false), true) << r;
        return r.value("id", "");
    }
    // Titles the page's list shows for a token, sorted.
    std::vector<std::string> listed(const std::string& token) {
        std::vector<std::string> titles;
        Json r = call("/api/list", {{"token", token}});
        for (const auto& e : r.value("items", Json::array())) titles.push_back(e["title"]);
        std::sort(titles.begin(), titles.end());
        return titles;
    }
    // Titles the vault file holds when opened with `password`, sorted; empty
    // when it does not open.
    std::vector<std::string> in_file(const std::string& password = kPassword) {
        std::vector<std::string> titles;
        auto session = unlock_vault_text(read_text(f.vault), password);
        if (!session) return titles;
        for (auto& item : decrypt_items(session->items, session->dek)) {
            if (item) titles.push_back(item->title);
        }
        std::sort(titles.begin(), titles.end());
        return titles;
    }
};

using Titles = std::vector<std::string>;

TEST_F(SharedVault, TwoSessionsSavingKeepBothEntries) {
    std::string a = create();
    std::string b = unlock();
    ASSERT_FALSE(b.empty());
    ASSERT_NE(a, b);
    saved_id(a, {{"title", "from A"}});
    saved_id(b, {{"title", "from B"}});
    EXPECT_EQ(in_file(), Titles({"from A", "from B"}));
    EXPECT_EQ(listed(a), Titles({"from A", "from B"}));
    EXPECT_EQ(listed(b), Titles({"from A", "from B"}));
}

TEST_F(SharedVault, Interleavings) {
    std::string a = create();
    std::string b = unlock();
    std::string c = unlock();

    // save in A, delete it in B, save in C: the deletion holds.
    std::string x = saved_id(a, {{"title", "x"}});
    EXPECT_EQ(call("/api/delete", {{"token", b}, {"id", x}}), Json({{"ok", true}}));
    saved_id(c, {{"title", "y"}});
    EXPECT_EQ(in_file(), Titles({"y"}));

    // An entry edited in A and deleted in B stays deleted after A's next save
    // of another entry; a second edit of it in A makes it again, on purpose.
    std::string z = saved_id(a, {{"title", "z"}});
    saved_id(a, {{"id", z}, {"title", "z edited"}});
    EXPECT_EQ(call("/api/delete", {{"token", b}, {"id", z}}), Json({{"ok", true}}));
    saved_id(a, {{"title", "w"}});
    EXPECT_EQ(in_file(), Titles({"w", "y"}));
    EXPECT_EQ(call("/api/item", {{"token", a}, {"id", z}}), Json({{"error", "запись не найдена"}}));

    // A password change in B, then a save in C: the file opens with the new
    // password only, and still holds everything.
    EXPECT_EQ(call("/api/passwd", {{"token", b}, {"old", kPassword}, {"new", kNewPassword}}),
              Json({{"ok", true}}));
    saved_id(c, {{"title", "after passwd"}});
    EXPECT_EQ(in_file(kNewPassword), Titles({"after passwd", "w", "y"}));
    EXPECT_EQ(in_file(kPassword), Titles());
    EXPECT_TRUE(unlock(kPassword).empty());
    std::string d = unlock(kNewPassword);
    EXPECT_FALSE(d.empty());

    // Lock one token, the others go on; lock all, every token is refused.
    EXPECT_EQ(call("/api/lock", {{"token", a}}), Json({{"ok", true}}));
    EXPECT_EQ(save(a, {{"title", "refused"}}), kExpired);
    saved_id(c, {{"title", "still open"}});
    for (const auto& t : {b, c, d}) call("/api/lock", {{"token", t}});
    for (const auto& t : {a, b, c, d}) {
        EXPECT_EQ(call("/api/list", {{"token", t}}), kExpired);
        EXPECT_EQ(save(t, {{"title", "late"}}), kExpired);
    }
    EXPECT_EQ(in_file(kNewPassword), Titles({"after passwd", "still open", "w", "y"}));
    {
        auto lock = f.server->state().lock();
        EXPECT_EQ(lock.vault(), nullptr);  // the last lock wiped the open vault
    }
}

TEST_F(SharedVault, WrongPasswordWhileOpenChangesNothing) {
    std::string a = create();
    saved_id(a, {{"title", "kept"}});
    std::string before = read_text(f.vault);
    EXPECT_EQ(call("/api/unlock", {{"password", "wrong password"}}), Json({{"error", "неверный мастер-пароль"}}));
    EXPECT_EQ(call("/api/unlock", Json::object()), Json({{"error", "неверный мастер-пароль"}}));
    EXPECT_EQ(read_text(f.vault), before);
    EXPECT_EQ(listed(a), Titles({"kept"}));
    auto lock = f.server->state().lock();
    EXPECT_EQ(lock.token_count(), 1u);
}

TEST_F(SharedVault, AnotherVaultInPlaceIsNeverWrittenOver) {
    std::string a = create();
    saved_id(a, {{"title", "ours"}});
    // Another vault (its own data key) under the same password takes the
    // file's place, as a restore of another device's file would.
    ServerFixture other;
    std::string t = testing::post(other.port(), "/api/create", {{"password", kPassword}}).value("token", "");
    testing::post(other.port(), "/api/save", {{"token", t}, {"title", "theirs"}});
    std::string foreign = read_text(other.vault);
    write_text(f.vault, foreign);

    EXPECT_EQ(save(a, {{"title", "must not land"}}), kExpired);
    EXPECT_EQ(read_text(f.vault), foreign);
    EXPECT_EQ(call("/api/list", {{"token", a}}), kExpired);
    // Unlocking again opens what the file holds now.
    std::string b = unlock();
    EXPECT_EQ(listed(b), Titles({"theirs"}));
}

// Waits until the file system's clock, as it stamps the files in `dir`, has
// moved past `changed_ns`: what holds by the time a stamp is no longer racy.
void wait_for_file_clock_past(const std::filesystem::path& dir, std::int64_t changed_ns) {
    const std::filesystem::path probe = dir / "clock-probe";
    for (;;) {
        write_text(probe, "tick");
        auto status = platform::file_status(probe);
        ASSERT_TRUE(status.has_value());
        if (status->changed_ns > changed_ns) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::filesystem::remove(probe);
}

TEST(SharedVaultInPlace, AnotherVaultRewrittenInPlaceIsNeverWrittenOver) {
    // Another empty vault under the same password has the same size as ours;
    // written over our file in place it keeps the file's identity. Within
    // the file system's tick it keeps the write time too: then only the
    // file's bytes tell. Once the server's stamp is settled, no bytes are
    // compared, and a writer that puts the write time back (as a copy that
    // keeps times does) is told by the change time it cannot put back.
    struct Case {
        const char* what;
        bool set_time_back;
        bool settled;  // the server's last look was past the racy window
    };
    for (const Case& c : {Case{"write time as the system sets it", false, false},
                          Case{"write time set back to what the server saw", true, false},
                          Case{"modification time put back after the racy window", true, true}}) {
        SCOPED_TRACE(c.what);
        std::atomic<std::int64_t> later{0};
        ServerOptions options;
        options.clock = [&later] { return platform::clock_now_ns() + later.load(); };
        ServerFixture f(std::move(options));
        std::string a = testing::post(f.port(), "/api/create", {{"password", kPassword}}).value("token", "");
        ASSERT_FALSE(a.empty());
        ServerFixture other;
        testing::post(other.port(), "/api/create", {{"password", kPassword}});
        std::string foreign = read_text(other.vault);
        auto before = platform::file_status(f.vault);
        ASSERT_TRUE(before.has_value());
        ASSERT_EQ(before->size, foreign.size());
        if (c.settled) {
            // The server looks again as if well past the window (its clock is
            // moved on rather than waited for), and the other writer strikes
            // after the file system's clock has moved on, as it would have.
            later = 5 * kRacyWindowNs;
            ASSERT_EQ(testing::post(f.port(), "/api/list", {{"token", a}}), Json({{"items", Json::array()}}));
            ASSERT_NO_FATAL_FAILURE(wait_for_file_clock_past(f.dir.path(), before->changed_ns));
        }

        write_text(f.vault, foreign);
        if (c.set_time_back) ASSERT_TRUE(test_support::set_write_time_ns(f.vault, before->modified_ns));
        auto after = platform::file_status(f.vault);
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->identity, before->identity);
        if (c.set_time_back) EXPECT_EQ(after->modified_ns, before->modified_ns);

        EXPECT_EQ(testing::post(f.port(), "/api/save", {{"token", a}, {"title", "x"}}), kExpired);
        EXPECT_EQ(read_text(f.vault), foreign);
    }
}

TEST(SharedVaultInPlace, SameBytesRewrittenInPlaceKeepTheSession) {
    // A program that rewrites the file with the bytes it already holds (a
    // sync client, a backup restoring the same copy) changes nothing.
    ServerFixture f;
    std::string a = testing::post(f.port(), "/api/create", {{"password", kPassword}}).value("token", "");
    Json saved = testing::post(f.port(), "/api/save", {{"token", a}, {"title", "kept"}});
    ASSERT_EQ(saved.value("ok", false), true) << saved;
    write_text(f.vault, read_text(f.vault));
    saved = testing::post(f.port(), "/api/save", {{"token", a}, {"title", "also kept"}});
    EXPECT_EQ(saved.value("ok", false), true) << saved;
    EXPECT_EQ(testing::post(f.port(), "/api/list", {{"token", a}})["items"].size(), 2u);
}

TEST_F(SharedVault, UnlockRemembersTheBytesItRead) {
    std::string a = create();
    saved_id(a, {{"title", "kept"}});
    call("/api/lock", {{"token", a}});
    // A write time ahead of the clock keeps every stamp of the file racy, so
    // the open vault's look at the file has to compare its bytes with those
    // that the unlock read.
    ASSERT_TRUE(test_support::set_write_time_ns(f.vault, platform::clock_now_ns() + 3600 * kSecondNs));
    std::string b = unlock();
    ASSERT_FALSE(b.empty());
    auto lock = f.server->state().lock();
    EXPECT_EQ(lock.check_vault_file(), VaultCheck::Current);
}

// Another program puts a vault at the path after the arm has looked and
// before its write: the new vault never replaces it, and no session opens.
TEST(SharedVaultNew, VaultThatAppearsBeforeTheWriteIsKept) {
    ServerFixture source;
    std::string t = testing::post(source.port(), "/api/create", {{"password", kPassword}}).value("token", "");
    testing::post(source.port(), "/api/save", {{"token", t}, {"title", "theirs"}});
    const std::string code = testing::post(source.port(), "/api/pair-code", {{"token", t}}).value("code", "");
    ASSERT_FALSE(code.empty());
    const std::string theirs = read_text(source.vault);

    struct HookReset {
        ~HookReset() { qm::testing::set_before_rename_hook({}); }
    } reset;
    struct Case {
        const char* path;
        Json body;
        Json reply;
    } cases[] = {
        {"/api/create", {{"password", kPassword}}, {{"error", "файл хранилища уже существует"}}},
        {"/api/import-code",
         {{"code", code}, {"password", kPassword}},
         {{"error", "файл хранилища уже существует — импорт отменён"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ServerFixture f;
        const std::string vault_temp = path_text(f.vault.filename()) + ".tmp-";
        qm::testing::set_before_rename_hook([&](const std::filesystem::path& temp) {
            if (path_text(temp.filename()).starts_with(vault_temp)) write_text(f.vault, theirs);
        });
        Json reply = testing::post(f.port(), c.path, c.body);
        qm::testing::set_before_rename_hook({});
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(read_text(f.vault), theirs);
        EXPECT_TRUE(files_starting_with(f.dir.path(), vault_temp).empty());
        EXPECT_EQ(f.server->state().lock().token_count(), 0u);
    }
}

TEST_F(SharedVault, OlderCopyOfTheSameVaultGetsTheChangeOnTop) {
    std::string a = create();
    saved_id(a, {{"title", "one"}});
    std::string older = read_text(f.vault);
    saved_id(a, {{"title", "two"}});
    // A restore puts the older file back; its entries are what the vault is now.
    write_text(f.vault, older);
    saved_id(a, {{"title", "three"}});
    EXPECT_EQ(in_file(), Titles({"one", "three"}));
    EXPECT_EQ(listed(a), Titles({"one", "three"}));
}

TEST_F(SharedVault, PasswordChangedByAnotherCopyIsFollowed) {
    std::string a = create();
    saved_id(a, {{"title", "one"}});
    // Another copy of the program changes the master password in the file:
    // the wrapped key differs, the data key (and so every entry) is the same.
    auto session = unlock_vault_text(read_text(f.vault), kPassword);
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(change_master_password(*session, kPassword, kNewPassword).has_value());
    ASSERT_TRUE(write_file(f.vault, vault_to_json(*session)).has_value());

    saved_id(a, {{"title", "two"}});
    EXPECT_EQ(in_file(kNewPassword), Titles({"one", "two"}));
    EXPECT_EQ(in_file(kPassword), Titles());
    EXPECT_TRUE(unlock(kPassword).empty());
    EXPECT_FALSE(unlock(kNewPassword).empty());
}

TEST_F(SharedVault, ConcurrentSavesAreAllKept) {
    std::string first = create();
    std::vector<std::string> tokens{first, unlock(), unlock(), unlock()};
    std::mutex m;
    std::set<std::string> answered;
    std::atomic<bool> failed{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 16; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 12; ++i) {
                std::string title = "c" + std::to_string(c) + "-" + std::to_string(i);
                Json r = save(tokens[c % tokens.size()], {{"title", title}});
                if (r.value("ok", false)) {
                    std::lock_guard<std::mutex> g(m);
                    answered.insert(title);
                } else {
                    failed = true;
                }
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_FALSE(failed.load());
    Titles file = in_file();
    EXPECT_EQ(std::set<std::string>(file.begin(), file.end()), answered);
    EXPECT_EQ(answered.size(), 16u * 12u);
    EXPECT_FALSE(unlock().empty());
}

TEST_F(SharedVault, OtherRequestsAnswerWhileUnlocksDerive) {
    std::string a = create();
    std::string id = saved_id(a, {{"title", "t"}, {"password", "p"}});
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> attackers;
    for (int i = 0; i < 8; ++i) {
        attackers.emplace_back([&] {
            while (!stop) {
                if (call("/api/unlock", {{"password", "not the password"}}) ==
                    Json({{"error", "неверный мастер-пароль"}}))
                    ++wrong;
            }
        });
    }
    std::uint64_t derivations = qm::testing::derivation_count();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(call("/api/status", Json::object()), Json({{"exists", true}}));
        EXPECT_EQ(call("/api/item", {{"token", a}, {"id", id}}).value("password", ""), "p");
    }
    stop = true;
    for (auto& t : attackers) t.join();
    EXPECT_GT(qm::testing::derivation_count(), derivations);
    EXPECT_GT(wrong.load(), 0);
}

// At most two derivations run at once; the others wait their turn at the
// gate holding no lock, so the API answers all the while. The pause holds
// the two that got their places, so the queue stands still to be looked at.
TEST_F(SharedVault, DerivationsQueueAtTheGateWhileTheApiAnswers) {
    std::string a = create();
    saved_id(a, {{"title", "kept"}});
    const Json wrong = {{"error", "неверный мастер-пароль"}};
    std::vector<std::future<Json>> unlocks;
    std::future<Json> passwd, export_enc;
    {
        qm::testing::DerivationPause pause;
        for (int i = 0; i < 3; ++i) {
            unlocks.push_back(std::async(std::launch::async, [&] {
                return call("/api/unlock", {{"password", "not the password"}});
            }));
        }
        passwd = std::async(std::launch::async, [&] {
            return call("/api/passwd", {{"token", a}, {"old", kPassword}, {"new", kNewPassword}});
        });
        export_enc = std::async(std::launch::async, [&] {
            return call("/api/export-enc", {{"token", a}, {"password", "file password"}});
        });
        ASSERT_TRUE(qm::testing::wait_for_derivation_gate(kMaxConcurrentDerivations, 3));

        EXPECT_EQ(call("/api/status", Json::object()), Json({{"exists", true}}));
        EXPECT_EQ(listed(a), Titles({"kept"}));
        // One more joins the end of the queue.
        unlocks.push_back(std::async(std::launch::async, [&] {
            return call("/api/unlock", {{"password", "not the password"}});
        }));
        ASSERT_TRUE(qm::testing::wait_for_derivation_gate(kMaxConcurrentDerivations, 4));
        EXPECT_EQ(call("/api/status", Json::object()), Json({{"exists", true}}));
    }
    for (auto& u : unlocks) EXPECT_EQ(u.get(), wrong);
    EXPECT_EQ(passwd.get(), Json({{"ok", true}}));
    EXPECT_TRUE(export_enc.get().contains("blob"));
    EXPECT_EQ(in_file(kNewPassword), Titles({"kept"}));

    auto gate = qm::testing::derivation_gate_counts();
    EXPECT_EQ(gate.running, 0u);
    EXPECT_EQ(gate.waiting, 0u);
    EXPECT_EQ(gate.peak_running, kMaxConcurrentDerivations);
}

}  // namespace
}  // namespace qm::server
