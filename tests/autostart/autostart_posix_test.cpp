#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "autostart/autostart.h"
#include "testutil.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

autostart::ExePathFn at(std::string path) {
    return [path]() -> base::Result<std::string> { return path; };
}

std::string execLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Exec=", 0) == 0) return line;
    }
    return "";
}

class AutostartXdg : public ::testing::Test {
protected:
    void SetUp() override {
        testutil::setEnv("XDG_CONFIG_HOME", (tmp.fs() / "config").string());
        testutil::setEnv("HOME", (tmp.fs() / "home").string());
    }
    fs::path entry() const { return tmp.fs() / "config" / "autostart" / "velmora-print-agent.desktop"; }

    testutil::EnvGuard env{"XDG_CONFIG_HOME", "HOME"};
    testutil::TempDir tmp;
};

}  // namespace

TEST_F(AutostartXdg, EnableWritesTheEntryAndReplacesIt) {
    ASSERT_TRUE(autostart::Enable(at("/opt/Velmora Agent/velmora-print-agent")).has_value());
    const std::string text = testutil::readAll(entry());
    EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    EXPECT_EQ(execLine(entry()), "Exec=\"/opt/Velmora Agent/velmora-print-agent\"");

    // A moved executable: the next Enable writes the new path over the old one.
    ASSERT_TRUE(autostart::Enable(at("/usr/local/bin/velmora-print-agent")).has_value());
    EXPECT_EQ(execLine(entry()), "Exec=\"/usr/local/bin/velmora-print-agent\"");
    int files = 0;
    for (const auto& e : fs::directory_iterator(entry().parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1) << "no temporary file left behind";
}

TEST_F(AutostartXdg, ExecIsEscapedForTheDesktopEntry) {
    struct Case { std::string path, exec; };
    const Case cases[] = {
        {"/a b/agent", R"(Exec="/a b/agent")"},
        {"/x/$HOME/a\"b", R"(Exec="/x/\\$HOME/a\\"b")"},
        {"/b\\c", R"(Exec="/b\\\\c")"},
        {"/t`x`", R"(Exec="/t\\`x\\`")"},
        {"/p/50%/%f", R"(Exec="/p/50%%/%%f")"},
        {"/n\nt\t", R"(Exec="/n\nt\t")"},
        {"/ñandú/agente", R"(Exec="/ñandú/agente")"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(autostart::Enable(at(c.path)).has_value()) << c.path;
        EXPECT_EQ(execLine(entry()), c.exec) << c.path;
    }
}

TEST_F(AutostartXdg, DisableRemovesAndToleratesAbsence) {
    EXPECT_TRUE(autostart::Disable().has_value()) << "no autostart folder at all";
    ASSERT_TRUE(autostart::Enable(at("/opt/agent")).has_value());
    ASSERT_TRUE(fs::exists(entry()));
    EXPECT_TRUE(autostart::Disable().has_value());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(autostart::Disable().has_value()) << "already removed";
}

TEST_F(AutostartXdg, FallsBackToHomeConfig) {
    const fs::path underHome = tmp.fs() / "home" / ".config" / "autostart" / "velmora-print-agent.desktop";
    for (const char* xdg : {"", "relative/config"}) {
        testutil::setEnv("XDG_CONFIG_HOME", xdg);
        ASSERT_TRUE(autostart::Enable(at("/opt/agent")).has_value()) << xdg;
        EXPECT_TRUE(fs::exists(underHome)) << xdg;
        ASSERT_TRUE(autostart::Disable().has_value());
        EXPECT_FALSE(fs::exists(underHome)) << xdg;
    }
    testutil::unsetEnv("XDG_CONFIG_HOME");
    ASSERT_TRUE(autostart::Enable(at("/opt/agent")).has_value());
    EXPECT_TRUE(fs::exists(underHome));
}

TEST_F(AutostartXdg, FailuresSayWhatFailed) {
    std::ofstream(tmp.fs() / "config") << "not a folder";
    auto res = autostart::Enable(at("/opt/agent"));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message().rfind("no se pudo abrir la carpeta de autoarranque: ", 0), 0u)
        << res.error().message();

    testutil::setEnv("XDG_CONFIG_HOME", (tmp.fs() / "config2").string());
    // A folder where the entry should be: neither unlink nor rename can replace it.
    fs::create_directories(tmp.fs() / "config2" / "autostart" / "velmora-print-agent.desktop" / "busy");
    auto del = autostart::Disable();
    ASSERT_FALSE(del.has_value());
    EXPECT_EQ(del.error().message().rfind("no se pudo borrar el autoarranque: ", 0), 0u) << del.error().message();
    auto put = autostart::Enable(at("/opt/agent"));
    ASSERT_FALSE(put.has_value());
    EXPECT_EQ(put.error().message().rfind("no se pudo anotar el autoarranque: ", 0), 0u) << put.error().message();
}
