/*
 * Exercises the path, file, permission and environment helpers of the base file layer, each test
 * making its files under a TempDir so nothing outlives it. Path cases are per-platform tables. The
 * file tests follow one file through its life: folder creation, a read before it exists, a write,
 * a truncating rewrite and removal. Failures are checked by kind through is() against ErrNotExist
 * or ErrUnsafeFolder, and for the atomic write and the system reason also by their message text.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil.h"

using namespace velmora::base;
using velmora::testutil::TempDir;

TEST(Fs, JoinAndDirName) {
    // One joinPath case: the two pieces and the exact text expected, so separator handling at the
    // seam is checked character for character.
    struct Join {
        std::string a, b, want;
    };
    struct Dir {
        std::string in, want;
    };
#ifdef _WIN32
    // On Windows either slash counts as a separator where the pieces meet: a trailing slash on the
    // left and a leading backslash on the right become one backslash, and an empty piece on either
    // side adds no separator.
    const Join joins[] = {
        {"C:\\Users\\ana\\AppData\\Local", "Velmora", "C:\\Users\\ana\\AppData\\Local\\Velmora"},
        {"C:\\Local\\", "Velmora", "C:\\Local\\Velmora"},
        {"C:\\Local/", "\\Velmora", "C:\\Local\\Velmora"},
        {"C:\\", "x", "C:\\x"},
        {"", "x", "x"},
        {"a", "", "a"},
    };
    // dirName keeps a drive root or a share root whole and gives C:. for a drive-relative name. It
    // drops a trailing separator and a run of separators before the last name, and answers . when
    // no folder is named, empty input included.
    const Dir dirs[] = {
        {"C:\\Local\\Velmora\\print-agent\\config.json", "C:\\Local\\Velmora\\print-agent"},
        {"C:\\Local/Velmora/config.json", "C:\\Local/Velmora"},
        {"C:\\config.json", "C:\\"},
        {"C:config.json", "C:."},
        {"\\\\host\\share\\a.txt", "\\\\host\\share\\"},
        {"a\\\\b", "a"},
        {"a\\b\\", "a\\b"},
        {"config.json", "."},
        {"", "."},
    };
#else
    // Here only / is a separator, so one at the seam collapses and an empty piece is skipped.
    const Join joins[] = {
        {"/home/ana/.local/share", "Velmora", "/home/ana/.local/share/Velmora"},
        {"/home/ana/", "/Velmora", "/home/ana/Velmora"},
        {"/", "x", "/x"},
        {"rel", "x", "rel/x"},
        {"", "x", "x"},
        {"a", "", "a"},
    };
    // / is its own parent, and a backslash is an ordinary character, so a\b has no folder part.
    const Dir dirs[] = {
        {"/data/Velmora/print-agent/config.json", "/data/Velmora/print-agent"},
        {"/config.json", "/"},
        {"/", "/"},
        {"a//b", "a"},
        {"a/b/", "a/b"},
        {"a\\b", "."},  // a backslash is part of a name here
        {"config.json", "."},
        {"", "."},
    };
#endif
    // The streamed pieces name the failing case in the test output.
    for (const Join& c : joins) EXPECT_EQ(joinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
    for (const Dir& c : dirs) EXPECT_EQ(dirName(c.in), c.want) << c.in;
    // The variadic form puts the platform separator between every pair of pieces, no more and no
    // fewer.
    EXPECT_EQ(joinPath("a", "b", "c", "d"), std::string("a") + kPathSeparator + "b" + kPathSeparator + "c" +
                                                 kPathSeparator + "d");
}

TEST(Fs, WriteReadRemove) {
    // tmp is a fresh folder, removed when it goes out of scope.
    TempDir tmp;
    // A non-ASCII name proves the UTF-8 path reaches the system intact.
    const std::string dir = joinPath(tmp.path(), "año", "ñandú");
    const std::string file = joinPath(dir, "café.bin");
    // Six bytes with an embedded NUL, CR LF and 0xff. The length argument keeps the NUL, and the
    // read-back must match exactly, so no text-mode translation may happen.
    const std::string bytes("a\0b\r\n\xff", 6);

    // mkdirAll creates the missing parents, and the second call shows that an existing folder is
    // success.
    ASSERT_TRUE(mkdirAll(dir, 0700).has_value());
    ASSERT_TRUE(mkdirAll(dir, 0700).has_value());  // already there
    EXPECT_TRUE(isDir(dir));
    // std::filesystem, apart from the layer under test, confirms the folder exists under the names
    // spelled as UTF-8.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(tmp.fs()) / u8"año" / u8"ñandú"));

    // Before the write, read, size and exists all report the file as missing, and the error kind
    // is ErrNotExist rather than a generic failure.
    auto missing = readFile(file);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(is(missing.error(), ErrNotExist));
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(is(fileSize(file).error(), ErrNotExist));

    // The content and the size must come back as all six bytes.
    ASSERT_TRUE(writeFile(file, bytes, 0600).has_value());
    EXPECT_EQ(readFile(file).value(), bytes);
    EXPECT_EQ(fileSize(file).value(), 6u);
    EXPECT_TRUE(exists(file));
    EXPECT_FALSE(isDir(file));

    // A shorter second write leaves only x, so writeFile truncates instead of overwriting in
    // place.
    ASSERT_TRUE(writeFile(file, "x", 0600).has_value());  // truncates
    EXPECT_EQ(readFile(file).value(), "x");

    ASSERT_TRUE(removeFile(file).has_value());
    EXPECT_FALSE(exists(file));
    // Removing twice reports ErrNotExist by default. IfMissing::Ignore turns a missing file, or
    // even a missing parent folder, into success.
    auto again = removeFile(file);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(is(again.error(), ErrNotExist));
    EXPECT_TRUE(removeFile(file, IfMissing::Ignore).has_value());
    EXPECT_TRUE(removeFile(joinPath(tmp.path(), "no-such-dir", "f"), IfMissing::Ignore).has_value());
    // A folder is not a file, missing or not.
    EXPECT_FALSE(removeFile(dir, IfMissing::Ignore).has_value());
    // Nor can it be read as one.
    EXPECT_FALSE(readFile(dir).has_value());
}

TEST(Fs, MkdirAllFailsWhenAFileIsInTheWay) {
    TempDir tmp;
    const std::string blocker = joinPath(tmp.path(), "blocker");
    ASSERT_TRUE(writeFile(blocker, "", 0600).has_value());
    // A regular file at the path itself, or at one of its parents, makes mkdirAll fail instead of
    // counting as an existing folder.
    EXPECT_FALSE(mkdirAll(blocker, 0700).has_value());
    EXPECT_FALSE(mkdirAll(joinPath(blocker, "sub"), 0700).has_value());
    // Trailing separators are fine.
    EXPECT_TRUE(mkdirAll(joinPath(tmp.path(), "x", "y") + kPathSeparator, 0700).has_value());
    EXPECT_TRUE(isDir(joinPath(tmp.path(), "x", "y")));
}

TEST(Fs, AtomicWriteReplacesAndLeavesNoTemporaryFile) {
    TempDir tmp;
    const std::string file = joinPath(tmp.path(), "state.json");
    // The second atomic write replaces the first, and the sibling path with .tmp appended must not
    // remain.
    ASSERT_TRUE(writeFileAtomic(file, "old", 0600).has_value());
    ASSERT_TRUE(writeFileAtomic(file, "new", 0600).has_value());
    EXPECT_EQ(readFile(file).value(), "new");
    EXPECT_FALSE(exists(file + ".tmp"));

    // The target is a folder: the rename fails and the temporary file goes.
    const std::string folder = joinPath(tmp.path(), "folder");
    // A folder with content at the target makes the final rename fail.
    ASSERT_TRUE(mkdirAll(joinPath(folder, "inside"), 0700).has_value());
    auto r = writeFileAtomic(folder, "x", 0600);
    ASSERT_FALSE(r.has_value());
    // Only the prefix is fixed: the replace wording and the target path, followed by the system's
    // reason.
    EXPECT_TRUE(r.error().message().starts_with("no se pudo reemplazar " + folder + ": ")) << r.error().message();
    EXPECT_FALSE(exists(folder + ".tmp"));
    EXPECT_TRUE(isDir(folder));

    // The temporary file cannot be made.
    const std::string blocked = joinPath(tmp.path(), "blocked");
    // A folder occupying the .tmp path stops the temporary file from being written, so the error
    // names the .tmp path and the target is never created.
    ASSERT_TRUE(mkdirAll(joinPath(blocked + ".tmp", "inside"), 0700).has_value());
    r = writeFileAtomic(blocked, "x", 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("no se pudo escribir " + blocked + ".tmp: ")) << r.error().message();
    EXPECT_FALSE(exists(blocked));
}

// Every failing call of the file layer reports the system's own reason: a
// code lost on the way (to a close, a free) would read as no reason at all.
TEST(Fs, FailuresCarryTheSystemsReason) {
    TempDir tmp;
    const std::string missing = joinPath(tmp.path(), "falta");
    const std::string blocker = joinPath(tmp.path(), "archivo");
    ASSERT_TRUE(writeFile(blocker, "x", 0600).has_value());
    // Erases the value type so that calls returning data and calls returning nothing fit one
    // Result<void> column; the error passes through unchanged.
    auto voided = [](const auto& r) -> Result<void> {
        if (r) return ok();
        return fail(r.error());
    };
    struct Case {
        const char* what;
        Result<void> got;
        bool notExist;
    };
    // Every call runs while the array is built, before any check. notExist marks the cases that
    // must be classed as ErrNotExist; a folder read and a folder under a file must fail with some
    // other kind.
    const Case cases[] = {
        {"read a missing file", voided(readFile(missing)), true},
        {"read a folder", voided(readFile(tmp.path())), false},
        {"write into a missing folder", writeFile(joinPath(missing, "f"), "x", 0600), true},
        {"rename a missing file", renameReplace(missing, blocker), true},
        {"remove a missing file", removeFile(missing), true},
        {"size of a missing file", voided(fileSize(missing)), true},
        {"chmod a missing file", velmora::base::chmod(missing, 0600), true},
        {"check a missing folder", checkPrivateFolder(missing), true},
        {"a folder under a file", mkdirAll(joinPath(blocker, "sub"), 0700), false},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got.has_value()) << c.what;
        const std::string& text = c.got.error().message();
        EXPECT_FALSE(text.empty()) << c.what;
        // Texts of a success code or of a missing reason; none may appear in a failure message.
        for (const char* lie : {"Success", "correctamente", "no dio el motivo", "sin que el sistema diera"}) {
            EXPECT_EQ(text.find(lie), std::string::npos) << c.what << ": " << text;
        }
        EXPECT_EQ(is(c.got.error(), ErrNotExist), c.notExist) << c.what << ": " << text;
    }
}

TEST(Fs, RenameReplace) {
    TempDir tmp;
    const std::string a = joinPath(tmp.path(), "a"), b = joinPath(tmp.path(), "b");
    ASSERT_TRUE(writeFile(a, "A", 0600).has_value());
    ASSERT_TRUE(writeFile(b, "B", 0600).has_value());
    // renameReplace overwrites an existing target, so a disappears and b holds a's content. A
    // second call with a gone reports ErrNotExist.
    ASSERT_TRUE(renameReplace(a, b).has_value());
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(readFile(b).value(), "A");
    auto r = renameReplace(a, b);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrNotExist));
}

TEST(Fs, Chmod) {
    TempDir tmp;
    const std::string file = joinPath(tmp.path(), "f");
    ASSERT_TRUE(writeFile(file, "x", 0644).has_value());
    // 0400 is read permission for the owner only.
    ASSERT_TRUE(velmora::base::chmod(file, 0400).has_value());
#ifdef _WIN32
    // Without the owner's write bit the file is read-only.
    EXPECT_NE(GetFileAttributesW(std::filesystem::path(tmp.fs() / "f").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
    // Giving the owner write permission back must clear the read-only attribute, so the mapping
    // works both ways.
    ASSERT_TRUE(velmora::base::chmod(file, 0600).has_value());
    EXPECT_EQ(GetFileAttributesW(std::filesystem::path(tmp.fs() / "f").c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
#else
    // On POSIX the mode bits read back exactly, with no group or other bits.
    EXPECT_EQ(std::filesystem::status(tmp.fs() / "f").permissions(), std::filesystem::perms::owner_read);
    ASSERT_TRUE(velmora::base::chmod(file, 0600).has_value());
    EXPECT_EQ(std::filesystem::status(tmp.fs() / "f").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
#endif
    EXPECT_TRUE(removeFile(file).has_value());
    // chmod on a removed file fails with ErrNotExist, like the other calls.
    auto r = velmora::base::chmod(file, 0600);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(is(r.error(), ErrNotExist));
}

TEST(Fs, Environment) {
    const std::string name = "VELMORA_FS_TEST_VAR";
    // guard restores the variable when the test ends; unsetting it first starts the test from a
    // known absence.
    velmora::testutil::EnvGuard guard{name};
    ASSERT_TRUE(unsetEnv(name).has_value());
    EXPECT_EQ(getEnv(name), std::nullopt);
    // A non-ASCII value is read both through getEnv and through the test helper's own reader, so
    // the round trip is checked against a second path.
    ASSERT_TRUE(setEnv(name, "C:\\Usuarios\\José Ñúñez\\AppData").has_value());
    EXPECT_EQ(getEnv(name), "C:\\Usuarios\\José Ñúñez\\AppData");
    EXPECT_EQ(velmora::testutil::getEnv(name), "C:\\Usuarios\\José Ñúñez\\AppData");
    // A long value must come back whole.
    const std::string longValue(5000, 'x');
    ASSERT_TRUE(setEnv(name, longValue).has_value());
    EXPECT_EQ(getEnv(name), longValue);
    // An empty value counts as set: getEnv returns an empty string, not nullopt, as value_or
    // shows.
    ASSERT_TRUE(setEnv(name, "").has_value());
    EXPECT_EQ(getEnv(name).value_or("unset"), "");
    ASSERT_TRUE(unsetEnv(name).has_value());
    EXPECT_EQ(getEnv(name), std::nullopt);
    // Unsetting a variable that is already absent still succeeds.
    EXPECT_TRUE(unsetEnv(name).has_value());
}

// The folder the agent makes for itself passes its own check on every build
// (in the windows build: owner and access list read back from the system).
TEST(Fs, OwnNewFolderIsPrivate) {
    TempDir tmp;
    const std::string folder = joinPath(tmp.path(), "Velmora", "print-agent");
    // makePrivateFolder creates both levels of the path.
    auto made = makePrivateFolder(folder);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(checkPrivateFolder(folder));
    // Plain files in it open as themselves.
    ASSERT_TRUE(writeFile(joinPath(folder, "config.json"), "{}\n", 0600));
    EXPECT_EQ(readFile(joinPath(folder, "config.json")).value_or(""), "{}\n");
    // A missing folder fails the check with a kind other than ErrUnsafeFolder, so callers can tell
    // absence apart from a folder that fails the privacy check.
    auto missing = checkPrivateFolder(joinPath(folder, "nada"));
    ASSERT_FALSE(missing);
    EXPECT_FALSE(is(missing.error(), ErrUnsafeFolder));
}
