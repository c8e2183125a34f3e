/*
 * Tests the file side of an update. It covers how PathsFor derives the .new.exe and .old.exe names
 * from the executable, how Swap and Rollback move the three files and what they leave behind when
 * they fail, and the removal of a leftover new file. It also covers the update-ok and
 * update-bad.txt markers in a folder, and a failed start of a missing program. The Files fixture
 * puts all three paths in a temp folder, and expectFiles reads each one, so every step is checked
 * as a triple of contents. Rollback's rename can be replaced by a counting one so that chosen
 * renames fail.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "testutil.h"
#include "update/update.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;

// Only a trailing ".exe", in either letter case, is cut before ".new.exe" or ".old.exe" is added;
// dots in folder names and in the stem stay. For example, "C:/x.y\\a.b.exe" gives the base
// "C:/x.y\\a.b".
TEST(PathsFor, Table) {
    struct Case {
        const char* exe;
        const char* base;
    };
    const Case cases[] = {
        {"C:\\Apps\\velmora-print-agent.exe", "C:\\Apps\\velmora-print-agent"},
        {"C:\\Apps\\AGENTE.EXE", "C:\\Apps\\AGENTE"},
        {"/opt/velmora/velmora-print-agent", "/opt/velmora/velmora-print-agent"},
        {"/opt/x.y/agente", "/opt/x.y/agente"},
        {"C:\\x.y\\agente", "C:\\x.y\\agente"},
        {"C:/x.y\\a.b.exe", "C:/x.y\\a.b"},
        {"agente.exe", "agente"},
    };
    for (const auto& c : cases) {
        Paths p = PathsFor(c.exe);
        EXPECT_EQ(p.exe, c.exe);
        EXPECT_EQ(p.newExe, std::string(c.base) + ".new.exe") << c.exe;
        EXPECT_EQ(p.oldExe, std::string(c.base) + ".old.exe") << c.exe;
    }
}

class Files : public ::testing::Test {
protected:
    testutil::TempDir dir;
    Paths p = PathsFor(base::joinPath(dir.path(), "agente.exe"));

    void put(const std::string& path, const std::string& text) { ASSERT_TRUE(base::writeFile(path, text, 0700)); }
    // A missing file reads as "<nada>", so absence is checked in the same comparison as content.
    std::string at(const std::string& path) { return base::exists(path) ? testutil::readAll(path) : "<nada>"; }
    void expectFiles(const char* exe, const char* newExe, const char* oldExe, const char* where) {
        EXPECT_EQ(at(p.exe), exe) << where;
        EXPECT_EQ(at(p.newExe), newExe) << where;
        EXPECT_EQ(at(p.oldExe), oldExe) << where;
    }
};

TEST_F(Files, SwapAndRollback) {
    put(p.exe, "v1");
    put(p.newExe, "v2");
    // Swap moves exe to oldExe and newExe to exe, so v1 becomes the old file and v2 takes its
    // place.
    ASSERT_TRUE(Swap(p.exe, p.newExe, p.oldExe));
    expectFiles("v2", "<nada>", "v1", "after the first swap, without an old file");

    put(p.newExe, "v3");
    ASSERT_TRUE(Swap(p.exe, p.newExe, p.oldExe));
    expectFiles("v3", "<nada>", "v2", "an old file is replaced by the running version");

    // Rollback puts the old file back at exe and leaves neither a new nor an old file, so v3 is
    // gone.
    ASSERT_TRUE(Rollback(p.exe, p.newExe, p.oldExe));
    expectFiles("v2", "<nada>", "<nada>", "after the rollback");

    // A second rollback has no old file to restore; it fails with ErrNotExist and changes nothing.
    auto r = Rollback(p.exe, p.newExe, p.oldExe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("no hay versión anterior para restaurar: ", 0), 0u) << r.error().message();
    EXPECT_TRUE(base::is(r.error(), base::ErrNotExist));
    expectFiles("v2", "<nada>", "<nada>", "a rollback without an old file changes nothing");
}

TEST_F(Files, SwapFailures) {
    // Nothing to set aside.
    put(p.newExe, "v2");
    // With no exe there is nothing to move aside, so Swap fails before it touches newExe.
    auto r = Swap(p.exe, p.newExe, p.oldExe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("no se pudo apartar la versión actual: ", 0), 0u) << r.error().message();
    expectFiles("<nada>", "v2", "<nada>", "nothing changed");

    // Nothing to put in place: the running version goes back.
    ASSERT_TRUE(base::removeFile(p.newExe));
    put(p.exe, "v1");
    // With no newExe, Swap must still end with v1 at exe and no old file left behind.
    r = Swap(p.exe, p.newExe, p.oldExe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("no se pudo poner la versión nueva: ", 0), 0u) << r.error().message();
    expectFiles("v1", "<nada>", "<nada>", "the running version is back");
}

TEST_F(Files, RollbackFailures) {
    // A folder at oldExe makes Rollback refuse with a "no es un archivo" message.
    ASSERT_TRUE(base::mkdirAll(p.oldExe, 0700));
    put(p.exe, "v2");
    auto r = Rollback(p.exe, p.newExe, p.oldExe);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "la versión anterior " + p.oldExe + " no es un archivo");
    fs::remove(p.oldExe);

    struct Case {
        const char* name;
        int failFrom;  // renames counted from 1; this one and every later one fail
        const char* want;
        const char* exe;
        const char* newExe;
        const char* oldExe;
    };
    // Renames come in this order: exe to newExe, then oldExe to exe, then newExe back to exe if
    // the second one failed. In "neither", renames 2 and 3 fail, which leaves nothing at exe and
    // v2 at newExe.
    const Case cases[] = {
        {"new version cannot move aside", 1, "no se pudo apartar la versión nueva: prohibido", "v2", "<nada>", "v1"},
        {"old cannot come back, new put back", 2, "no se pudo restaurar la versión anterior, sigue la nueva: prohibido",
         "v2", "<nada>", "v1"},
        {"neither", 2, "no se pudo restaurar la versión anterior (prohibido) ni volver a poner la nueva: prohibido",
         "<nada>", "v2", "v1"},
    };
    for (const auto& c : cases) {
        put(p.exe, "v2");
        put(p.oldExe, "v1");
        int n = 0;
        // Only the "neither" row fails every rename from failFrom on; the other rows fail just
        // that one rename.
        const bool allFail = std::string(c.name) == "neither";
        // Counts each rename and passes the ones that do not fail through to base::renameReplace.
        RenameFunc rename = [&](const std::string& from, const std::string& to) -> base::Result<void> {
            ++n;
            if (n >= c.failFrom && (allFail || n == c.failFrom)) return base::fail("prohibido");
            return base::renameReplace(from, to);
        };
        r = Rollback(p.exe, p.newExe, p.oldExe, rename);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.want) << c.name;
        expectFiles(c.exe, c.newExe, c.oldExe, c.name);
        // Removes all three files so the next row starts from the same v2 and v1 setup.
        fs::remove(p.exe);
        fs::remove(p.newExe);
        fs::remove(p.oldExe);
    }
}

TEST_F(Files, CleanupStaleNew) {
    put(p.exe, "v1");
    put(p.newExe, "resto");
    // Removes newExe next to the given executable and leaves exe alone.
    CleanupStaleNew(p.exe);
    expectFiles("v1", "<nada>", "<nada>", "leftover removed");
    CleanupStaleNew(p.exe);  // nothing there: nothing reported
}

TEST(Markers, WriteReadClear) {
    testutil::TempDir dir;
    // An absent marker reads as an empty version.
    EXPECT_EQ(MarkerVersion(dir.path()), "");
    ASSERT_TRUE(WriteMarker(dir.path(), "0.3.1"));
    // The marker is a file named update-ok that holds only the version text.
    EXPECT_EQ(testutil::readAll(dir.fs() / "update-ok"), "0.3.1");
    EXPECT_EQ(MarkerVersion(dir.path()), "0.3.1");
    ASSERT_TRUE(WriteMarker(dir.path(), "0.3.2"));
    EXPECT_EQ(MarkerVersion(dir.path()), "0.3.2");
    // A trailing CR LF is dropped when the marker is read.
    ASSERT_TRUE(base::writeFile((dir.fs() / "update-ok").string(), "0.3.3\r\n", 0600));
    EXPECT_EQ(MarkerVersion(dir.path()), "0.3.3");
    ClearMarker(dir.path());
    EXPECT_EQ(MarkerVersion(dir.path()), "");
    ClearMarker(dir.path());
    // Writing into a missing folder fails rather than creating the folder.
    EXPECT_FALSE(WriteMarker(base::joinPath(dir.path(), "no-hay"), "0.3.1"));
}

TEST(Markers, BadVersions) {
    testutil::TempDir dir;
    EXPECT_FALSE(IsBad(dir.path(), "0.4.0"));
    ASSERT_TRUE(MarkBad(dir.path(), "0.4.0"));
    // MarkBad appends one line per call, even for a version already listed.
    ASSERT_TRUE(MarkBad(dir.path(), "0.4.0"));
    EXPECT_EQ(testutil::readAll(dir.fs() / "update-bad.txt"), "0.4.0\n0.4.0\n");
    EXPECT_TRUE(IsBad(dir.path(), "0.4.0"));
    // Entries must match whole, so "0.4" and "0.4.00" do not match "0.4.0".
    EXPECT_FALSE(IsBad(dir.path(), "0.4"));
    EXPECT_FALSE(IsBad(dir.path(), "0.4.00"));

    // Entries are split on spaces, tabs and line ends, so "0.7.0" after a space counts. Matching
    // is exact and case sensitive, so "0.6.0-X" matches neither "0.6.0" nor "0.6.0-x".
    ASSERT_TRUE(base::writeFile((dir.fs() / "update-bad.txt").string(), "  0.5.0 \t\r\n0.6.0-X 0.7.0", 0600));
    EXPECT_TRUE(IsBad(dir.path(), "0.5.0"));
    EXPECT_TRUE(IsBad(dir.path(), "0.7.0"));
    EXPECT_FALSE(IsBad(dir.path(), "0.6.0"));
    EXPECT_FALSE(IsBad(dir.path(), "0.6.0-x"));
    // A missing folder reads as having no bad versions, and MarkBad fails there.
    EXPECT_FALSE(IsBad(base::joinPath(dir.path(), "no-hay"), "0.5.0"));
    EXPECT_FALSE(MarkBad(base::joinPath(dir.path(), "no-hay"), "0.5.0"));
}

TEST(StartDetached, MissingProgramFails) {
    testutil::TempDir dir;
    // StartDetached gets a path that does not exist, plus its arguments as a list.
    auto p = StartDetached(base::joinPath(dir.path(), "no-existe.exe"), {"-after-update", "0.3.0"});
    EXPECT_FALSE(p);
}

}  // namespace
}  // namespace velmora::update
