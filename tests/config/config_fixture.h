// Each test gets its own folders and the environment variables the store
// reads, put back when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/fs.h"
#include "config/config.h"
#include "testutil.h"

class ConfigTest : public ::testing::Test {
protected:
    ConfigTest() {
        unsetEnv("VELMORA_BASE_URL");
        setEnv("LOCALAPPDATA", local());
        // Native build: the folder base when LOCALAPPDATA is unset, and the
        // token key's home.
        setEnv("XDG_DATA_HOME", velmora::base::joinPath(tmp.path(), "xdg-data"));
        setEnv("XDG_CONFIG_HOME", velmora::base::joinPath(tmp.path(), "xdg-config"));
        setEnv("HOME", velmora::base::joinPath(tmp.path(), "home"));
    }

    std::string local() const { return velmora::base::joinPath(tmp.path(), "local"); }

    // No variable names a folder for the configuration.
    void noFolderBase() {
        for (const char* name : {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME"}) unsetEnv(name);
    }

    static void setEnv(const std::string& name, const std::string& value) {
        ASSERT_TRUE(velmora::base::setEnv(name, value).has_value());
    }
    static void unsetEnv(const std::string& name) { ASSERT_TRUE(velmora::base::unsetEnv(name).has_value()); }

    // Writes config.json as an older or foreign writer might have left it.
    static void writeConfigFile(const std::string& content) {
        const std::string path = velmora::config::Path().value();
        ASSERT_TRUE(velmora::base::mkdirAll(velmora::base::dirName(path), 0700).has_value());
        ASSERT_TRUE(velmora::base::writeFile(path, content, 0600).has_value());
    }

    static std::filesystem::path fsPath(const std::string& utf8) {
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
    }

    velmora::testutil::EnvGuard env{"LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME", "VELMORA_BASE_URL"};
    velmora::testutil::TempDir tmp;
};
