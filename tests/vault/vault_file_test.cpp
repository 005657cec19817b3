/*
 * Checks how a vault is written to and read from JSON text, how the file is written to disk, and
 * how text plus a password opens a vault. The writer has one fixed pretty layout. The reader takes
 * any key order, extra keys, a positional array form and surrounding whitespace, and it refuses
 * everything else with a message giving line and column. write_file must replace the file whole: a
 * reader that already has the old file open keeps seeing the old text, and a save that fails
 * halfway leaves the old file and no leftovers. One session made with real keys is shared by the
 * UnlockVaultText tests.
 */
#include "vault/vault_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>

#include <csignal>
#endif
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "common/file.h"
#include "vault/items.h"
#include "vault_testing.h"

namespace qm {
namespace {

using vault_testing::TempDir;

// Uses fixed strings for salt, wrapped key and item data, so two calls with the same count compare
// equal. Item ids differ only by the index suffix, and each item has version 1.
Vault sample_vault(std::size_t items) {
    Vault v{"c2FsdHNhbHRzYWx0c2FsdA==", {"bm9uY2U=", "Y2lwaGVydGV4dA=="}, {}};
    for (std::size_t i = 0; i < items; ++i) {
        v.items.push_back({"item-1700000000000-" + std::to_string(i), 1, "Tg==", "Qw=="});
    }
    return v;
}

// An empty items list is written inline as "[]", which keeps a new vault at eight lines.
TEST(VaultFile, NewVaultIsEightLines) {
    EXPECT_EQ(vault_to_json(sample_vault(0)),
              "{\n"
              "  \"salt_b64\": \"c2FsdHNhbHRzYWx0c2FsdA==\",\n"
              "  \"wrapped_dek\": {\n"
              "    \"nonce_b64\": \"bm9uY2U=\",\n"
              "    \"ciphertext_b64\": \"Y2lwaGVydGV4dA==\"\n"
              "  },\n"
              "  \"items\": []\n"
              "}");
}

// The id's quote and newline are escaped, and a version at the u32 maximum is written as plain
// digits.
TEST(VaultFile, ItemsLayout) {
    Vault v = sample_vault(2);
    v.items[1].id = "weird \"id\"\n";
    v.items[1].version = 4294967295u;
    EXPECT_EQ(vault_to_json(v),
              "{\n"
              "  \"salt_b64\": \"c2FsdHNhbHRzYWx0c2FsdA==\",\n"
              "  \"wrapped_dek\": {\n"
              "    \"nonce_b64\": \"bm9uY2U=\",\n"
              "    \"ciphertext_b64\": \"Y2lwaGVydGV4dA==\"\n"
              "  },\n"
              "  \"items\": [\n"
              "    {\n"
              "      \"id\": \"item-1700000000000-0\",\n"
              "      \"version\": 1,\n"
              "      \"nonce_b64\": \"Tg==\",\n"
              "      \"ciphertext_b64\": \"Qw==\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"weird \\\"id\\\"\\n\",\n"
              "      \"version\": 4294967295,\n"
              "      \"nonce_b64\": \"Tg==\",\n"
              "      \"ciphertext_b64\": \"Qw==\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// Each encrypt_item call adds an encrypted item to the session. Session is compared through its
// Vault base, so only the stored fields count, not the unlocked key.
TEST(VaultFile, RoundTripIsByteIdenticalAndMatchesTheGenericWriter) {
    auto created = create_vault_keys("round trip");
    ASSERT_TRUE(created.has_value());
    Session s = std::move(created).value();
    for (const char* title : {"Почта", "GitHub", "ключ API \"prod\""}) {
        ASSERT_TRUE(encrypt_item(s, s.dek, new_item(new_item_id(), title)).has_value());
    }
    std::string text = vault_to_json(s);
    auto back = vault_from_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, static_cast<const Vault&>(s));
    EXPECT_EQ(vault_to_json(*back), text);

    // The same text as the ordered pretty printer gives for the record.
    nlohmann::ordered_json doc;
    doc["salt_b64"] = s.salt_b64;
    doc["wrapped_dek"]["nonce_b64"] = s.wrapped_dek.nonce_b64;
    doc["wrapped_dek"]["ciphertext_b64"] = s.wrapped_dek.ciphertext_b64;
    doc["items"] = nlohmann::ordered_json::array();
    for (const auto& e : s.items) {
        nlohmann::ordered_json item;
        item["id"] = e.id;
        item["version"] = e.version;
        item["nonce_b64"] = e.nonce_b64;
        item["ciphertext_b64"] = e.ciphertext_b64;
        doc["items"].push_back(item);
    }
    EXPECT_EQ(json::pretty(doc), text);
}

// In the array form, the salt comes first, then [nonce, ciphertext], then items as [id, version,
// nonce, ciphertext]. Unknown keys such as "note" and "_comment" are skipped at any depth. Both
// cases must read to the same vault and be rewritten in the canonical layout.
TEST(VaultFile, ReaderAcceptsOtherOrderExtraKeysAndArrays) {
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"other order, comment key",
         R"({"items":[{"ciphertext_b64":"Qw==","nonce_b64":"Tg==","version":1,"id":"item-1700000000000-0","note":null}],)"
         R"("_comment":{"x":[1,2,{"y":"z"}]},"wrapped_dek":{"ciphertext_b64":"Y2lwaGVydGV4dA==","nonce_b64":"bm9uY2U="},)"
         R"("salt_b64":"c2FsdHNhbHRzYWx0c2FsdA=="})"},
        {"array forms",
         "\r\n\t [\"c2FsdHNhbHRzYWx0c2FsdA==\",[\"bm9uY2U=\",\"Y2lwaGVydGV4dA==\"],"
         "[[\"item-1700000000000-0\",1,\"Tg==\",\"Qw==\"]]] \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = vault_from_json(c.text);
        ASSERT_TRUE(v.has_value()) << v.error().message;
        EXPECT_EQ(*v, sample_vault(1));
        EXPECT_EQ(vault_to_json(*v), vault_to_json(sample_vault(1)));
    }
}

TEST(VaultFile, ReaderRefusals) {
    const std::string wd = R"("wrapped_dek":{"nonce_b64":"","ciphertext_b64":""})";
    // Every other field is an empty string, so only the version text can cause a refusal.
    auto with_version = [&](const std::string& version) {
        return R"({"salt_b64":"",)" + wd + R"(,"items":[{"id":"a","version":)" + version +
               R"(,"nonce_b64":"","ciphertext_b64":""}]})";
    };
    // Columns are 1-based byte positions. For "salt twice", the second "salt_b64" key ends at byte
    // 25. For "no items", the prefix is 15 bytes and wd is 50, so the error points at the closing
    // brace at 66. For "vault array of 4", the fourth element at byte 16 is reported as trailing
    // characters rather than as a length error.
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    } cases[] = {
        {"salt twice", R"({"salt_b64":"","salt_b64":"",)" + wd + R"(,"items":[]})",
         "duplicate field `salt_b64` at line 1 column 25"},
        {"no items", R"({"salt_b64":"",)" + wd + "}", "missing field `items` at line 1 column 66"},
        {"version -1", with_version("-1"),
         "invalid value: integer `-1`, expected u32 at line 1 column 97"},
        {"version 1.5", with_version("1.5"),
         "invalid type: floating point `1.5`, expected u32 at line 1 column 98"},
        {"version \"1\"", with_version("\"1\""),
         "invalid type: string \"1\", expected u32 at line 1 column 98"},
        {"version 2^32", with_version("4294967296"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 105"},
        {"byte-order mark", "\xEF\xBB\xBF" R"({"salt_b64":"",)" + wd + R"(,"items":[]})",
         "expected value at line 1 column 1"},
        {"trailing text", R"({"salt_b64":"",)" + wd + R"(,"items":[]} x)",
         "trailing characters at line 1 column 79"},
        {"items not an array", R"({"salt_b64":"",)" + wd + R"(,"items":{}})",
         "invalid type: map, expected a sequence at line 1 column 74"},
        {"salt a number", R"({"salt_b64":5,)" + wd + R"(,"items":[]})",
         "invalid type: integer `5`, expected a string at line 1 column 13"},
        {"vault array of 2", R"(["",["",""]])", "invalid length 2, expected struct Vault with 3 elements at line 1 column 12"},
        {"vault array of 4", R"(["",["",""],[],1])", "trailing characters at line 1 column 16"},
        {"item array of 3", R"(["",["",""],[["a",1,""]]])",
         "invalid length 3, expected struct EncryptedItem with 4 elements at line 1 column 23"},
        {"top-level string", R"("vault")", "invalid type: string \"vault\", expected struct Vault at line 1 column 7"},
        {"empty file", "", "EOF while parsing a value at line 1 column 0"},
        {"truncated", R"({"salt_b64":"",)" + wd.substr(0, 20), "EOF while parsing a string at line 1 column 35"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = vault_from_json(c.text);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error().message, c.message);
    }

    // Version 0 and 2 and the largest u32 are read; decryption refuses them later.
    for (const char* version : {"0", "2", "4294967295"}) {
        SCOPED_TRACE(version);
        auto v = vault_from_json(with_version(version));
        ASSERT_TRUE(v.has_value()) << v.error().message;
        // Any key works here: the error is the version refusal rather than a failed decryption, so
        // the version is checked before the key is used.
        Key32 dek = Key32::random();
        EXPECT_EQ(decrypt_item(v->items[0], dek).error().display(), "crypto: unsupported item version");
    }
}

// Each input must end in an error return. This includes 100000 open brackets, which a naively
// recursive reader would overflow.
TEST(VaultFile, HostileTextsFailWithoutCrashing) {
    std::string deep(100000, '[');
    auto r = vault_from_json(deep);
    ASSERT_FALSE(r.has_value());

    std::string nested = R"({"salt_b64":"","x":)" + std::string(5000, '{') ;
    EXPECT_FALSE(vault_from_json(nested).has_value());

    // 100u << 20 is 104857600 spaces; with no value at all, the reader must report end of input
    // rather than fail some other way.
    std::string spaces(100u << 20, ' ');
    auto blank = vault_from_json(spaces);
    ASSERT_FALSE(blank.has_value());
    EXPECT_TRUE(blank.error().message.starts_with("EOF while parsing a value")) << blank.error().message;

    std::string nul("{\0}", 3);
    EXPECT_FALSE(vault_from_json(nul).has_value());
    // A byte that is not valid UTF-8 inside a string value must be refused.
    EXPECT_FALSE(vault_from_json("{\"salt_b64\":\"\xff\"}").has_value());
}

TEST(VaultFile, WriteFileReplacesTheWholeFile) {
    TempDir dir;
    auto path = dir.path() / "vault.json";
    std::string big = vault_to_json(sample_vault(50));
    std::string small = vault_to_json(sample_vault(0));
    // Writing the 50-item text first and then the short one shows the file is replaced, not
    // overwritten in place with the longer tail left over.
    ASSERT_TRUE(write_file(path, big).has_value());
    ASSERT_TRUE(write_file(path, small).has_value());
    EXPECT_EQ(*read_file(path), small);
    // Nothing but the vault is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);

    auto missing = write_file(dir.path() / "no-such-folder" / "vault.json", small);
    ASSERT_FALSE(missing.has_value());
#ifdef _WIN32
    EXPECT_EQ(missing.error().message, qm::os_error_text(ERROR_PATH_NOT_FOUND));
#else
    // On POSIX the message is the system text followed by the raw code in parentheses.
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
#endif
}

#ifdef _WIN32
// A reader as the program's own readers open a file: sharing read, write and
// delete, so that a save can replace the file under it.
class OpenReader {
public:
    // Opens the existing file for reading only; a failed open leaves h_ as INVALID_HANDLE_VALUE,
    // which good() reports.
    explicit OpenReader(const std::filesystem::path& path)
        : h_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~OpenReader() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    bool good() const { return h_ != INVALID_HANDLE_VALUE; }
    std::string rest() {
        std::string out;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(h_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        return out;
    }

private:
    HANDLE h_;
};
#else
class OpenReader {
public:
    // The stream stays on the file it opened, even after a save puts a new file at the same path.
    explicit OpenReader(const std::filesystem::path& path) : in_(path, std::ios::binary) {}
    bool good() const { return in_.good(); }
    std::string rest() { return {std::istreambuf_iterator<char>(in_), std::istreambuf_iterator<char>()}; }

private:
    std::ifstream in_;
};

// Runs in a child process: saves under a file size limit, prints the error
// and exits with 3 when the save failed (0 when it did not).
[[noreturn]] void save_with_size_limit(const std::filesystem::path& path, const std::string& text,
                                       rlim_t limit_bytes) {
    // With SIGXFSZ ignored, going past the size limit makes the write fail with EFBIG instead of
    // killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = limit_bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_file(path, text);
    std::fputs(r ? "written" : r.error().message.c_str(), stderr);
    // _Exit ends the child at once, without running exit handlers or returning into the test
    // framework.
    std::_Exit(r ? 0 : 3);
}
#endif

TEST(VaultFile, FailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    auto path = dir.path() / "vault.json";
    const std::string old_text = vault_to_json(sample_vault(3));
    ASSERT_TRUE(write_file(path, old_text).has_value());

    // A reader that opened the file before a save (the connector) still reads
    // the old text whole after it: the new text never goes into that file.
    {
        OpenReader reader(path);
        ASSERT_TRUE(reader.good());
        const std::string new_text = vault_to_json(sample_vault(40));
        ASSERT_TRUE(write_file(path, new_text).has_value());
        // The reader still gets every byte of old_text, which shows the save did not truncate or
        // write into the file it holds open.
        EXPECT_EQ(reader.rest(), old_text);
        EXPECT_EQ(*read_file(path), new_text);
    }
    const std::string new_text = *read_file(path);

#ifdef _WIN32
    GTEST_SKIP() << "a save is made to fail half-way by a file size limit (RLIMIT_FSIZE), which only POSIX has";
#else
    // A save that fails halfway (here: the file size limit stops the write
    // after 200 bytes) reports the system's error and leaves the previous
    // vault as it was, with no partial file beside it.
    EXPECT_EXIT(save_with_size_limit(path, vault_to_json(sample_vault(80)), 200),
                ::testing::ExitedWithCode(3), "File too large \\(os error 27\\)");
    // After the failed save the path still holds the previous text, and the single directory entry
    // shows no partial file was left.
    EXPECT_EQ(*read_file(path), new_text);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
#endif
}

// Keys are created once for the whole suite, and three encrypted items are added; session_ is
// heap-owned from SetUpTestSuite until TearDownTestSuite deletes it.
class UnlockVaultText : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto s = create_vault_keys(kPassword);
        ASSERT_TRUE(s.has_value());
        session_ = new Session(std::move(s).value());
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(encrypt_item(*session_, session_->dek, new_item(new_item_id(), "t")).has_value());
        }
    }
    static void TearDownTestSuite() { delete session_; }
    static constexpr const char* kPassword = "unlock me";
    static Session* session_;
};
Session* UnlockVaultText::session_ = nullptr;

TEST_F(UnlockVaultText, OpensTheFileWithItsPassword) {
    // The written layout, the salt last, and the array form all open.
    const Session& s = *session_;
    nlohmann::json salt_last = {
        {"items", nlohmann::json::array()},
        {"wrapped_dek", {{"nonce_b64", s.wrapped_dek.nonce_b64}, {"ciphertext_b64", s.wrapped_dek.ciphertext_b64}}},
        {"salt_b64", s.salt_b64}};
    for (const auto& e : s.items) {
        salt_last["items"].push_back({{"id", e.id}, {"version", e.version}, {"nonce_b64", e.nonce_b64},
                                      {"ciphertext_b64", e.ciphertext_b64}});
    }
    // dump(1) gives one-space indentation, so this form also has line breaks and whitespace
    // between tokens.
    nlohmann::json array_form = {s.salt_b64, {s.wrapped_dek.nonce_b64, s.wrapped_dek.ciphertext_b64},
                                 nlohmann::json::array()};
    for (const auto& e : s.items) {
        array_form[2].push_back({e.id, e.version, e.nonce_b64, e.ciphertext_b64});
    }
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {{"as written", vault_to_json(s)}, {"salt last", salt_last.dump()}, {"array form", array_form.dump(1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = unlock_vault_text(c.text, kPassword);
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        EXPECT_EQ(static_cast<const Vault&>(*opened), static_cast<const Vault&>(s));
        // Opening must unwrap the same 32-byte data key the session was created with, not just
        // accept the password.
        EXPECT_EQ(std::memcmp(opened->dek.data(), s.dek.data(), 32), 0);
    }
}

// JSON errors come first with a "json:" prefix, then a salt that is not base64, with a "base64:"
// prefix. A wrong password, a 15-byte salt and a 20-byte nonce all give the same generic message.
// For the file cut short by its last brace, the line is the newline count plus one and the column
// is 0.
TEST_F(UnlockVaultText, ErrorsComeInTheUsualOrder) {
    const Session& s = *session_;
    std::string good = vault_to_json(s);
    Vault short_salt = s;
    short_salt.salt_b64 = vault_testing::b64_of_size(15);
    Vault bad_salt = s;
    bad_salt.salt_b64 = "abc";
    Vault bad_nonce = s;
    bad_nonce.wrapped_dek.nonce_b64 = vault_testing::b64_of_size(20);
    struct Case {
        const char* name;
        std::string text;
        const char* password;
        std::string error;
    } cases[] = {
        {"wrong password", good, "unlock you", "неверный пароль или повреждённый vault"},
        {"malformed file, right salt", good.substr(0, good.size() - 1), kPassword,
         "json: EOF while parsing an object at line " + std::to_string(std::count(good.begin(), good.end(), '\n') + 1) + " column 0"},
        {"duplicate salt", R"({"salt_b64":")" + s.salt_b64 + R"(","salt_b64":"x"})", kPassword,
         "json: duplicate field `salt_b64` at line 1 column 49"},
        {"salt of 15 bytes", vault_to_json(short_salt), kPassword, "неверный пароль или повреждённый vault"},
        {"salt not base64", vault_to_json(bad_salt), kPassword, "base64: Invalid padding"},
        {"nonce of 20 bytes", vault_to_json(bad_nonce), kPassword, "неверный пароль или повреждённый vault"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = unlock_vault_text(c.text, c.password);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().display(), c.error);
    }
}

}  // namespace
}  // namespace qm
