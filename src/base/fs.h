// Files, folders and the environment, over POSIX or the Win32 W functions.
// Paths and values are UTF-8. Errors are the system's own (base::sysError):
// the caller adds which path and what it was doing. A missing file or folder
// gives an error that is(ErrNotExist).
//
// Modes are POSIX permission bits. Windows has no such bits: there, a mode
// without the owner's write bit (0200) marks the file read-only, and every
// other bit is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Separators: '/' everywhere, and '\\' as well on Windows.
bool isPathSeparator(char c);

// a and b joined by one separator (the platform's own); separators at the join
// are merged and empty parts are skipped. Nothing else is cleaned.
std::string joinPath(std::string_view a, std::string_view b);
template <class... Rest>
std::string joinPath(std::string_view a, std::string_view b, std::string_view c, Rest&&... rest) {
    return joinPath(joinPath(a, b), c, rest...);
}

// Everything before the last element, without trailing separators: "/a/b" ->
// "/a", "/a" -> "/", "b" -> ".", and on Windows "C:\\a" -> "C:\\".
std::string dirName(std::string_view path);

// Every file the agent opens in its folder is opened without following a link
// at its last element (O_NOFOLLOW; on Windows a reparse point is refused): a
// link there would make the agent read or write a file of someone else's
// choosing.

// The whole file.
Result<std::string> readFile(const std::string& path);

// Creates or truncates path with mode (for a new file), writes bytes, flushes
// them to disk and closes the file. On failure the file may be left partly
// written.
Result<void> writeFile(const std::string& path, std::string_view bytes, int mode);

// Renames from to to, replacing an existing file, and makes the rename durable
// (MoveFileExW with write-through; on POSIX the folder is synced as well).
Result<void> renameReplace(const std::string& from, const std::string& to);

// writeFile to path + ".tmp", then renameReplace onto path; a leftover (or a
// link) in the temporary file's place goes first, so the new file is always
// our own, and the temporary file is removed when either step fails. Readers
// see the old file or the new one, never a part. Errors name the path: "no se
// pudo escribir %s: %w" (the temporary file) and "<replaceText> %s: %w" (the
// rename; "no se pudo reemplazar" unless the caller words it its own way).
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, int mode,
                             std::string_view replaceText = "no se pudo reemplazar");

// Makes the names in dir durable: a file created, renamed or removed there
// survives a power cut only once its folder is flushed (a file's own flush
// covers its bytes, not its name). Best effort: some file systems refuse it.
void syncDir(const std::string& dir);

// Creates path and any missing parents with mode; an existing folder is fine,
// a new one is made durable in its parent.
Result<void> mkdirAll(const std::string& path, int mode);

// The identity of checkPrivateFolder's refusals.
extern const Error ErrUnsafeFolder;

// Refuses, as ssh does for its folder, a folder that another user could use to
// read or change what the agent keeps in it: the folder must be this user's own
// and nobody else may write to it. Natively every folder above it must also be
// the user's or the system's, and writable by others only with the sticky bit
// (a folder above that is writable by the user's own primary group passes). On
// Windows the folder must be owned by the user (or the system or the
// administrators) and no entry of its access list may let anyone else write.
// The error (is(ErrUnsafeFolder)) names the folder and says what to do.
Result<void> checkPrivateFolder(const std::string& path);

// mkdirAll with mode 0700, then checkPrivateFolder.
Result<void> makePrivateFolder(const std::string& path);

#ifdef _WIN32
// An error when the open handle is on a reparse point (a link or a junction):
// for files opened with FILE_FLAG_OPEN_REPARSE_POINT, which opens the link
// itself instead of what it points at.
Result<void> refuseReparsePoint(void* handle);
#endif

enum class IfMissing { Fail, Ignore };
// Removes a file (not a folder).
Result<void> removeFile(const std::string& path, IfMissing missing = IfMissing::Fail);

Result<uint64_t> fileSize(const std::string& path);
// True when path names an existing file or folder.
bool exists(const std::string& path);
bool isDir(const std::string& path);
Result<void> chmod(const std::string& path, int mode);

// The variable's value, or nullopt when it is unset (set but empty gives "").
std::optional<std::string> getEnv(const std::string& name);
Result<void> setEnv(const std::string& name, const std::string& value);
Result<void> unsetEnv(const std::string& name);

}  // namespace velmora::base
