/*
 * Checks the pure rules that build Windows command lines and icacls arguments, and that choose
 * data, AI-client and cache folders from given environment values, without touching the system.
 * crt_split mirrors the C runtime's splitting of a command line, so quoting can be checked by
 * reading lines back, not only against fixed strings. Each table test names its case with
 * SCOPED_TRACE, so a failure shows which row broke.
 */
#include "platform/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/file.h"

namespace {

using qm::platform::windows_command_line;
using qm::platform::windows_quote_arg;

// The C runtime's reading of the arguments after the program name:
// whitespace splits outside quotes; 2n backslashes before a quote give n
// and toggle quoting, 2n+1 give n and a literal quote; other backslashes are
// literal.
std::vector<std::string> crt_split(const std::string& line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // Whitespace after the last argument gives no extra empty argument.
        if (i >= line.size()) break;
        std::string arg;
        bool quoted = false;
        while (i < line.size()) {
            char c = line[i];
            if (!quoted && (c == ' ' || c == '\t')) break;
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    // With an odd count, the last backslash escapes the quote, which is consumed
                    // as a literal. With an even count, the quote is left for the next pass to
                    // toggle quoting.
                    if (n % 2) {
                        arg.push_back('"');
                        ++i;
                    }
                } else {
                    // Backslashes not followed by a quote are kept exactly as written.
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
                    arg.push_back('"');  // "" inside quotes is a literal quote
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg.push_back(c);
            ++i;
        }
        // The argument is pushed even when empty, so a quoted "" reads back as an empty argument.
        out.push_back(arg);
    }
    return out;
}

TEST(WindowsQuoting, Table) {
    struct Case {
        std::string arg, want;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"C:\\dir\\file", "C:\\dir\\file"},                 // backslashes alone stay
        {"C:\\My Dir\\", "\"C:\\My Dir\\\\\""},             // doubled before the closing quote
        {"a\\\"b", "\"a\\\\\\\"b\""},                       // backslash then quote
        {"-x", "-x"},
        {"/inheritance:r", "/inheritance:r"},
        {"user:F", "user:F"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(windows_quote_arg(c.arg), c.want);
    }
}

// Any argument vector must read back unchanged. The list includes the hard cases: empty strings,
// lone quotes, trailing backslash runs and a UNC path.
TEST(WindowsQuoting, EveryArgumentReadsBackUnchanged) {
    std::vector<std::string> args = {
        "", " ", "a b", "\"", "\\", "\\\\", "\\\"", "a\\", "a b\\", "a b\\\\", "\"quoted\"", "-n", "--flag=\"x y\"",
        "C:\\Program Files\\QuelMora\\", "tab\tand\nnewline", "пароль \"с\" кавычками\\", "&|<>^%", "\\\\server\\share",
    };
    std::string line = windows_command_line([&] {
        std::vector<std::string> v{"prog.exe"};
        v.insert(v.end(), args.begin(), args.end());
        return v;
    }());
    // rfind at position 0 checks that the line starts with the program name. "prog.exe " is 9
    // characters, so substr(9) leaves only the arguments.
    ASSERT_EQ(line.rfind("prog.exe ", 0), 0u);
    EXPECT_EQ(crt_split(line.substr(9)), args);
}

TEST(WindowsQuoting, ProgramNameIsQuotedPlainly) {
    // The program name is quoted when it holds a space, without backslash escaping. A lone name
    // gets no trailing space, and "/select,..." has no space, so it stays bare.
    EXPECT_EQ(windows_command_line({"C:\\Program Files\\QuelMora\\quelmora.exe", "--vault", "C:\\a b\\vault.json"}),
              "\"C:\\Program Files\\QuelMora\\quelmora.exe\" --vault \"C:\\a b\\vault.json\"");
    EXPECT_EQ(windows_command_line({"icacls"}), "icacls");
    EXPECT_EQ(windows_command_line({"explorer", "/select,C:\\Users\\me\\quelmora.log"}),
              "explorer /select,C:\\Users\\me\\quelmora.log");
}

TEST(Icacls, ExactArguments) {
    // The expected order is the path, dropping inherited entries, replacing the grant, and full
    // access for the named user.
    EXPECT_EQ(qm::platform::icacls_args("C:\\data\\vault.agent-key.json", "Анна"),
              (std::vector<std::string>{"C:\\data\\vault.agent-key.json", "/inheritance:r", "/grant:r", "Анна:F"}));
}

// A present APPDATA is used as given, even when empty. Otherwise USERPROFILE is used as is, with
// nothing added, and "." only when both are missing.
TEST(DataDir, WindowsRules) {
    using O = std::optional<std::string>;
    struct Case {
        O appdata, userprofile;
        std::string want;
    } cases[] = {
        {"C:\\Users\\me\\AppData\\Roaming", "C:\\Users\\me", "C:\\Users\\me\\AppData\\Roaming"},
        {std::nullopt, "C:\\Users\\me", "C:\\Users\\me"},
        {"", "C:\\Users\\me", ""},
        {std::nullopt, "", ""},
        {std::nullopt, std::nullopt, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(qm::platform::windows_data_dir(c.appdata, c.userprofile), std::filesystem::path(c.want));
    }
}

// An empty or relative XDG_DATA_HOME is ignored in favour of HOME/.local/share. When HOME is also
// missing or empty, the result is ".".
TEST(DataDir, XdgRules) {
    using O = std::optional<std::string>;
    struct Case {
        O xdg, home;
        std::string want;
    } cases[] = {
        {"/data/xdg", "/home/me", "/data/xdg"},
        {std::nullopt, "/home/me", "/home/me/.local/share"},
        {"", "/home/me", "/home/me/.local/share"},
        {"relative/xdg", "/home/me", "/home/me/.local/share"},  // a relative XDG_DATA_HOME is invalid
        {std::nullopt, std::nullopt, "."},
        {"", "", "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(qm::platform::xdg_data_dir(c.xdg, c.home), std::filesystem::path(c.want));
    }
}

// Unlike the data folder rules, a missing or empty home gives no folder at all (nullopt), not ".".
// The Windows form appends Claude to the roaming folder it is given.
TEST(AiClientDir, WindowsAndXdgRules) {
    using O = std::optional<std::string>;
    EXPECT_EQ(qm::platform::windows_ai_client_dir("C:\\Users\\Анна\\AppData\\Roaming"),
              qm::path_from_utf8("C:\\Users\\Анна\\AppData\\Roaming") / "Claude");
    EXPECT_EQ(qm::platform::windows_ai_client_dir(std::nullopt), std::nullopt);

    struct Case {
        O xdg, home;
        std::optional<std::string> want;
    } cases[] = {
        {"/cfg", "/home/me", "/cfg/Claude"},
        {std::nullopt, "/home/me", "/home/me/.config/Claude"},
        {"", "/home/me", "/home/me/.config/Claude"},
        {"relative/cfg", "/home/me", "/home/me/.config/Claude"},  // a relative XDG_CONFIG_HOME is invalid
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want.value_or("(none)"));
        auto got = qm::platform::xdg_ai_client_dir(c.xdg, c.home);
        // Presence is compared first, so *c.want is dereferenced only when a folder is expected.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(*got, std::filesystem::path(*c.want));
        }
    }
}

// The cache rules have the same shape as the data rules, falling back to HOME/.cache.
TEST(CacheDir, XdgRules) {
    using O = std::optional<std::string>;
    struct Case {
        O xdg, home;
        std::string want;
    } cases[] = {
        {"/cache/xdg", "/home/me", "/cache/xdg"},
        {std::nullopt, "/home/me", "/home/me/.cache"},
        {"", "/home/me", "/home/me/.cache"},
        {"relative/xdg", "/home/me", "/home/me/.cache"},
        {std::nullopt, std::nullopt, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(qm::platform::xdg_cache_dir(c.xdg, c.home), std::filesystem::path(c.want));
    }
}

}  // namespace
