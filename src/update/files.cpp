/*
 * Manages the program files, and the small state files kept beside them, for updates. PathsFor
 * derives the .new.exe and .old.exe names from the running program. Swap moves the new file in and
 * keeps the old one aside, and Rollback reverses that. A marker file holds one version, and a
 * bad-versions file lists failed ones, one per line; each write is followed by a directory sync.
 */
#include "base/format.h"
#include "base/fs.h"
#include "base/text.h"
#include "update/file.h"
#include "update/update.h"

namespace velmora::update {

using base::errorf;
using base::fail;
using base::Result;

Paths PathsFor(std::string_view exe) {
    std::string_view base = exe;
    size_t sep = exe.find_last_of("/\\");
    size_t dot = exe.rfind('.');
    // A dot counts only after the last slash or backslash. Example: /opt/a.b/agent gives
    // /opt/a.b/agent.new.exe, and C:\x\agent.exe gives C:\x\agent.new.exe.
    if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep)) base = exe.substr(0, dot);
    return Paths{std::string(exe), std::string(base) + ".new.exe", std::string(base) + ".old.exe"};
}

Result<void> Swap(const std::string& exe, const std::string& newExe, const std::string& oldExe) {
    (void)base::removeFile(oldExe, base::IfMissing::Ignore);
    // The download's name first: once the running file is renamed aside
    // durably, the new one must be there to take its place after a power cut.
    base::syncDir(base::dirName(newExe));
    // Renaming the running file aside, rather than copying it, frees the program's own name for
    // the new file.
    if (auto r = base::renameReplace(exe, oldExe); !r) {
        return fail(errorf("no se pudo apartar la versión actual: %w", r.error()));
    }
    if (auto r = base::renameReplace(newExe, exe); !r) {
        (void)base::renameReplace(oldExe, exe);
        return fail(errorf("no se pudo poner la versión nueva: %w", r.error()));
    }
    return base::ok();
}

Result<void> Rollback(const std::string& exe, const std::string& newExe, const std::string& oldExe,
                      const RenameFunc& renameArg) {
    // Without a renameArg, renameReplace is used.
    const RenameFunc& rename = renameArg ? renameArg : RenameFunc(base::renameReplace);
    auto kind = statPath(oldExe);
    if (!kind) return fail(errorf("no hay versión anterior para restaurar: %w", kind.error()));
    // A missing or non-regular old file stops the rollback before anything is moved.
    if (*kind != FileKind::Regular) return fail(errorf("la versión anterior %s no es un archivo", oldExe));
    (void)base::removeFile(newExe, base::IfMissing::Ignore);
    if (auto r = rename(exe, newExe); !r) {
        return fail(errorf("no se pudo apartar la versión nueva: %w", r.error()));
    }
    auto back = rename(oldExe, exe);
    if (back) {
        (void)base::removeFile(newExe, base::IfMissing::Ignore);
        return base::ok();
    }
    // When the old file cannot return, the new one is put back so the program's name still holds a
    // program.
    if (auto r = rename(newExe, exe); !r) {
        return fail(errorf("no se pudo restaurar la versión anterior (%v) ni volver a poner la nueva: %w",
                           back.error(), r.error()));
    }
    return fail(errorf("no se pudo restaurar la versión anterior, sigue la nueva: %w", back.error()));
}

void CleanupStaleNew(const std::string& exe) {
    (void)base::removeFile(PathsFor(exe).newExe, base::IfMissing::Ignore);
}

Result<void> WriteMarker(const std::string& dir, std::string_view version) {
    if (auto r = base::writeFile(base::joinPath(dir, kMarkerFile), version, 0600); !r) return r;
    // A confirmation that a power cut could take back.
    base::syncDir(dir);
    return base::ok();
}

std::string MarkerVersion(const std::string& dir) {
    auto text = base::readFile(base::joinPath(dir, kMarkerFile));
    if (!text) return {};
    // A missing or unreadable marker gives an empty version; surrounding whitespace is trimmed.
    return std::string(base::trimSpace(*text));
}

void ClearMarker(const std::string& dir) {
    (void)base::removeFile(base::joinPath(dir, kMarkerFile), base::IfMissing::Ignore);
    base::syncDir(dir);
}

Result<void> MarkBad(const std::string& dir, std::string_view version) {
    std::string line(version);
    line.push_back('\n');
    if (auto r = appendToFile(base::joinPath(dir, kBadFile), line); !r) return r;
    // Else a power cut could offer the failed version again.
    base::syncDir(dir);
    return base::ok();
}

bool IsBad(const std::string& dir, std::string_view version) {
    auto text = base::readFile(base::joinPath(dir, kBadFile));
    if (!text) return false;
    std::string_view rest = *text;
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    while (!rest.empty()) {
        size_t start = rest.find_first_not_of(kBlank);
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        size_t end = rest.find_first_of(kBlank);
        // Versions are compared whole, split on whitespace: "1.2" does not match a line holding
        // "1.2.3".
        if (rest.substr(0, end) == version) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    return false;
}

}  // namespace velmora::update
