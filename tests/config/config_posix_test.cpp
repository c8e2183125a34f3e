/*
 * Checks, on the native build, where the configuration lives and how the stored token is
 * protected. Each test runs in the ConfigTest fixture, so the folder variables point into a fresh
 * temporary directory and are put back when the test ends. The tests call config::Save and
 * config::Load, then inspect the disk directly: permission bits through stat, the key file under
 * the config home, and the base64 agentToken member read out of config.json. Tampering is done by
 * editing those files between calls, so every check depends on the order Save, edit, Load.
 */
#include <sys/stat.h>

#include "base/base64.h"
#include "base/json.h"
#include "config_fixture.h"

using namespace velmora;
using config::Config;

namespace {

// Masks st_mode with 07777 so only the permission, setuid, setgid and sticky bits remain; without
// the mask the file-type bits would make a regular file's 0600 compare as 0100600. A failed stat
// is reported as a test failure naming the path, and the zeroed struct then gives 0.
int modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_mode & 07777);
}

// Reads agentToken straight from config.json, bypassing Load, so the caller gets the protected
// base64 text rather than the token; it expects a file already written by Save.
std::string storedToken() {
    auto doc = base::parseJson(base::readFile(config::Path().value()).value());
    return doc.value()["agentToken"].get<std::string>();
}

}  // namespace

// Walks the native lookup order for the folder base: LOCALAPPDATA, then XDG_DATA_HOME, then HOME
// with .local/share appended. An empty value counts the same as an unset one, as the second and
// fourth cases show, and the trailing slash in "/h/" does not produce a doubled separator. When
// all three are empty or unset, Path fails with ErrNoLocalAppData.
TEST_F(ConfigTest, NativeFolderBase) {
    struct Case {
        const char* local;
        const char* xdg;
        const char* home;
        std::string want;  // empty: no folder
    };
    const Case cases[] = {
        {"/l", "/x", "/h", "/l/Velmora/print-agent/config.json"},
        {"", "/x", "/h", "/x/Velmora/print-agent/config.json"},
        {nullptr, "/x", "/h", "/x/Velmora/print-agent/config.json"},
        {nullptr, "", "/h", "/h/.local/share/Velmora/print-agent/config.json"},
        {nullptr, nullptr, "/h/", "/h/.local/share/Velmora/print-agent/config.json"},
        {"", "", "", ""},
        {nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        // Every case sets or clears all three variables, so nothing carries over from the previous
        // case; nullptr means unset, while an empty string means set but empty.
        const std::pair<const char*, const char*> vars[] = {
            {"LOCALAPPDATA", c.local}, {"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}};
        for (const auto& [name, value] : vars) {
            if (value != nullptr) {
                setEnv(name, value);
            } else {
                unsetEnv(name);
            }
        }
        auto path = config::Path();
        if (c.want.empty()) {
            ASSERT_FALSE(path.has_value());
            EXPECT_TRUE(path.error().same(config::ErrNoLocalAppData));
        } else {
            EXPECT_EQ(path.value(), c.want);
        }
    }
}

// The second Save, after the file is widened to 0644, shows that the mode is set on every write
// and not only when the file is created.
TEST_F(ConfigTest, FileAndFolderModes) {
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok", "s"}).has_value());
    EXPECT_EQ(modeOf(config::Path().value()), 0600);
    EXPECT_EQ(modeOf(config::Dir().value()), 0700);
    // A file left with wider permissions is narrowed by the next Save.
    ASSERT_TRUE(base::chmod(config::Path().value(), 0644).has_value());
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok", "s"}).has_value());
    EXPECT_EQ(modeOf(config::Path().value()), 0600);
}

// The 32-byte key sits under XDG_CONFIG_HOME/velmora-print-agent, outside the folder holding
// config.json, so copying that folder alone does not take the key with it.
TEST_F(ConfigTest, TheTokenKeyLivesOutsideTheAgentFolder) {
    const std::string token = "agt_secret";
    ASSERT_TRUE(config::Save(Config{"https://x.example", token, "s"}).has_value());
    const std::string keyDir = base::joinPath(tmp.path(), "xdg-config", "velmora-print-agent");
    const std::string key = base::joinPath(keyDir, "token.key");
    EXPECT_EQ(base::fileSize(key).value(), 32u);
    EXPECT_EQ(modeOf(key), 0600);
    EXPECT_EQ(modeOf(keyDir), 0700);
    const std::string keyBytes = base::readFile(key).value();

    // The key is made once and reused.
    ASSERT_TRUE(config::Save(Config{"https://x.example", "other", "s"}).has_value());
    // Identical bytes show the second Save reused the existing key instead of making a new one,
    // and the Load that follows shows a token sealed under it opens.
    EXPECT_EQ(base::readFile(key).value(), keyBytes);
    EXPECT_EQ(config::Load().cfg.AgentToken, "other");

    // config.json alone, without the key, does not give the token back: it
    // is a configuration error, and what is stored is never taken as a token.
    ASSERT_TRUE(config::Save(Config{"https://x.example", token, "s"}).has_value());
    // Removing the key after a successful Save leaves a sealed token in config.json with nothing
    // to open it; Load must report an error and return an empty token rather than the base64 text.
    ASSERT_TRUE(base::removeFile(key).has_value());
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.err.has_value());
    EXPECT_EQ(loaded.cfg.AgentToken, "");
}

// With XDG_CONFIG_HOME unset the key goes to HOME/.config/velmora-print-agent instead, and Load
// finds it there.
TEST_F(ConfigTest, TheKeyFallsBackToHomeConfig) {
    unsetEnv("XDG_CONFIG_HOME");
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok", "s"}).has_value());
    EXPECT_TRUE(base::exists(base::joinPath(tmp.path(), "home", ".config", "velmora-print-agent", "token.key")));
    EXPECT_EQ(config::Load().cfg.AgentToken, "tok");

    // Without any home for the key the token cannot be protected, and nothing
    // is written.
    unsetEnv("HOME");
    // Save fails before the temporary file is created, so no config.json.tmp is left behind.
    auto r = config::Save(Config{"https://x.example", "tok2", "s"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "no se pudo proteger el token: HOME no está definido: no sé dónde guardar la clave del token");
    EXPECT_FALSE(base::exists(config::Path().value() + ".tmp"));
    // An empty token needs no key.
    EXPECT_TRUE(config::Save(Config{"https://x.example", "", "s"}).has_value());
}

// Flipping one bit in the middle of the decoded blob must make Load fail rather than return a
// changed token.
TEST_F(ConfigTest, TamperedOrForeignTokensAreErrors) {
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok", "s"}).has_value());
    std::string blob = base::base64Decode(storedToken()).value();
    blob[blob.size() / 2] ^= 1;
    const std::string tampered = base::base64Encode(blob);
    writeConfigFile(R"({"agentToken":")" + tampered + R"("})");
    EXPECT_TRUE(config::Load().err.has_value());
    // Sealed under another user's key (the folder copied elsewhere).
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok", "s"}).has_value());
    // Pointing XDG_CONFIG_HOME at an empty folder makes Load look for a key that is not there, as
    // under another account; the variable is restored afterwards so the later steps use the real
    // key.
    setEnv("XDG_CONFIG_HOME", base::joinPath(tmp.path(), "otro-usuario"));
    auto foreign = config::Load();
    ASSERT_TRUE(foreign.err.has_value());
    EXPECT_EQ(foreign.cfg.AgentToken, "");
    setEnv("XDG_CONFIG_HOME", base::joinPath(tmp.path(), "xdg-config"));

    // A damaged key file is replaced on the next Save.
    const std::string key = base::joinPath(tmp.path(), "xdg-config", "velmora-print-agent", "token.key");
    // A key file of the wrong length is replaced by Save with a fresh 32-byte key, and a token
    // saved under it loads back.
    ASSERT_TRUE(base::writeFile(key, "short", 0600).has_value());
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok", "s"}).has_value());
    EXPECT_EQ(base::fileSize(key).value(), 32u);
    EXPECT_EQ(config::Load().cfg.AgentToken, "tok");
}
