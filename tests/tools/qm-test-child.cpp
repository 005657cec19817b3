// A small program for the process tests to start. It prints its arguments
// back, each ended by a NUL byte, so a test sees exactly what the program
// received. Its environment changes what it does:
//   QM_CHILD_CAT=1    copy standard input to standard output instead
//   QM_CHILD_ERR=t    also write t to standard error
//   QM_CHILD_OUT=f    write the arguments to the file f instead (for a
//                     program started without a pipe)
//   QM_CHILD_EXIT=n   end with exit code n
// Standard input and output are binary. On Windows the arguments are taken as
// UTF-16 through wmain (a narrow main would see them in the ANSI code page)
// and written as UTF-8.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file.h"
#include "platform/platform.h"

namespace {

int run(const std::vector<std::string>& args) {
    qm::platform::set_binary_stdio();
    if (auto err = qm::platform::env_text("QM_CHILD_ERR")) std::fwrite(err->data(), 1, err->size(), stderr);
    if (qm::platform::env_text("QM_CHILD_CAT")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) std::fwrite(buf, 1, n, stdout);
    } else {
        std::string out;
        for (const auto& a : args) {
            out += a;
            out.push_back('\0');
        }
        if (auto file = qm::platform::env_text("QM_CHILD_OUT")) {
            (void)qm::write_file_atomic(qm::path_from_utf8(*file), out);
        } else {
            std::fwrite(out.data(), 1, out.size(), stdout);
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (auto code = qm::platform::env_text("QM_CHILD_EXIT")) return std::atoi(code->c_str());
    return 0;
}

}  // namespace

#ifdef _WIN32
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::wstring w(argv[i]);
        std::string s;
        if (!w.empty()) {
            int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                                        nullptr);
            s.resize(static_cast<std::size_t>(n));
            WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
        }
        args.push_back(std::move(s));
    }
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
