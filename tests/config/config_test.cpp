/*
 * Covers the configuration store's behaviour on every build: where Path and Dir point, how Load
 * reads, normalizes and rejects config.json, the exact bytes Save writes, and what Clear removes.
 * Every test runs in the ConfigTest fixture, which points LOCALAPPDATA at a temporary folder and
 * restores the environment when the test ends. Files are planted with writeConfigFile and read
 * back with base::readFile, so each test checks the disk independently of Load. Failures are
 * staged by putting a file where the store expects a folder, or a folder where it expects a file.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/base64.h"
#include "base/fs.h"
#include "base/json.h"
#include "config_fixture.h"

using namespace velmora;
using config::Config;

namespace {

// Joins local with the two fixed folder names and config.json using base::kPathSeparator, so one
// expectation holds on both builds.
std::string expectedPath(const std::string& local) {
    const char s = base::kPathSeparator;
    return local + s + "Velmora" + s + "print-agent" + s + "config.json";
}

}  // namespace

// Path and Dir only compute names; the exists check shows that neither one creates the folder.
TEST_F(ConfigTest, PathAndDirFollowLocalAppData) {
    EXPECT_EQ(config::Path().value(), expectedPath(local()));
    EXPECT_EQ(config::Dir().value(), base::dirName(expectedPath(local())));
    EXPECT_FALSE(base::exists(config::Dir().value()));  // nothing is made on disk
}

// With no folder variable, Path, Dir, Load, Save and Clear all report ErrNoLocalAppData. Load
// still returns a usable Config, and its base URL is the default even though VELMORA_BASE_URL is
// set, so the override is not applied when the file cannot be located.
TEST_F(ConfigTest, EveryOperationFailsWithoutAFolder) {
    noFolderBase();
    auto path = config::Path();
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().same(config::ErrNoLocalAppData));
    EXPECT_EQ(path.error().message(), "LOCALAPPDATA no está definido: no sé dónde guardar la configuración");
    EXPECT_TRUE(config::Dir().error().same(config::ErrNoLocalAppData));

    setEnv("VELMORA_BASE_URL", "https://env.example");
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.err.has_value());
    EXPECT_TRUE(loaded.err->same(config::ErrNoLocalAppData));
    EXPECT_EQ(loaded.cfg.BaseURL, config::DefaultBaseURL());

    auto saved = config::Save(Config{"https://x.example", "tok", "bar"});
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().same(config::ErrNoLocalAppData));
    auto cleared = config::Clear();
    ASSERT_FALSE(cleared.has_value());
    EXPECT_TRUE(cleared.error().same(config::ErrNoLocalAppData));
}

TEST_F(ConfigTest, Load) {
    const std::string def = config::DefaultBaseURL();
    struct Case {
        std::string name;
        std::optional<std::string> file;  // nullopt: no file
        std::optional<std::string> env;   // VELMORA_BASE_URL
        Config want;
        bool paired;
    };
    const Case cases[] = {
        {"no file", std::nullopt, std::nullopt, {def, "", ""}, false},
        {"empty object", "{}", std::nullopt, {def, "", ""}, false},
        {"null", "null", std::nullopt, {def, "", ""}, false},
        {"plain", R"({"baseUrl":"https://a.example","agentToken":"tok-1","tenantSlug":"bar-sur"})", std::nullopt,
         {"https://a.example", "tok-1", "bar-sur"}, true},
        {"byte order mark", "\xEF\xBB\xBF{\"baseUrl\":\"https://a.example\",\"tenantSlug\":\"x\"}", std::nullopt,
         {"https://a.example", "", "x"}, false},
        {"names in any case, unknown ones ignored",
         R"({"BASEURL":"https://b.example","AgentToken":"t","tenantslug":"s","extra":{"a":[1]},"n":5})", std::nullopt,
         {"https://b.example", "t", "s"}, true},
        {"exact name preferred", R"({"BaseUrl":"https://no.example","baseUrl":"https://yes.example"})",
         std::nullopt, {"https://yes.example", "", ""}, false},
        {"null members keep the defaults", R"({"baseUrl":null,"agentToken":null})", std::nullopt,
         {def, "", ""}, false},
        {"trailing slashes", R"({"baseUrl":"https://a.example/api///"})", std::nullopt,
         {"https://a.example/api", "", ""}, false},
        {"blank base URL", R"({"baseUrl":"   "})", std::nullopt, {def, "", ""}, false},
        {"base URL of slashes only", R"({"baseUrl":"/"})", std::nullopt, {def, "", ""}, false},
        {"base URL of blanks and slashes", R"({"baseUrl":" //"})", std::nullopt, {def, "", ""}, false},
        {"environment of one slash", std::nullopt, "/", {def, "", ""}, false},
        {"blank token", R"({"agentToken":" \t\n"})", std::nullopt, {def, " \t\n", ""}, false},
        {"token with blanks around", R"({"agentToken":"  tok  "})", std::nullopt, {def, "  tok  ", ""}, true},
        {"environment overrides", R"({"baseUrl":"https://file.example"})", "  https://env.example/ \t",
         {"https://env.example", "", ""}, false},
        {"environment without file", std::nullopt, "https://env.example//", {"https://env.example", "", ""}, false},
        {"blank environment ignored", R"({"baseUrl":"https://file.example/"})", "   ",
         {"https://file.example", "", ""}, false},
        {"empty environment ignored", std::nullopt, "", {def, "", ""}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing first means no file from an earlier case survives; Clear must also succeed when
        // there is no file, which the first case relies on.
        ASSERT_TRUE(config::Clear().has_value());
        if (c.file) writeConfigFile(*c.file);
        if (c.env) {
            setEnv("VELMORA_BASE_URL", *c.env);
        } else {
            unsetEnv("VELMORA_BASE_URL");
        }
        auto loaded = config::Load();
        // The streamed message is built only when the assertion fails, so err is dereferenced only
        // when it holds a value.
        ASSERT_FALSE(loaded.err.has_value()) << loaded.err->message();
        EXPECT_EQ(loaded.cfg.BaseURL, c.want.BaseURL);
        EXPECT_EQ(loaded.cfg.AgentToken, c.want.AgentToken);
        EXPECT_EQ(loaded.cfg.TenantSlug, c.want.TenantSlug);
        EXPECT_EQ(loaded.cfg.Paired(), c.paired);
    }
}

// Empty content, anything that is not a JSON object, trailing text, a trailing comma, or a member
// of the wrong type all count as corrupt, even though a missing file does not. Load then returns
// the full defaults, ignores the environment override, and prefixes the message with the file's
// path.
TEST_F(ConfigTest, CorruptFiles) {
    const std::string bad[] = {
        "{",
        "",
        "[]",
        "\"https://a.example\"",
        R"({"baseUrl":5})",
        R"({"agentToken":true})",
        R"({"tenantSlug":{}})",
        R"({"baseUrl":"https://a.example"} trailing)",
        "{\"baseUrl\":\"https://a.example\",}",
    };
    // The environment override is not applied to a corrupt file.
    setEnv("VELMORA_BASE_URL", "https://env.example");
    const std::string path = config::Path().value();
    for (const std::string& content : bad) {
        SCOPED_TRACE(content);
        writeConfigFile(content);
        auto loaded = config::Load();
        ASSERT_TRUE(loaded.err.has_value());
        EXPECT_TRUE(loaded.err->message().starts_with("la configuración en " + path + " está corrupta: "))
            << loaded.err->message();
        EXPECT_EQ(loaded.cfg.BaseURL, config::DefaultBaseURL());
        EXPECT_EQ(loaded.cfg.AgentToken, "");
        EXPECT_EQ(loaded.cfg.TenantSlug, "");
    }
    // The detail after the prefix names the field and the type found, here a number where text was
    // expected.
    writeConfigFile(R"({"baseUrl":"https://a.example","agentToken":7})");
    EXPECT_EQ(config::Load().err->message(),
              "la configuración en " + path + " está corrupta: el campo \"agentToken\" debe ser texto, no número");
}

// A sealed token that will not open and a plain token with a control character both surface as
// corruption with an empty token; Load does not fall back to using the stored text as the token.
TEST_F(ConfigTest, UnusableTokensAreConfigurationErrors) {
    const std::string path = config::Path().value();
    const std::string corrupt = "la configuración en " + path + " está corrupta: ";

    // A protected token that does not open here (another PC, another user, a
    // damaged byte) is never sent as if it were the token itself.
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok-protegido", "s"}).has_value());
    auto doc = base::parseJson(base::readFile(path).value()).value();
    std::string blob = base::base64Decode(doc["agentToken"].get<std::string>()).value();
    // Changes the byte twenty from the end, which damages the blob without changing its length.
    blob[blob.size() - 20] ^= 0x55;
    writeConfigFile(R"({"baseUrl":"https://x.example","agentToken":")" + base::base64Encode(blob) + R"("})");
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.err.has_value());
    EXPECT_TRUE(loaded.err->message().starts_with(
        corrupt + "el token guardado no se puede abrir con este usuario en esta PC: "))
        << loaded.err->message();
    EXPECT_EQ(loaded.cfg.AgentToken, "");

    // A token that would add request headers.
    for (const char* token : {R"(tok\r\nX-Evil: 1)", R"(tok\nX)", R"(tok\r)", R"(tok\u0000)"}) {
        SCOPED_TRACE(token);
        writeConfigFile(std::string(R"({"agentToken":")") + token + R"("})");
        loaded = config::Load();
        ASSERT_TRUE(loaded.err.has_value());
        EXPECT_EQ(loaded.err->message(), corrupt + config::ErrTokenUnusable.message());
        EXPECT_TRUE(loaded.err->is(config::ErrTokenUnusable));
    }
}

// A folder at the file's path makes the read fail with something other than ErrNotExist, so Load
// reports it instead of treating it as a missing file, and the defaults still come back.
TEST_F(ConfigTest, UnreadableFile) {
    // A folder where the file should be cannot be read as one.
    const std::string path = config::Path().value();
    ASSERT_TRUE(base::mkdirAll(base::joinPath(path, "inside"), 0700).has_value());
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.err.has_value());
    EXPECT_TRUE(loaded.err->message().starts_with("no se pudo leer " + path + ": ")) << loaded.err->message();
    EXPECT_FALSE(base::is(*loaded.err, base::ErrNotExist));
    EXPECT_EQ(loaded.cfg.BaseURL, config::DefaultBaseURL());
}

// Pins the output byte for byte: a two-space indent, members in the order baseUrl, agentToken,
// tenantSlug, quotes escaped, non-ASCII text written unescaped, and a final newline. No .tmp file
// may remain after a successful Save.
TEST_F(ConfigTest, SaveWritesTheExactLayout) {
    ASSERT_TRUE(config::Save(Config{"https://x.example", "", "bar \"sur\" ñ"}).has_value());
    const std::string path = config::Path().value();
    EXPECT_EQ(base::readFile(path).value(),
              "{\n"
              "  \"baseUrl\": \"https://x.example\",\n"
              "  \"agentToken\": \"\",\n"
              "  \"tenantSlug\": \"bar \\\"sur\\\" ñ\"\n"
              "}\n");
    EXPECT_FALSE(base::exists(path + ".tmp"));

    // Everything empty is still written, and a second Save replaces the file.
    ASSERT_TRUE(config::Save(Config{}).has_value());
    EXPECT_EQ(base::readFile(path).value(), "{\n  \"baseUrl\": \"\",\n  \"agentToken\": \"\",\n  \"tenantSlug\": \"\"\n}\n");
    EXPECT_FALSE(base::exists(path + ".tmp"));
}

// The stored member must be valid base64 whose decoded bytes also lack the token, so the token is
// neither written in plain text nor merely encoded.
TEST_F(ConfigTest, TheTokenIsNeverWrittenInTheClear) {
    const std::string token = "agt_live_7f3c9a1b2d4e6f80";
    ASSERT_TRUE(config::Save(Config{"https://x.example", token, "bar"}).has_value());
    const std::string path = config::Path().value();
    const std::string text = base::readFile(path).value();
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    EXPECT_FALSE(base::exists(path + ".tmp"));

    // Same three members in order; the token is base64 of protected bytes.
    const std::string prefix = "{\n  \"baseUrl\": \"https://x.example\",\n  \"agentToken\": \"";
    const std::string suffix = "\",\n  \"tenantSlug\": \"bar\"\n}\n";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    ASSERT_TRUE(text.ends_with(suffix)) << text;
    const std::string stored = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    auto blob = base::base64Decode(stored);
    ASSERT_TRUE(blob.has_value()) << stored;
    EXPECT_EQ(blob->find(token), std::string::npos);

    auto loaded = config::Load();
    ASSERT_FALSE(loaded.err.has_value());
    EXPECT_EQ(loaded.cfg.AgentToken, token);
    EXPECT_TRUE(loaded.cfg.Paired());
    EXPECT_EQ(loaded.cfg.TenantSlug, "bar");

    // Protection is not deterministic, but every Save reads back the same.
    ASSERT_TRUE(config::Save(loaded.cfg).has_value());
    EXPECT_EQ(config::Load().cfg.AgentToken, token);
}

// Tokens stored unprotected by an older writer, including one that happens to be valid base64 and
// one with non-ASCII characters, load as they are. Save then rewrites them protected, the next
// Load gives them back unchanged, and the trailing slash on the old base URL is gone.
TEST_F(ConfigTest, APlainTokenFromAnOldFileLoadsAndIsProtectedOnSave) {
    const std::string tokens[] = {
        "plain-token-123",
        "cGxhaW4tdG9rZW4=",  // happens to be valid base64
        "ñandú token ☕",
    };
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        writeConfigFile(R"({"baseUrl":"https://old.example/","agentToken":")" + token + R"(","tenantSlug":"viejo"})");
        auto loaded = config::Load();
        ASSERT_FALSE(loaded.err.has_value());
        EXPECT_EQ(loaded.cfg.AgentToken, token);
        EXPECT_EQ(loaded.cfg.BaseURL, "https://old.example");

        ASSERT_TRUE(config::Save(loaded.cfg).has_value());
        const std::string text = base::readFile(config::Path().value()).value();
        EXPECT_EQ(text.find(token), std::string::npos) << text;
        auto again = config::Load();
        ASSERT_FALSE(again.err.has_value());
        EXPECT_EQ(again.cfg.AgentToken, token);
        EXPECT_EQ(again.cfg.BaseURL, "https://old.example");
        EXPECT_EQ(again.cfg.TenantSlug, "viejo");
    }
}

// Save writes the BaseURL field it is given; once the variable is unset, Load returns that saved
// value.
TEST_F(ConfigTest, SaveStoresTheBaseURLItIsGiven) {
    setEnv("VELMORA_BASE_URL", "https://env.example");
    ASSERT_TRUE(config::Save(Config{"https://env.example", "", "s"}).has_value());
    unsetEnv("VELMORA_BASE_URL");
    EXPECT_EQ(config::Load().cfg.BaseURL, "https://env.example");
}

// Makes each stage of Save fail in turn, with a message naming the path that stage touched:
// creating the folder, writing the .tmp file, and renaming it into place.
TEST_F(ConfigTest, SaveFailures) {
    const std::string path = config::Path().value();
    const std::string dir = config::Dir().value();

    // The folder cannot be made: a file stands where a parent should be.
    const std::string velmora = base::dirName(dir);
    ASSERT_TRUE(base::mkdirAll(base::dirName(velmora), 0700).has_value());
    // A plain file at the parent folder's path makes creating the folder fail.
    ASSERT_TRUE(base::writeFile(velmora, "", 0600).has_value());
    auto r = config::Save(Config{"https://x.example", "tok", "s"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("no se pudo crear " + dir + ": ")) << r.error().message();
    ASSERT_TRUE(base::removeFile(velmora).has_value());

    // The temporary file cannot be written: the old file stays as it was.
    writeConfigFile("{\"tenantSlug\":\"viejo\"}");
    // A folder at the .tmp path blocks the write, and the existing config.json must come through
    // untouched.
    ASSERT_TRUE(base::mkdirAll(base::joinPath(path + ".tmp", "inside"), 0700).has_value());
    r = config::Save(Config{"https://x.example", "tok", "s"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("no se pudo escribir " + path + ".tmp: ")) << r.error().message();
    EXPECT_EQ(base::readFile(path).value(), "{\"tenantSlug\":\"viejo\"}");
    // fsPath builds the path from a u8string, so the UTF-8 name is read as UTF-8 rather than in
    // the native narrow encoding.
    std::filesystem::remove_all(fsPath(path + ".tmp"));

    // The rename fails (a folder holds the file's name): the temporary file goes.
    ASSERT_TRUE(base::removeFile(path).has_value());
    // With a folder holding config.json's name the rename fails; Save must then remove the .tmp it
    // wrote, and the folder stays.
    ASSERT_TRUE(base::mkdirAll(base::joinPath(path, "inside"), 0700).has_value());
    r = config::Save(Config{"https://x.example", "tok", "s"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("no se pudo guardar " + path + ": ")) << r.error().message();
    EXPECT_FALSE(base::exists(path + ".tmp"));
    EXPECT_TRUE(base::isDir(path));
}

// Clear with no file present succeeds, as the second and third calls show, and Load afterwards
// reports no error and an unpaired config.
TEST_F(ConfigTest, Clear) {
    ASSERT_TRUE(config::Save(Config{"https://x.example", "tok", "s"}).has_value());
    ASSERT_TRUE(config::Clear().has_value());
    EXPECT_FALSE(base::exists(config::Path().value()));
    EXPECT_TRUE(config::Clear().has_value());
    EXPECT_TRUE(config::Clear().has_value());
    auto loaded = config::Load();
    EXPECT_FALSE(loaded.err.has_value());
    EXPECT_FALSE(loaded.cfg.Paired());

    // Not even the agent folder exists.
    setEnv("LOCALAPPDATA", base::joinPath(tmp.path(), "nowhere"));
    EXPECT_TRUE(config::Clear().has_value());

    // A folder in the file's place cannot be removed.
    setEnv("LOCALAPPDATA", local());
    const std::string path = config::Path().value();
    // A non-empty folder at the file's path cannot be removed as a file, so Clear reports it with
    // the path in the message.
    ASSERT_TRUE(base::mkdirAll(base::joinPath(path, "inside"), 0700).has_value());
    auto r = config::Clear();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("no se pudo borrar " + path + ": ")) << r.error().message();
}
