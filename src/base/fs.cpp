/*
 * Path helpers that work on text alone (separators, joining, parent folder, Windows volume
 * prefixes), plus two operations built on the file primitives. One makes a private folder; the
 * other replaces a file atomically through a temporary sibling.
 */
#include "base/fs.h"

#include "base/format.h"

namespace velmora::base {

namespace {

// Length of a Windows volume prefix: "C:" or "\\host\share"; 0 elsewhere.
size_t volumeLength([[maybe_unused]] std::string_view p) {
#ifdef _WIN32
    // A drive-letter prefix such as "C:" is two characters long.
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
        return 2;
    }
    // "\\host\share\x" gives the length of "\\host\share"; "\\host" alone is all volume.
    if (p.size() >= 3 && isPathSeparator(p[0]) && isPathSeparator(p[1]) && !isPathSeparator(p[2])) {
        // \\host\share: the volume runs to the separator after the share name.
        size_t i = 2;
        while (i < p.size() && !isPathSeparator(p[i])) ++i;
        if (i < p.size()) {
            ++i;
            while (i < p.size() && !isPathSeparator(p[i])) ++i;
        }
        return i;
    }
#endif
    return 0;
}

}  // namespace

bool isPathSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

std::string joinPath(std::string_view a, std::string_view b) {
    // An empty part returns the other part unchanged, with nothing added.
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    while (!a.empty() && isPathSeparator(a.back())) a.remove_suffix(1);
    while (!b.empty() && isPathSeparator(b.front())) b.remove_prefix(1);
    std::string out(a);
    // joinPath("a/", "/b") gives "a" + separator + "b".
    out.push_back(kPathSeparator);
    out.append(b);
    return out;
}

std::string dirName(std::string_view path) {
    const size_t vol = volumeLength(path);
    std::string_view rest = path.substr(vol);
    size_t last = rest.size();
    while (last > 0 && !isPathSeparator(rest[last - 1])) --last;
    // No separator after the volume: "b" gives "." and "C:b" gives "C:.".
    if (last == 0) return std::string(path.substr(0, vol)) + ".";
    std::string_view dir = rest.substr(0, last);
    // Drop the separators before the last element, but keep a root.
    while (dir.size() > 1 && isPathSeparator(dir.back())) dir.remove_suffix(1);
    return std::string(path.substr(0, vol)) + std::string(dir);
}

const Error ErrUnsafeFolder("la carpeta del agente no es segura");

Result<void> makePrivateFolder(const std::string& path) {
    // The mkdirAll error stays reachable through is() under the path's context.
    if (auto r = mkdirAll(path, 0700); !r) return fail(errorf("no se pudo crear %s: %w", path, r.error()));
    return checkPrivateFolder(path);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, int mode, std::string_view replaceText) {
    const std::string tmp = path + ".tmp";
    (void)removeFile(tmp, IfMissing::Ignore);
    if (auto r = writeFile(tmp, bytes, mode); !r) {
        (void)removeFile(tmp, IfMissing::Ignore);
        return fail(errorf("no se pudo escribir %s: %w", tmp, r.error()));
    }
    if (auto r = renameReplace(tmp, path); !r) {
        (void)removeFile(tmp, IfMissing::Ignore);
        // Worded "<replaceText> <path>: <cause>", with the cause still reachable through is().
        return fail(wrap(std::string(replaceText) + " " + path, r.error()));
    }
    return {};
}

}  // namespace velmora::base
