#include "app/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/buildinfo.h"
#include "base/fs.h"
#include "testutil.h"

using namespace velmora::app;

namespace {
struct FakeWorld {
    std::string out, err;
    std::vector<std::string> announced, paired;
    int startCalls = 0;
    StartArgs started;
    std::shared_ptr<velmora::base::LogSink> sink;
    EntryEnv env;

    FakeWorld() {
        env.out = [this](std::string_view s) { out += s; };
        env.err = [this](std::string_view s) { err += s; };
        env.announce = [this](std::string_view t, std::string_view x, bool e) {
            announced.push_back(std::string(t) + "|" + std::string(x) + "|" + (e ? "error" : "info"));
        };
        env.setupLogging = [] {
            return Logging{"/agente", std::make_shared<velmora::base::Logger>(
                                          std::vector<std::shared_ptr<velmora::base::LogSink>>{}),
                           [] {}, std::nullopt};
        };
        env.pairFromCommandLine = [this](const std::string& code) {
            paired.push_back(code);
            return 7;
        };
        env.startAgent = [this](StartArgs a) {
            ++startCalls;
            started = std::move(a);
            return 0;
        };
    }
};
}  // namespace

TEST(Entry, VersionWinsOverCode) {
    FakeWorld w;
    EXPECT_EQ(runEntry({"-version", "-code", "ABCDEF"}, w.env), 0);
    EXPECT_EQ(w.out, versionLine() + "\n");
    ASSERT_EQ(w.announced.size(), 1u);
    EXPECT_EQ(w.announced[0], "Velmora Print Agent|" + versionLine() + "|info");
    EXPECT_TRUE(w.paired.empty());
    EXPECT_EQ(w.startCalls, 0);
}

TEST(Entry, VersionLineNamesBuildAndPlatform) {
    EXPECT_EQ(versionLine(), std::string("Velmora Print Agent 0.3.0 (") + kPlatform + ")");
#ifdef _WIN32
    EXPECT_STREQ(kPlatform, "windows/amd64");
#endif
}

TEST(Entry, CodeRoutes) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> paired;
        int starts;
        std::string afterUpdate;
    };
    const Case cases[] = {
        {{"-code", " ab-cd ef "}, 7, {" ab-cd ef "}, 0, ""},  // handed over exactly as typed
        {{"-code", "   "}, 0, {}, 1, ""},                     // blanks start the agent
        {{"-code=\t"}, 0, {}, 1, ""},
        {{"-after-update", "0.2.9"}, 0, {}, 1, "0.2.9"},
        {{}, 0, {}, 1, ""},
    };
    for (const Case& c : cases) {
        FakeWorld w;
        EXPECT_EQ(runEntry(c.args, w.env), c.status);
        EXPECT_EQ(w.paired, c.paired);
        EXPECT_EQ(w.startCalls, c.starts);
        if (c.starts) {
            EXPECT_EQ(w.started.dir, "/agente");
            EXPECT_EQ(w.started.afterUpdate, c.afterUpdate);
        }
    }
}

TEST(Entry, SyntaxErrorsAndHelp) {
    FakeWorld w;
    EXPECT_EQ(runEntry({"-nope"}, w.env), 2);
    EXPECT_NE(w.err.find("opción no definida: -nope"), std::string::npos);
    EXPECT_NE(w.err.find("Canjea este código de vinculación"), std::string::npos);
    EXPECT_EQ(w.startCalls, 0);

    FakeWorld h;
    EXPECT_EQ(runEntry({"-help"}, h.env), 0);
    EXPECT_NE(h.err.find("Muestra la versión del agente y sale."), std::string::npos);
    EXPECT_EQ(h.startCalls, 0);
}

// An agent folder that is not safe to use stops the start: said on standard
// error and in an error box, status 1, and the agent never starts.
TEST(Entry, UnsafeFolderStopsTheStart) {
    FakeWorld w;
    std::string logged;
    struct toString final : velmora::base::LogSink {
        explicit toString(std::string& s) : s_(s) {}
        void write(std::string_view e) override { s_ += e; }
        std::string& s_;
    };
    w.env.setupLogging = [&] {
        return Logging{"/agente",
                       std::make_shared<velmora::base::Logger>(
                           std::vector<std::shared_ptr<velmora::base::LogSink>>{std::make_shared<toString>(logged)}),
                       [] {},
                       velmora::base::Error::withCause("otros usuarios pueden escribir en la carpeta del agente /agente",
                                                       velmora::base::ErrUnsafeFolder)};
    };
    EXPECT_EQ(runEntry({}, w.env), 1);
    EXPECT_EQ(w.startCalls, 0);
    const std::string text = "El agente no arranca: otros usuarios pueden escribir en la carpeta del agente /agente";
    EXPECT_NE(logged.find(text), std::string::npos) << logged;
    EXPECT_THAT(w.announced, testing::ElementsAre("Velmora Print Agent|" + text + "|error"));
}

class EntryFiles : public testing::Test {
protected:
    velmora::testutil::TempDir tmp;
    velmora::testutil::EnvGuard env{{"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}};
};

TEST_F(EntryFiles, PlainStartWritesOneStartLine) {
    velmora::testutil::setEnv("LOCALAPPDATA", tmp.path());
    FakeWorld w;
    w.env.setupLogging = setupLogging;
    w.env.startAgent = [](StartArgs a) {
        a.closeLog();
        return 0;
    };
    ASSERT_EQ(runEntry({}, w.env), 0);

    const auto log = std::filesystem::path(tmp.path()) / "Velmora" / "print-agent" / "agent.log";
    std::string text = velmora::testutil::readAll(log);
    const std::string want = std::string("agente de impresión de Velmora, versión 0.3.0, ") + kPlatform + "\n";
    ASSERT_EQ(text.size(), 20 + want.size()) << text;
    EXPECT_EQ(text.substr(20), want);
    // "2026/09/19 18:14:49 "
    for (size_t i : {4u, 7u}) EXPECT_EQ(text[i], '/');
    for (size_t i : {13u, 16u}) EXPECT_EQ(text[i], ':');
    EXPECT_EQ(text[10], ' ');
    EXPECT_EQ(text[19], ' ');
}

// The log as found at the start decides, once, and only for the copy that gets
// the lock; the start line is written once, in the file this start goes on in.
TEST_F(EntryFiles, StartRotatesTheLogAsFoundOnceWithOneStartLine) {
    velmora::testutil::setEnv("LOCALAPPDATA", tmp.path());
    const auto folder = std::filesystem::path(tmp.path()) / "Velmora" / "print-agent";
    const std::string path = (folder / "agent.log").string();
    const std::string startLine = std::string("agente de impresión de Velmora, versión 0.3.0, ") + kPlatform;
    const std::string after = "después del candado";
    // This start's two entries, each with its 20-byte time prefix.
    const size_t written = 20 + startLine.size() + 1 + 20 + after.size() + 1;
    struct Case {
        const char* name;
        size_t size;  // of the log found at the start
        bool holdsLock;
        bool moved;
    };
    const Case cases[] = {
        {"one byte short of 2 MiB: its own start line does not tip it over", 2097151, true, false},
        {"exactly 2 MiB", 2097152, true, true},
        {"above 2 MiB", 3000000, true, true},
        {"full, but another copy holds the lock: moved by nobody", 2097152, false, false},
        {"below, another copy holds the lock", 10, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
        const std::string before(c.size, 'x');
        std::ofstream(path, std::ios::binary) << before;
        std::ofstream(path + ".1", std::ios::binary) << "viejo";
        FakeWorld w;
        w.env.setupLogging = setupLogging;
        bool moved = false;
        w.env.startAgent = [&](StartArgs a) {
            // As the start-up does once the lock has been tried.
            moved = a.rotateLog(c.holdsLock);
            a.logger->print(after);
            a.closeLog();
            return 0;
        };
        ASSERT_EQ(runEntry({}, w.env), 0);
        EXPECT_EQ(moved, c.moved);
        const std::string now = velmora::testutil::readAll(path), old = velmora::testutil::readAll(path + ".1");
        if (c.moved) {
            EXPECT_EQ(old, before) << "the previous generation is the log as found, nothing of this start";
            ASSERT_EQ(now.size(), written);
            EXPECT_EQ(now.substr(20, startLine.size() + 1), startLine + "\n");
            EXPECT_EQ(now.substr(now.size() - after.size() - 1), after + "\n");
        } else {
            EXPECT_EQ(old, "viejo");
            ASSERT_EQ(now.size(), c.size + written);
            EXPECT_EQ(now.substr(0, c.size), before);
            EXPECT_EQ(now.substr(c.size + 20, startLine.size() + 1), startLine + "\n");
        }
        size_t starts = 0;
        for (const std::string& text : {now, old}) {
            for (size_t at = text.find(startLine); at != std::string::npos; at = text.find(startLine, at + 1)) ++starts;
        }
        EXPECT_EQ(starts, 1u);
    }
}

TEST_F(EntryFiles, RotationAtTwoMebibytes) {
    const std::string path = (std::filesystem::path(tmp.path()) / "agent.log").string();
    struct Case { size_t size; bool moved; };
    for (Case c : {Case{2097151, false}, Case{2097152, true}, Case{3000000, true}}) {
        std::filesystem::remove(path);
        {
            std::ofstream(path + ".1", std::ios::binary) << "viejo";
            std::ofstream f(path, std::ios::binary);
            f << std::string(c.size, 'x');
        }
        rotateLog(path);
        EXPECT_EQ(std::filesystem::exists(path), !c.moved) << c.size;
        EXPECT_EQ(std::filesystem::file_size(path + ".1"), c.moved ? c.size : 5u) << c.size;
    }
    std::filesystem::remove(path);
    rotateLog(path);  // a missing log is no failure
    EXPECT_FALSE(std::filesystem::exists(path));
}

// A second copy opens the log that the first one holds open, and may move it
// aside before it finds the lock taken; the first keeps writing into the moved file.
TEST_F(EntryFiles, SecondCopySharesAndRotatesAnOpenLog) {
    using velmora::base::FileSink;
    const std::string path = (std::filesystem::path(tmp.path()) / "agent.log").string();
    const std::string big(2097152, 'x');
    std::ofstream(path, std::ios::binary) << big;

    auto first = FileSink::open(path);
    ASSERT_TRUE(first) << first.error().message();
    (*first)->write("primera\n");
    auto second = FileSink::open(path);
    ASSERT_TRUE(second) << second.error().message();
    (*second)->write("segunda\n");
    (*second)->close();

    rotateLog(path);
    ASSERT_FALSE(std::filesystem::exists(path));
    auto third = FileSink::open(path);
    ASSERT_TRUE(third) << third.error().message();
    (*third)->write("tercera\n");
    (*first)->write("sigue\n");
    (*first)->close();
    (*third)->close();

    EXPECT_EQ(velmora::testutil::readAll(path), "tercera\n");
    EXPECT_EQ(velmora::testutil::readAll(path + ".1"), big + "primera\nsegunda\nsigue\n");
}

// The folder is known but unusable: the agent still gets its folder and a logger.
TEST_F(EntryFiles, UnusableFolderOrLogFileKeepsTheFolder) {
    namespace fs = std::filesystem;
    const fs::path root(tmp.path());
    struct Case {
        const char* name;
        fs::path local;   // LOCALAPPDATA
        fs::path blocker; // made before the start: a file or a folder in the way
        bool blockerIsFile;
    };
    const Case cases[] = {
        {"a file where the folder should be", root / "a", root / "a" / "Velmora", true},
        {"a folder where the log should be", root / "b", root / "b" / "Velmora" / "print-agent" / "agent.log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(c.blocker.parent_path());
        if (c.blockerIsFile) {
            std::ofstream(c.blocker) << "x";
        } else {
            fs::create_directories(c.blocker);
        }
        velmora::testutil::setEnv("LOCALAPPDATA", c.local.string());
        Logging l = setupLogging();
        EXPECT_EQ(l.dir, (c.local / "Velmora" / "print-agent").string());
        ASSERT_TRUE(l.logger);
        ASSERT_TRUE(l.close);
        l.logger->print("solo a la salida de errores");
        l.close();
        EXPECT_FALSE(fs::is_regular_file(c.local / "Velmora" / "print-agent" / "agent.log"));
    }
}

TEST_F(EntryFiles, NoAgentFolderLogsToStandardErrorOnly) {
    velmora::testutil::unsetEnv("LOCALAPPDATA");
    velmora::testutil::unsetEnv("XDG_DATA_HOME");
    velmora::testutil::unsetEnv("HOME");
    FakeWorld w;
    w.env.setupLogging = setupLogging;
    ASSERT_EQ(runEntry({}, w.env), 0);
    EXPECT_EQ(w.started.dir, "");
    ASSERT_TRUE(w.started.logger);
}
