#include "app/options.h"

#include <gtest/gtest.h>

using velmora::app::OptionSet;

namespace {
struct Fixture {
    std::string code, after;
    bool version = false;
    OptionSet set{"prog"};
    Fixture() {
        set.text("code", &code, "c");
        set.sw("version", &version, "v");
        set.text("after-update", &after, "a");
    }
};
}  // namespace

TEST(Options, CommonSyntax) {
    struct Case {
        std::vector<std::string> args;
        OptionSet::Outcome outcome;
        std::string code;
        bool version;
        std::vector<std::string> rest;
    };
    using O = OptionSet::Outcome;
    const Case cases[] = {
        {{}, O::Ok, "", false, {}},
        {{"-code", "ABC"}, O::Ok, "ABC", false, {}},
        {{"--code=ABC"}, O::Ok, "ABC", false, {}},
        {{"-code=a=b"}, O::Ok, "a=b", false, {}},
        {{"-code", "-version"}, O::Ok, "-version", false, {}},  // a value may start with a dash
        {{"-version"}, O::Ok, "", true, {}},
        {{"--version=true"}, O::Ok, "", true, {}},
        {{"-version=false"}, O::Ok, "", false, {}},
        {{"-version", "false"}, O::Ok, "", true, {"false"}},  // a switch never takes the next argument
        {{"-version=maybe"}, O::Error, "", false, {}},
        {{"-code"}, O::Error, "", false, {}},
        {{"-nope"}, O::Error, "", false, {}},
        {{"---code=x"}, O::Error, "", false, {}},
        {{"-h"}, O::Help, "", false, {}},
        {{"--help"}, O::Help, "", false, {}},
        {{"pos", "-version"}, O::Ok, "", false, {"pos", "-version"}},  // stops at the first non-option
        {{"-code=x", "--", "-version"}, O::Ok, "x", false, {"-version"}},
        {{"-", "-version"}, O::Ok, "", false, {"-", "-version"}},
        {{"-code=1", "-code=2"}, O::Ok, "2", false, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        auto p = f.set.parse(c.args);
        std::string joined;
        for (auto& a : c.args) joined += a + " ";
        EXPECT_EQ(p.outcome, c.outcome) << joined;
        if (c.outcome != O::Ok) continue;
        EXPECT_EQ(f.code, c.code) << joined;
        EXPECT_EQ(f.version, c.version) << joined;
        EXPECT_EQ(p.rest, c.rest) << joined;
    }
}

TEST(Options, UsageListsEveryOptionWithItsHelp) {
    Fixture f;
    std::string u = f.set.usage();
    EXPECT_NE(u.find("-after-update texto\n    \ta\n"), std::string::npos) << u;
    EXPECT_NE(u.find("-code texto\n    \tc\n"), std::string::npos) << u;
    EXPECT_NE(u.find("-version\n    \tv\n"), std::string::npos) << u;
    EXPECT_LT(u.find("-after-update"), u.find("-code"));
}
