// Starting programs on Windows (under Wine in CI): command-line quoting,
// pipes, exit codes, and the system's own tools found in the system folder.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/file.h"
#include "platform/platform.h"
#include "support/env.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using qm::platform::run_process;
using qm::platform::spawn_detached;
using qm::test_support::ScopedEnv;
using qm::test_support::TempDir;

namespace {

std::string child() {
    return qm::path_text(fs::absolute(fs::path(QM_BIN_DIR) / "qm-test-child.exe").make_preferred());
}

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Each vector goes through CreateProcessW's single command line and comes
// back from the program's wmain (CommandLineToArgvW's rules) unchanged.
TEST(RunProcess, EveryArgumentVectorRoundTrips) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words", "", "\t"},
        {"\"", "\"\"", "a\"b", "\"quoted\"", "\\\"", "\\\\\""},
        {"back\\slash", "trailing\\", "trailing\\\\", "C:\\Program Files\\", "\\\\server\\share\\"},
        {"пароль", "Папка с пробелами", "😀 emoji", "中文"},
        {"*.exe", "?", "%PATH%", "!x!", "^&|<>", "a;b,c=d", "$HOME `id`"},
        {"line\nbreak", "cr\r\nlf", " lead and trail "},
        {"", "", ""},
        {},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::vector<std::string> argv{child()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = run_process(argv);
        ASSERT_TRUE(r.has_value()) << r.error().message;
        EXPECT_EQ(r->exit_code, 0);
        EXPECT_EQ(split_nul(r->out), args);
    }
}

TEST(RunProcess, CollectsBothOutputsAndTheExitCode) {
    ScopedEnv err("QM_CHILD_ERR", std::string("на stderr"));
    ScopedEnv code("QM_CHILD_EXIT", std::string("3"));
    auto r = run_process({child(), "out"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 3);
    EXPECT_EQ(r->out, std::string("out\0", 4));
    EXPECT_EQ(r->err, "на stderr");
}

// Large input while the child writes it back: both pipes fill far beyond
// their buffers. Line ends pass unchanged both ways (binary standard input
// and output): "\r\n" stays "\r\n" and "\n" stays "\n".
TEST(RunProcess, LargeBinaryInputAndOutputDoNotDeadlock) {
    ScopedEnv cat("QM_CHILD_CAT", std::string("1"));
    std::string input;
    for (int i = 0; input.size() < 4 * 1024 * 1024; ++i) input += "line " + std::to_string(i) + (i % 2 ? "\n" : "\r\n");
    input += std::string("\0\x1a\xff", 3);
    auto r = run_process({child()}, input);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_TRUE(r->out == input);
}

// Output beyond the limit: what fits is kept and our end is closed, so the
// child's writes fail instead of waiting on a full pipe (it reads on to the
// end of its input and ends). Output of exactly the limit is whole.
TEST(RunProcess, OutputBeyondTheLimitIsCutAndTheWriterStopped) {
    ScopedEnv cat("QM_CHILD_CAT", std::string("1"));
    const std::string input(4 * 1024 * 1024, 'y');
    auto over = run_process({child()}, input, 100000);
    ASSERT_TRUE(over.has_value()) << over.error().message;
    EXPECT_TRUE(over->out_over_limit);
    EXPECT_EQ(over->out, input.substr(0, 100000));

    auto exact = run_process({child()}, input.substr(0, 100000), 100000);
    ASSERT_TRUE(exact.has_value()) << exact.error().message;
    EXPECT_FALSE(exact->out_over_limit);
    EXPECT_EQ(exact->out.size(), 100000u);
    EXPECT_EQ(exact->exit_code, 0);
}

TEST(RunProcess, MissingProgramAndNulBytesAreErrors) {
    TempDir dir;
    auto missing = run_process({qm::path_text(dir.path() / "no-such-program.exe"), "x"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;
    EXPECT_FALSE(run_process({}).has_value());

    // A NUL would end the command line there and drop every later argument.
    const std::string with_nul("https://good.example\0.evil", 26);
    auto r = run_process({child(), with_nul, "after"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, qm::os_error_text(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(spawn_detached({child(), with_nul}).has_value());
}

TEST(SpawnDetached, StartsWithoutWaitingAndPassesTheArguments) {
    TempDir dir;
    const fs::path record = dir.path() / "record";
    ScopedEnv out("QM_CHILD_OUT", qm::path_text(record));
    const std::vector<std::string> args = {"C:\\Quel Mora\\", "\"", "пароль"};
    std::vector<std::string> argv{child()};
    argv.insert(argv.end(), args.begin(), args.end());
    ASSERT_TRUE(spawn_detached(argv).has_value());
    std::string content;
    for (int i = 0; i < 1000 && content.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (auto r = qm::read_file(record)) content = *r;
    }
    EXPECT_EQ(split_nul(content), args);

    auto missing = spawn_detached({qm::path_text(dir.path() / "no-such-program.exe")});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message.ends_with("(os error 2)")) << missing.error().message;
}

TEST(SystemProgram, IsTheFullPathInTheSystemFolder) {
    wchar_t sys[MAX_PATH], win[MAX_PATH];
    UINT ns = GetSystemDirectoryW(sys, MAX_PATH), nw = GetWindowsDirectoryW(win, MAX_PATH);
    ASSERT_GT(ns, 0u);
    ASSERT_GT(nw, 0u);
    const fs::path system(std::wstring(sys, ns)), windows(std::wstring(win, nw));
    for (const char* name : {"reg", "icacls", "cmd", "curl"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(qm::path_from_utf8(qm::platform::system_program(name)), system / (std::string(name) + ".exe"));
    }
    EXPECT_EQ(qm::path_from_utf8(qm::platform::system_program("explorer")), windows / "explorer.exe");
}

// CreateProcessW looks for a bare program name in the working folder before
// the system folder: a reg.exe planted there must never be the one that runs.
TEST(SystemProgram, AProgramPlantedInTheWorkingFolderDoesNotRun) {
    TempDir dir;
    const fs::path planted = dir.path() / "reg.exe";
    fs::copy_file(fs::path(child()), planted);
    const fs::path record = dir.path() / "planted-ran";
    ScopedEnv out("QM_CHILD_OUT", qm::path_text(record));
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());

    // The plant is real: started by its bare name it is what runs.
    auto bare = run_process({"reg", "query", "HKCU\\Environment"});
    const bool planted_ran_bare = fs::exists(record);
    // The system's reg by its full path: the plant stays untouched.
    fs::remove(record);
    auto full = run_process({qm::platform::system_program("reg"), "query", "HKCU\\Environment"});
    const bool planted_ran = fs::exists(record);
    fs::current_path(before);

    ASSERT_TRUE(bare.has_value()) << bare.error().message;
    ASSERT_TRUE(full.has_value()) << full.error().message;
    EXPECT_TRUE(planted_ran_bare);
    EXPECT_EQ(full->exit_code, 0) << full->err;
    EXPECT_FALSE(planted_ran);
    EXPECT_NE(full->out.find("HKEY_CURRENT_USER\\Environment"), std::string::npos) << full->out;
}

TEST(BinaryStdio, LineBreaksInArgumentsComeBackWithoutCarriageReturns) {
    // Without binary standard output the child's "\n" would arrive as "\r\n".
    auto r = run_process({child(), "a\nb\n"});
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->out, std::string("a\nb\n\0", 5));
}

}  // namespace
