#include "autostart/autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/fs.h"
#include "base/handle.h"
#include "base/format.h"

namespace velmora::autostart {

namespace {

constexpr std::string_view kFileName = "velmora-print-agent.desktop";

std::string envOr(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::string(v) : std::string();
}

// $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart when that is unset,
// empty or relative (the base directory rules ignore relative values).
base::Result<std::filesystem::path> autostartDir() {
    std::filesystem::path config(envOr("XDG_CONFIG_HOME"));
    if (config.empty() || !config.is_absolute()) {
        const std::string home = envOr("HOME");
        if (home.empty()) return base::fail("ni XDG_CONFIG_HOME ni HOME están definidas");
        config = std::filesystem::path(home) / ".config";
    }
    return config / "autostart";
}

// The Exec value of a desktop entry that runs path with no arguments: the path
// quoted as one argument, then the string escapes of the value itself.
std::string execValue(std::string_view path) {
    std::string arg = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') arg.push_back('\\');
        arg.push_back(c);
        if (c == '%') arg.push_back('%');  // a literal % is not a field code
    }
    arg.push_back('"');
    std::string out;
    for (char c : arg) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

base::Result<void> writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::fail(base::lastSysError("write"));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return base::ok();
}

// Writes the whole file through a temporary one and a rename, so a reader at
// logon never sees half an entry.
base::Result<void> writeFile(const std::filesystem::path& path, std::string_view data) {
    const std::string tmp = path.string() + ".tmp";
    base::OsHandle fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return base::fail(base::lastSysError("open"));
    auto res = writeAll(fd.get(), data);
    if (res && ::fsync(fd.get()) != 0) res = base::fail(base::lastSysError("fsync"));
    if (auto closed = fd.close(); !closed && res) res = base::fail(closed.error());
    if (res && ::rename(tmp.c_str(), path.c_str()) != 0) res = base::fail(base::lastSysError("rename"));
    if (!res) ::unlink(tmp.c_str());
    // Else a power cut after pairing may take the entry back: no start at the next logon.
    if (res) base::syncDir(path.parent_path().string());
    return res;
}

}  // namespace

base::Result<std::string> exePath() {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) {
            const base::Error why = base::lastSysError("readlink");
            return base::fail(base::errorf("no se pudo resolver la ruta del ejecutable: %w", why));
        }
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            break;
        }
        buf.resize(buf.size() * 2);
    }
    std::error_code ec;
    const auto abs = std::filesystem::absolute(std::filesystem::path(std::string(buf.begin(), buf.end())), ec);
    if (ec) {
        return base::fail(base::errorf("no se pudo resolver la ruta del ejecutable: %w", base::sysError(ec.value(), "absolute")));
    }
    return abs.string();
}

base::Result<void> Enable(const ExePathFn& exe) {
    auto path = exe();
    if (!path) return base::fail(path.error());

    auto dir = autostartDir();
    if (!dir) return base::fail(base::errorf("no se pudo abrir la carpeta de autoarranque: %w", dir.error()));
    // A new folder is flushed into its parent, or a cut could take it with the entry.
    if (auto made = base::mkdirAll(dir->string(), 0700); !made) {
        return base::fail(base::errorf("no se pudo abrir la carpeta de autoarranque: %w", made.error()));
    }

    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Velmora Print Agent\n"
        "Exec=";
    entry += execValue(*path);
    entry +=
        "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    auto res = writeFile(*dir / kFileName, entry);
    if (!res) return base::fail(base::errorf("no se pudo anotar el autoarranque: %w", res.error()));
    return base::ok();
}

base::Result<void> Disable() {
    auto dir = autostartDir();
    if (!dir) return base::fail(base::errorf("no se pudo abrir la carpeta de autoarranque: %w", dir.error()));
    const std::string file = (*dir / kFileName).string();
    if (::unlink(file.c_str()) != 0) {
        if (errno == ENOENT) return base::ok();
        const base::Error why = base::lastSysError("unlink");
        return base::fail(base::errorf("no se pudo borrar el autoarranque: %w", why));
    }
    // An unpaired PC must not start the agent again after a power cut.
    base::syncDir(dir->string());
    return base::ok();
}

}  // namespace velmora::autostart
