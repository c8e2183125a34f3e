/*
 * Checks the Windows build: the path comes only from LOCALAPPDATA and uses backslashes, and the
 * stored token is a DPAPI blob of the current user that the system API opens directly.
 */
#include <windows.h>
#include <wincrypt.h>

#include "base/base64.h"
#include "base/json.h"
#include "config_fixture.h"

using namespace velmora;
using config::Config;

TEST_F(ConfigTest, PathUsesBackslashesUnderLocalAppData) {
    setEnv("LOCALAPPDATA", "C:\\Users\\Ana\\AppData\\Local");
    EXPECT_EQ(config::Path().value(), "C:\\Users\\Ana\\AppData\\Local\\Velmora\\print-agent\\config.json");
    EXPECT_EQ(config::Dir().value(), "C:\\Users\\Ana\\AppData\\Local\\Velmora\\print-agent");
    // Only LOCALAPPDATA counts on Windows.
    unsetEnv("LOCALAPPDATA");
    // Both an unset and an empty LOCALAPPDATA fail, even with the fixture's XDG and HOME variables
    // set.
    EXPECT_TRUE(config::Path().error().same(config::ErrNoLocalAppData));
    setEnv("LOCALAPPDATA", "");
    EXPECT_TRUE(config::Path().error().same(config::ErrNoLocalAppData));
}

TEST_F(ConfigTest, TheTokenIsADpapiBlobOfTheCurrentUser) {
    const std::string token = "agt_live_dpapi";
    ASSERT_TRUE(config::Save(Config{"https://x.example", token, "s"}).has_value());
    auto doc = base::parseJson(base::readFile(config::Path().value()).value());
    const std::string blob = base::base64Decode(doc.value()["agentToken"].get<std::string>()).value();

    // A DPAPI blob (its format version first), not the token in disguise.
    EXPECT_TRUE(blob.starts_with(std::string("\x01\x00\x00\x00", 4)));
    EXPECT_EQ(blob.find(token), std::string::npos);

    // And DPAPI itself opens it, with no extra entropy.
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    // With no entropy and UI forbidden, the blob opens under the default per-user protection; the
    // output buffer is allocated by the system and released with LocalFree.
    ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), token);
    LocalFree(out.pbData);
}
