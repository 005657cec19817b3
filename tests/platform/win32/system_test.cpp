// The Windows side of the platform layer under Wine: environment, paths,
// autostart through the real reg.exe, access lists across a rewrite.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/file.h"
#include "platform/autostart.h"
#include "platform/platform.h"
#include "support/autostart.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace platform = qm::platform;
using qm::test_support::ScopedEnv;
using qm::test_support::TempDir;

namespace {

const wchar_t kRunKeyW[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

TEST(Environment, Utf16ValuesUnsetAndNotUnicodeAreToldApart) {
    const char* name = "QM_TEST_ENV_VALUE";
    ScopedEnv env(name);
    env.unset();
    EXPECT_EQ(platform::get_env(name).state, platform::EnvVar::Unset);
    EXPECT_EQ(platform::env_text(name), std::nullopt);

    env.set("");
    EXPECT_EQ(platform::get_env(name).state, platform::EnvVar::Set);
    EXPECT_EQ(platform::env_text(name), "");

    env.set("значение 😀");
    EXPECT_EQ(platform::env_text(name), "значение 😀");
    const std::string longer(5000, 'x');  // beyond the first buffer
    env.set(longer);
    EXPECT_EQ(platform::env_text(name), longer);

    // A lone surrogate cannot become UTF-8.
    SetEnvironmentVariableW(L"QM_TEST_ENV_VALUE", L"bad\xD800");
    EXPECT_EQ(platform::get_env(name).state, platform::EnvVar::NotUnicode);
    EXPECT_EQ(platform::env_text(name), std::nullopt);

    platform::set_env(name, "0.3.21");
    EXPECT_EQ(platform::env_text(name), "0.3.21");
}

TEST(Paths, ExecutableTempAndDataFolders) {
    auto exe = platform::current_exe();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(exe->filename(), "qm_platform_tests.exe");
    EXPECT_TRUE(exe->is_absolute());
    EXPECT_TRUE(platform::temp_dir().is_absolute());

    ScopedEnv appdata("APPDATA"), profile("USERPROFILE");
    appdata.set("C:\\Users\\Аня\\AppData\\Roaming");
    profile.set("C:\\Users\\Аня");
    EXPECT_EQ(platform::user_data_dir(), qm::path_from_utf8("C:\\Users\\Аня\\AppData\\Roaming"));
    appdata.unset();
    EXPECT_EQ(platform::user_data_dir(), qm::path_from_utf8("C:\\Users\\Аня"));
    SetEnvironmentVariableW(L"APPDATA", L"C:\\\xDC00");  // not Unicode: counts as unset
    EXPECT_EQ(platform::user_data_dir(), qm::path_from_utf8("C:\\Users\\Аня"));
    appdata.unset();
    profile.unset();
    EXPECT_EQ(platform::user_data_dir(), fs::path("."));
}

// icacls under Wine is a stub that changes nothing and says nothing, so only
// the start itself can be seen here; the argument vector is held word for
// word by the rules test.
TEST(Permissions, RestrictToUserStartsTheSystemsIcacls) {
    TempDir dir;
    const fs::path file = dir.path() / "vault.agent-key.json";
    qm::test_support::write_text(file, "{}");
    ScopedEnv user("USERNAME");
    user.set("");
    EXPECT_TRUE(platform::restrict_to_user(file).has_value());  // nobody to grant: nothing runs
    user.set("Аня");
    auto r = platform::restrict_to_user(file);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    std::printf("note: Wine's icacls does not change access lists; the restriction itself is not visible here\n");
}

std::optional<std::string> run_value() {
    wchar_t buf[2048];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKeyW, L"QuelMora", RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    return qm::path_text(fs::path(std::wstring(buf)));
}

struct RegQuery {
    int exit_code;
    std::string out;
};
RegQuery reg_query() {
    auto r = platform::run_process({platform::system_program("reg"), "query", std::string(platform::kRunKey), "/v",
                                    std::string(platform::kRunValueName)});
    if (!r) return {-1, r.error().message};
    return {r->exit_code, r->out};
}

// The real reg.exe of Wine's registry: on, off, on again, read back with
// reg query; then a program folder with spaces and Cyrillic letters, which
// reaches the registry as one quoted value through reg's command line. (One
// test: both use the one "QuelMora" value.)
TEST(Autostart, OnOffOnThroughTheRealReg) {
    qm::test_support::AutostartLock autostart_lock;  // other test programs save settings meanwhile
    auto exe = platform::current_exe();
    ASSERT_TRUE(exe.has_value());
    const std::string quoted = "\"" + qm::path_text(*exe) + "\"";

    ASSERT_TRUE(platform::set_autostart(true));
    RegQuery q = reg_query();
    EXPECT_EQ(q.exit_code, 0) << q.out;
    EXPECT_NE(q.out.find("REG_SZ"), std::string::npos) << q.out;
    EXPECT_NE(q.out.find(quoted), std::string::npos) << q.out;
    EXPECT_EQ(run_value(), quoted);

    ASSERT_TRUE(platform::set_autostart(false));
    EXPECT_NE(reg_query().exit_code, 0);
    EXPECT_EQ(run_value(), std::nullopt);
    ASSERT_TRUE(platform::set_autostart(false));  // nothing there: still no error

    ASSERT_TRUE(platform::set_autostart(true));
    ASSERT_TRUE(platform::set_autostart(true));
    EXPECT_EQ(reg_query().exit_code, 0);
    EXPECT_EQ(run_value(), quoted);

    const std::string path = "C:\\Program Files\\Квел Мора\\quelmora.exe";
    const platform::ProcessRunner real_reg = [](std::vector<std::string> argv) {
        argv[0] = platform::system_program(argv[0]);
        return platform::run_process(argv);
    };
    const platform::ExeLookup moved = [&]() -> qm::Result<fs::path> { return qm::path_from_utf8(path); };
    ASSERT_TRUE(platform::apply_run_key(true, moved, real_reg));
    EXPECT_EQ(run_value(), "\"" + path + "\"");
    EXPECT_EQ(reg_query().exit_code, 0);

    ASSERT_TRUE(platform::set_autostart(false));
    EXPECT_EQ(run_value(), std::nullopt);
}

// The access list as the system reports it, in SDDL.
std::optional<std::wstring> dacl_of(const fs::path& file) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    if (GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
        return std::nullopt;
    LPWSTR text = nullptr;
    std::optional<std::wstring> out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

// A file left to its user keeps that access list when it is rewritten: the
// new content replaces the old file's data, not its security descriptor.
TEST(FileRestriction, ARestrictedFileStaysRestrictedAfterARewrite) {
    TempDir dir;
    const fs::path file = dir.path() / "vault.agent-bridge.token";
    ASSERT_TRUE(qm::write_file_atomic(file, "old"));

    // Protected (nothing inherited), full access for the owner alone.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &sd,
                                                                     nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
    DWORD set = SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, acl, nullptr);
    LocalFree(sd);
    ASSERT_EQ(set, static_cast<DWORD>(ERROR_SUCCESS));
    const auto restricted = dacl_of(file);

    // The rewrite itself: whole new content, nothing left beside it.
    ASSERT_TRUE(qm::write_file_atomic(file, "new"));
    EXPECT_EQ(qm::test_support::read_text(file), "new");
    EXPECT_EQ(qm::test_support::files_starting_with(dir.path(), "vault.agent-bridge.token.tmp-").size(), 0u);

    if (!restricted || restricted->find(L"D:P") == std::wstring::npos) {
        GTEST_SKIP() << "this system keeps no access list set on a file (Wine: SetNamedSecurityInfoW succeeds and "
                        "the list reads back unchanged), so what a rewrite keeps of it cannot be seen here";
    }
    EXPECT_EQ(dacl_of(file), restricted);
}

}  // namespace
