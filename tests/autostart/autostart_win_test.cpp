#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "autostart/autostart.h"
#include "base/text.h"

using namespace velmora;

namespace {

constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

autostart::ExePathFn at(std::string path) {
    return [path]() -> base::Result<std::string> { return path; };
}

// Points HKEY_CURRENT_USER of this process at a fresh scratch key, so the tests
// never touch the real Run key, and deletes the scratch key afterwards.
class AutostartRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        scratch_ = L"Software\\VelmoraTest\\autostart-" + std::to_wstring(std::random_device{}());
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, scratch_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &root_, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, root_), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (root_ != nullptr) RegCloseKey(root_);
        RegDeleteTreeW(HKEY_CURRENT_USER, scratch_.c_str());  // its contents
        RegDeleteKeyW(HKEY_CURRENT_USER, scratch_.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\VelmoraTest");  // only if no other run uses it
    }

    // The stored value, or nothing when it is missing (or not REG_SZ).
    std::optional<std::string> runValue(const wchar_t* name = L"VelmoraPrintAgent") {
        wchar_t buf[2048];
        DWORD size = sizeof buf;
        DWORD type = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, kRun, name, RRF_RT_ANY, &type, buf, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        if (type != REG_SZ) return std::nullopt;
        return base::narrow(std::wstring(buf, size / sizeof(wchar_t) - 1));
    }

    DWORD runValueCount() {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
        DWORD n = 0;
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                         nullptr);
        RegCloseKey(key);
        return n;
    }

    std::wstring scratch_;
    HKEY root_ = nullptr;
};

}  // namespace

TEST_F(AutostartRegistry, EnableWritesTheQuotedPath) {
    auto exe = autostart::exePath();
    ASSERT_TRUE(exe.has_value()) << exe.error().message();
    ASSERT_TRUE(autostart::Enable().has_value());
    EXPECT_EQ(runValue(), "\"" + *exe + "\"");

    // Twice, after a move: one value, holding the new path whole, blanks included.
    ASSERT_TRUE(autostart::Enable(at("C:\\Program Files\\Velmora Agent\\velmora-print-agent.exe")).has_value());
    EXPECT_EQ(runValue(), "\"C:\\Program Files\\Velmora Agent\\velmora-print-agent.exe\"");
    EXPECT_EQ(runValueCount(), 1u);
}

TEST_F(AutostartRegistry, DisableRemovesOnlyOurValue) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRun, L"Other", REG_SZ, L"x", 2 * sizeof(wchar_t)), ERROR_SUCCESS);
    ASSERT_TRUE(autostart::Enable(at("C:\\Velmora\\agent.exe")).has_value());
    ASSERT_TRUE(runValue().has_value());

    EXPECT_TRUE(autostart::Disable().has_value());
    EXPECT_FALSE(runValue().has_value());
    EXPECT_EQ(runValue(L"Other"), "x");
    EXPECT_TRUE(autostart::Disable().has_value()) << "value already gone";
}

TEST_F(AutostartRegistry, DisableWithoutRunKey) {
    // The scratch hive starts empty: not even Software\Microsoft exists.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(autostart::Disable().has_value());
}
