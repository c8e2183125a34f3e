// "Ver registro" hands the folder, as one argument, to the desktop's file browser:
// explorer in the windows build, xdg-open natively. A stand-in program first on
// PATH records what it got.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "standin.h"
#include "tray/tray.h"

namespace velmora::tray {
namespace {

using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kBrowser = "explorer";
#else
constexpr const char* kBrowser = "xdg-open";
#endif

class FolderTest : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef _WIN32
        // The dialog stand-in records its arguments whatever its name.
        std::filesystem::copy_file(testing::selfDir() / "standin" / "powershell.exe",
                                   bin_.fs() / "explorer.exe");
        const auto path = testutil::getEnv("PATH");
        testutil::setEnv("PATH", bin_.path() + ";" + path.value_or(""));
        testutil::setEnv("VELMORA_STANDIN_ARGS", (data_.fs() / "args").string());
        testutil::setEnv("VELMORA_STANDIN_EXIT", "0");
#else
        standin_.emplace(kBrowser);
#endif
    }

    // The arguments the browser got, once it has written them.
    std::optional<std::vector<std::string>> received() {
        for (int i = 0; i < 200; ++i) {
#ifdef _WIN32
            const auto file = data_.fs() / "args";
            if (std::filesystem::exists(file) && std::filesystem::file_size(file) > 0) {
                std::string s = testutil::readAll(file);
                std::vector<std::string> out;
                size_t from = 0;
                for (size_t j = 0; j < s.size(); ++j) {
                    if (s[j] == '\0') {
                        out.push_back(s.substr(from, j - from));
                        from = j + 1;
                    }
                }
                return out;
            }
#else
            if (auto got = standin_->received(); got && !got->empty()) return got;
#endif
            std::this_thread::sleep_for(50ms);
        }
        return std::nullopt;
    }

    testutil::EnvGuard env_{"PATH", "VELMORA_STANDIN_ARGS", "VELMORA_STANDIN_EXIT", "DISPLAY", "WAYLAND_DISPLAY"};
    testutil::TempDir bin_;
    testutil::TempDir data_;
    std::optional<testing::StandIn> standin_;
};

TEST_F(FolderTest, TheFolderIsTheOneArgument) {
    testutil::setEnv("DISPLAY", ":0");
    const std::string folder = (data_.fs() / "Velmora & Co" / "print-agent").string();
    ASSERT_TRUE(openFolder(folder).has_value());
    auto got = received();
    ASSERT_TRUE(got.has_value()) << kBrowser << " was not started";
    EXPECT_EQ(*got, std::vector<std::string>{folder});
}

TEST_F(FolderTest, ShellCharactersInTheFolderStayInTheOneArgument) {
    testutil::setEnv("DISPLAY", ":0");
    // What a shell or cmd.exe would expand, split or run; a quote only where a
    // folder name can hold one.
    std::string name = "Caf\u00e9 $(touch pwned) `touch pwned`; | & 'q' %PATH% !PATH! ^ <x> ";
#ifndef _WIN32
    name += "\"q\" \\";
#endif
    const std::string folder = (data_.fs() / name / "print-agent").string();
    ASSERT_TRUE(openFolder(folder).has_value());
    auto got = received();
    ASSERT_TRUE(got.has_value()) << kBrowser << " was not started";
    EXPECT_EQ(*got, std::vector<std::string>{folder});
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

#ifndef _WIN32
TEST_F(FolderTest, NoDesktopNoBrowser) {
    testutil::unsetEnv("DISPLAY");
    testutil::unsetEnv("WAYLAND_DISPLAY");
    EXPECT_FALSE(openFolder("/tmp").has_value());
    EXPECT_FALSE(standin_->received().has_value());
}
#endif

}  // namespace
}  // namespace velmora::tray
