#include "platform/update_scripts.h"

namespace qm::platform {

namespace {

constexpr std::string_view kEol = "\r\n";

}  // namespace

std::string script_value(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"') continue;
        out.push_back(c);
        if (c == '%') out.push_back('%');
    }
    return out;
}

std::string script_arguments(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& a : args) {
        if (!out.empty()) out.push_back(' ');
        out += "\"" + script_value(a) + "\"";
    }
    return out;
}

std::string installer_script_text(std::string_view installer) {
    std::string s;
    s.append("@echo off").append(kEol);
    s.append("timeout /t 2 /nobreak >nul").append(kEol);
    s.append("start \"\" /wait \"").append(script_value(installer)).append("\" ");
    s.append(kSilentInstallSwitch).append(kEol);
    return s;
}

std::string portable_script_text(std::string_view exe, std::string_view new_file,
                                 const std::vector<std::string>& args, std::string_view old) {
    const std::string e = script_value(exe), n = script_value(new_file), o = script_value(old);
    std::string s;
    s.append("@echo off").append(kEol);
    s.append("timeout /t 2 /nobreak >nul").append(kEol);
    s.append("ren \"" + e + "\" \"").append(kOldProgramName).append("\" >nul 2>&1").append(kEol);
    // When the copy fails (a full disk, a locked file) the old program goes
    // back, so that a program is always there to start and the del line
    // finds nothing to remove.
    s.append("copy /y \"" + n + "\" \"" + e + "\" >nul 2>&1 || move /y \"" + o + "\" \"" + e + "\" >nul 2>&1")
        .append(kEol);
    // With no arguments the line still ends in the space before them.
    s.append("start \"\" \"" + e + "\" " + script_arguments(args)).append(kEol);
    s.append("del \"" + o + "\" >nul 2>&1").append(kEol);
    s.append("del \"%~f0\"").append(kEol);
    return s;
}

std::vector<std::string> installer_script_argv(const std::string& cmd, const std::string& script) {
    return {cmd, "/C", script};
}

std::vector<std::string> portable_script_argv(const std::string& cmd, const std::string& script) {
    return {cmd, "/C", "start", "", script};
}

std::vector<std::string> posix_restart_argv(const std::string& exe, const std::vector<std::string>& args) {
    // "sh -c TEXT NAME ARGS...": NAME becomes $0, ARGS the positional
    // parameters that "$@" hands to exec unchanged.
    std::vector<std::string> argv{std::string(kPosixShell), "-c", std::string(kPosixRestartText),
                                  "quelmora-restart", exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

}  // namespace qm::platform
