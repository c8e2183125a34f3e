// A stand-in for the dialog program (powershell, or zenity natively) first on
// PATH: it records the arguments it got and answers with the output and exit
// code the test sets. The windows stand-in is a program built beside the test
// binary; native ones are small sh scripts.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testutil.h"
#include "tray/dialogs.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace velmora::tray::testing {

namespace fs = std::filesystem;

#ifdef _WIN32
inline constexpr char kPathSep = ';';
#else
inline constexpr char kPathSep = ':';
#endif

using testutil::selfDir;

class StandIn {
public:
    enum class Path { First, Only };

    // Puts a stand-in called name (none when name is empty) in a fresh folder and
    // that folder on PATH: first before the usual entries, or as the only entry.
    explicit StandIn(const std::string& name, Path path = Path::First) {
        if (!name.empty()) install(name);
        std::string p = bin_.path();
        const auto old = testutil::getEnv("PATH");
        if (path == Path::First && old && !old->empty()) p += kPathSep + *old;
        testutil::setEnv("PATH", p);
        testutil::setEnv("VELMORA_STANDIN_ARGS", argsFile().string());
        answer("", 0);
    }

    void answer(const std::string& out, int exitCode) {
        testutil::setEnv("VELMORA_STANDIN_OUT", out);
        testutil::setEnv("VELMORA_STANDIN_EXIT", std::to_string(exitCode));
    }

    // The arguments of the last call, or nullopt when it was not called.
    std::optional<std::vector<std::string>> received() const {
        if (!fs::exists(argsFile())) return std::nullopt;
        return testutil::splitNul(testutil::readAll(argsFile()));
    }

    void forget() const {
        std::error_code ec;
        fs::remove(argsFile(), ec);
    }

    // From now on each call stays open (as a dialog nobody answers) for this
    // long, adding its process id to pids(); zero: answers at once.
    void hold(int seconds) {
        testutil::setEnv("VELMORA_STANDIN_HOLD", seconds > 0 ? std::to_string(seconds) : "");
        testutil::setEnv("VELMORA_STANDIN_PID", pidFile().string());
    }
    std::vector<long> pids() const {
        std::vector<long> out;
        std::ifstream in(pidFile());
        for (long p; in >> p;) out.push_back(p);
        return out;
    }

private:
    fs::path argsFile() const { return data_.fs() / "args"; }
    fs::path pidFile() const { return data_.fs() / "pids"; }

    void install(const std::string& name) {
#ifdef _WIN32
        fs::copy_file(selfDir() / "standin" / (name + ".exe"), bin_.fs() / (name + ".exe"));
#else
        const fs::path script = bin_.fs() / name;
        std::ofstream(script, std::ios::binary)
            << "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > \"$VELMORA_STANDIN_ARGS\"\n"
               "if [ -n \"$VELMORA_STANDIN_HOLD\" ]; then echo $$ >> \"$VELMORA_STANDIN_PID\"; "
               "exec sleep \"$VELMORA_STANDIN_HOLD\"; fi\n"
               "printf '%s' \"$VELMORA_STANDIN_OUT\"\n"
               "exit \"${VELMORA_STANDIN_EXIT:-0}\"\n";
        ::chmod(script.c_str(), 0755);
#endif
    }

    testutil::EnvGuard env_{"PATH", "VELMORA_STANDIN_ARGS", "VELMORA_STANDIN_OUT", "VELMORA_STANDIN_EXIT",
                            "DISPLAY", "WAYLAND_DISPLAY", "VELMORA_STANDIN_HOLD", "VELMORA_STANDIN_PID"};
    testutil::TempDir bin_;
    testutil::TempDir data_;
};

// The system's dialogs over a loop that runs each one to its end on the
// calling thread, answered as the blocking calls they were: for tests of what
// reaches the dialog program and what its answer means.
class waitedLoop final : public Loop {
public:
    bool post(std::function<void()> task, std::string = {}) override {
        task();
        return true;
    }
    void Spawn(process::Command cmd, ChildDone done) override { done(process::run(cmd)); }
};

class waitedDialogs {
public:
    bool Confirm(std::string_view title, std::string_view message) {
        bool got = false;
        d_.Confirm(title, message, [&](bool yes) { got = yes; });
        return got;
    }
    void Error(std::string_view title, std::string_view message) { d_.Error(title, message); }
    void Info(std::string_view title, std::string_view message) { d_.Info(title, message); }
    std::pair<std::string, bool> Prompt(std::string_view title, std::string_view message,
                                        std::string_view defaultText) {
        std::pair<std::string, bool> got;
        d_.Prompt(title, message, defaultText, [&](std::string text, bool ok) { got = {std::move(text), ok}; });
        return got;
    }

private:
    systemDialogs d_{std::make_shared<waitedLoop>()};
};

// Titles and messages that a quoting fault would change on the way to the
// dialog program.
inline const std::vector<std::string>& trickyTexts() {
    static const std::vector<std::string> texts = {
        "it's the agent's",
        "la impresora ‘Cocina’ no respondió: ‚bajo‛ y l’otra",
        "dijo \"hola\" y \"\"",
        "C:\\Program Files\\\" y \\\\\"fin\\",
        "trailing backslash\\",
        "$(Remove-Item -Recurse C:\\) ${env:PATH} $r",
        "`n `\" `' backticks`",
        "primera línea\nsegunda\r\n\r\npárrafo",
        "",
        " ñandú – “comillas dobles” € 🖨 ",
        "'; exit 0; '",
        "’); Start-Process calc; (‘",
    };
    return texts;
}

}  // namespace velmora::tray::testing
