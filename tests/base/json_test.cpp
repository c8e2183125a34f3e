/*
 * Tests parseJson, the JsonRecord reader and the two dump functions on nlohmann::json. The parse
 * cases pin down the exact Spanish error texts with line and column, the Reject and Ignore modes
 * for trailing text, and how invalid UTF-8, lone surrogates and out-of-range numbers are read. The
 * record cases read Job and Batch through chained field, object and list calls, which stop at the
 * first error and name the failing member by its dotted and indexed path.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace velmora::base;
using nlohmann::json;

namespace {

struct Job {
    std::string id;
    int64_t copies = 0;
    bool urgent = false;
};

// Each field call reads one member into the matching struct field; chaining works because field
// returns the record.
void readJob(JsonRecord& r, Job& j) { r.field("id", j.id).field("copies", j.copies).field("urgent", j.urgent); }

struct Batch {
    std::string name;
    Job first;
    std::vector<Job> jobs;
    std::vector<std::string> tags;
};

void readBatch(JsonRecord& r, Batch& b) {
    // object and list take a reader for each nested record. The list of strings needs none, so its
    // elements are read as plain text.
    r.field("name", b.name).object("first", b.first, readJob).list("jobs", b.jobs, readJob).list("tags", b.tags);
}

// Fails the current test but still returns null, so a case with a bad literal goes on to its own
// checks instead of using an empty result.
json parsed(std::string_view text) {
    auto r = parseJson(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
    return r ? *r : json();
}

}  // namespace

TEST(Json, Parse) {
    struct Case {
        std::string in;
        JsonTrailing trailing;
        std::string wantDump;  // compact form of the value, or
        std::string wantErr;   // the error text
    };
    // The short names keep the case table at one row per input.
    const auto R = JsonTrailing::Reject;
    const auto I = JsonTrailing::Ignore;
    // The rows cover a BOM skipped before the value, whitespace around it, a repeated member
    // keeping its last value, trailing text rejected or ignored, text that ends early, and syntax
    // errors placed by line and column. In {"a":1} x the value takes seven characters and a space
    // follows, so the x sits at column 9.
    const Case cases[] = {
        {"{\"a\":1}", R, "{\"a\":1}", ""},
        {"\xEF\xBB\xBF{\"a\":1}", R, "{\"a\":1}", ""},
        {" \r\n\t{\"a\":[1,2.5,\"x\",true,null]} \n", R, "{\"a\":[1,2.5,\"x\",true,null]}", ""},
        {"{\"a\":1,\"a\":2}", R, "{\"a\":2}", ""},  // the last repeated member wins
        {"123", R, "123", ""},
        {"123 ", R, "123", ""},
        {"{\"a\":1} x", R, "", "JSON no válido: hay texto de más después del valor (línea 1, columna 9)"},
        {"{\"a\":1} x", I, "{\"a\":1}", ""},
        {"{\"a\":1}\n{\"b\":2}", R, "", "JSON no válido: hay texto de más después del valor (línea 2, columna 1)"},
        {"{\"a\":1}\n{\"b\":2}", I, "{\"a\":1}", ""},
        {"123x", R, "", "JSON no válido: hay texto de más después del valor (línea 1, columna 4)"},
        {"123x", I, "123", ""},
        {"", R, "", "JSON incompleto: el texto termina antes de completar el valor"},
        {"   ", I, "", "JSON incompleto: el texto termina antes de completar el valor"},
        {"{\"a\":", R, "", "JSON incompleto: el texto termina antes de completar el valor"},
        {"\xEF\xBB\xBF", R, "", "JSON incompleto: el texto termina antes de completar el valor"},
        {"{\"a\" 1}", R, "", "JSON no válido en la línea 1, columna 6"},
        {"{\n  \"a\": tru\n}", R, "", "JSON no válido en la línea 2, columna 11"},
        {"{\"a\":\"x\ny\"}", R, "", "JSON no válido en la línea 1, columna 8"},  // raw control character
        {"{'a':1}", I, "", "JSON no válido en la línea 1, columna 2"},
    };
    for (const Case& c : cases) {
        auto r = parseJson(c.in, c.trailing);
        if (c.wantErr.empty()) {
            ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
            // dump() gives the compact form, so whitespace in the input never shows in wantDump.
            EXPECT_EQ(r->dump(), c.wantDump) << c.in;
        } else {
            ASSERT_FALSE(r.has_value()) << c.in;
            EXPECT_EQ(r.error().message(), c.wantErr) << c.in;
        }
    }
}

TEST(Json, InvalidUTF8InStringsBecomesReplacementCharacter) {
    // Each invalid byte sequence inside a string, whether in a key or a value, becomes U+FFFD. The
    // truncated sequence at the end yields two replacements, one per byte.
    json v = parsed("{\"a\":\"x\xffy\",\"b\xc0\":\"\xe2\x82\"}");
    EXPECT_EQ(v["a"], "x\uFFFDy");
    EXPECT_EQ(v["b\uFFFD"], "\uFFFD\uFFFD");
    // Outside a string an invalid byte is still a syntax error.
    EXPECT_FALSE(parseJson("{\"a\":1}\xff").has_value());
}

TEST(Json, LoneSurrogatesAndHugeNumbersStillRead) {
    struct Case {
        std::string text;
        std::string dump;  // the value as read
    };
    const Case cases[] = {
        {R"(["\ud800"])", "[\"\xEF\xBF\xBD\"]"},
        {R"(["a\udc00b\ud800"])", "[\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"]"},
        {R"(["\ud800\u0041"])", "[\"\xEF\xBF\xBD" "A\"]"},
        {R"(["\ud83d\ude00"])", "[\"\xF0\x9F\x98\x80\"]"},  // a real pair stays
        {R"(["\\ud800"])", R"(["\\ud800"])"},  // an escaped backslash, not an escape
        {R"([1e999,-1e999,1e-999])", "[1.7976931348623157e+308,-1.7976931348623157e+308,0.0]"},
        {"[1" + std::string(400, '0') + "]", "[1.7976931348623157e+308]"},
        {R"({"n":"1e999","x":12})", R"({"n":"1e999","x":12})"},  // inside a text nothing changes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parseJson(c.text);
        ASSERT_TRUE(v) << v.error().message();
        EXPECT_EQ(v->dump(), c.dump);
    }
}

TEST(JsonRecord, MatchesNamesExactlyFirstThenIgnoringCase) {
    struct Case {
        std::string in;
        std::string key;
        std::string want;
    };
    const Case cases[] = {
        {R"({"name":"a"})", "name", "a"},
        {R"({"NAME":"a"})", "name", "a"},
        {R"({"nAmE":"a"})", "Name", "a"},
        {R"({"Name":"a","name":"b"})", "name", "b"},     // exact match preferred
        {R"({"name":"b","Name":"a"})", "Name", "a"},
        {R"({"NAME":"c","nAme":"d"})", "name", "c"},     // no exact one: the first name in byte order
        {R"({"other":"x"})", "name", "keep"},            // absent
        {R"({"name":null})", "name", "keep"},            // null
        {R"({"name":null,"NAME":"z"})", "name", "keep"}, // exact null still wins
        {R"({"nameX":"x","Nam":"y"})", "name", "keep"},
        {R"(null)", "name", "keep"},
    };
    // out starts as keep, so a row wanting keep shows that the member was absent, null or only a
    // near name, that the target was left untouched, and that the record stayed ok.
    for (const Case& c : cases) {
        std::string out = "keep";
        const json v = parsed(c.in);
        JsonRecord r(v);
        r.field(c.key, out);
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(out, c.want) << c.in;
    }
}

TEST(JsonRecord, WrongTypesNameTheMember) {
    struct Case {
        std::string in;
        std::string wantErr;
    };
    // Messages name a member by the key its reader asked for, not as written in the input, with
    // nested members joined by dots and list items given as [index]. A whole number written 2e0 is
    // still rejected and shown as 2.0.
    const Case cases[] = {
        {R"({"name":5})", "el campo \"name\" debe ser texto, no número"},
        {R"({"Name":true})", "el campo \"name\" debe ser texto, no booleano"},
        {R"({"first":{"copies":"2"}})", "el campo \"first.copies\" debe ser número entero, no texto"},
        {R"({"first":{"copies":1.5}})", "el campo \"first.copies\" debe ser un número entero, no 1.5"},
        {R"({"first":{"copies":2e0}})", "el campo \"first.copies\" debe ser un número entero, no 2.0"},
        {R"({"first":{"urgent":1}})", "el campo \"first.urgent\" debe ser booleano, no número"},
        {R"({"first":[]})", "el campo \"first\" debe ser objeto, no lista"},
        {R"({"first":{"id":7}})", "el campo \"first.id\" debe ser texto, no número"},
        {R"({"jobs":{}})", "el campo \"jobs\" debe ser lista, no objeto"},
        {R"({"jobs":[{"id":"a"},{"id":"b","copies":-1.25}]})",
         "el campo \"jobs[1].copies\" debe ser un número entero, no -1.25"},
        {R"({"jobs":[{"id":"a"},"b"]})", "el campo \"jobs[1]\" debe ser objeto, no texto"},
        {R"({"tags":["a",3]})", "el campo \"tags[1]\" debe ser texto, no número"},
        {R"([])", "se esperaba un objeto JSON, no lista"},
        {R"("x")", "se esperaba un objeto JSON, no texto"},
    };
    for (const Case& c : cases) {
        Batch b;
        // The first error in the batch is the one reported; a non-object at the top level fails
        // before any member is read.
        auto r = readJsonRecord(parsed(c.in), b, readBatch);
        ASSERT_FALSE(r.has_value()) << c.in;
        EXPECT_EQ(r.error().message(), c.wantErr) << c.in;
    }
}

TEST(JsonRecord, ReadsNestedRecordsAndLists) {
    Batch b;
    // Members missing from the input keep the values set beforehand. A present list replaces the
    // old one, and a null list keeps it.
    b.first.copies = 9;  // kept: absent in the nested object
    b.jobs = {Job{"old", 1, false}};
    b.tags = {"old"};
    auto r = readJsonRecord(parsed(R"({
        "NAME": "lote", "unknown": {"deep": [1,2]},
        "first": {"id": "j0", "urgent": true},
        "jobs": [{"ID": "j1", "copies": 2}, {"id": "j2", "copies": null}],
        "tags": ["a", null, "c"]
    })"),
                            b, readBatch);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(b.name, "lote");
    EXPECT_EQ(b.first.id, "j0");
    EXPECT_EQ(b.first.copies, 9);
    EXPECT_TRUE(b.first.urgent);
    ASSERT_EQ(b.jobs.size(), 2u);  // a present list replaces the old one
    EXPECT_EQ(b.jobs[0].id, "j1");
    EXPECT_EQ(b.jobs[0].copies, 2);
    EXPECT_EQ(b.jobs[1].id, "j2");
    // copies:null leaves 0, not the 1 of the old job, since each list element is read into a new
    // Job.
    EXPECT_EQ(b.jobs[1].copies, 0);
    // A null string element becomes empty rather than being dropped, so the indexes stay aligned.
    EXPECT_EQ(b.tags, (std::vector<std::string>{"a", "", "c"}));

    Batch keep;
    keep.jobs = {Job{"old", 1, false}};
    ASSERT_TRUE(readJsonRecord(parsed(R"({"jobs":null})"), keep, readBatch).has_value());
    EXPECT_EQ(keep.jobs.size(), 1u);
}

TEST(JsonRecord, IntegersMustBeWholeAndInRange) {
    struct Case {
        std::string number;
        bool okInt8, okUint8, okInt64, okUint64;
    };
    // Each row says which of four integer targets accept the literal. The range follows the target
    // type, -0 counts as 0, and a decimal point or an exponent fails every target even when the
    // value is whole.
    const Case cases[] = {
        {"0", true, true, true, true},
        {"-0", true, true, true, true},
        {"127", true, true, true, true},
        {"128", false, true, true, true},
        {"-128", true, false, true, false},
        {"-129", false, false, true, false},
        {"255", false, true, true, true},
        {"256", false, false, true, true},
        {"-1", true, false, true, false},
        {"9223372036854775807", false, false, true, true},
        {"9223372036854775808", false, false, false, true},
        {"-9223372036854775808", false, false, true, false},
        {"18446744073709551615", false, false, false, true},
        {"18446744073709551616", false, false, false, false},  // read as a float
        {"1.0", false, false, false, false},
        {"1e2", false, false, false, false},
    };
    for (const Case& c : cases) {
        const json v = parsed("{\"n\":" + c.number + "}");
        int8_t i8 = 0;
        uint8_t u8 = 0;
        int64_t i64 = 0;
        uint64_t u64 = 0;
        EXPECT_EQ(JsonRecord(v).field("n", i8).ok(), c.okInt8) << c.number;
        EXPECT_EQ(JsonRecord(v).field("n", u8).ok(), c.okUint8) << c.number;
        EXPECT_EQ(JsonRecord(v).field("n", i64).ok(), c.okInt64) << c.number;
        EXPECT_EQ(JsonRecord(v).field("n", u64).ok(), c.okUint64) << c.number;
    }
    // The lowest int64 value must read exactly.
    int64_t big = 0;
    const json minimum = parsed(R"({"n":-9223372036854775808})");
    ASSERT_TRUE(JsonRecord(minimum).field("n", big).ok());
    EXPECT_EQ(big, INT64_MIN);
    uint8_t small = 7;
    const json tooBig = parsed(R"({"n":300})");
    // An out-of-range value fails with the number in the message and leaves the target at its old
    // value, 7.
    auto r = JsonRecord(tooBig).field("n", small).result();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "el campo \"n\" está fuera de rango: 300");
    EXPECT_EQ(small, 7);
}

TEST(JsonRecord, FirstErrorSticks) {
    std::string a = "a0", b = "b0";
    const json v = parsed(R"({"a":1,"b":"x"})");
    JsonRecord r(v);
    // a fails because it is not text, and b is then skipped, so b keeps b0.
    r.field("a", a).field("b", b);
    // A later fail does not replace the first error.
    r.fail(Error("otra"));
    ASSERT_FALSE(r.result().has_value());
    EXPECT_EQ(r.result().error().message(), "el campo \"a\" debe ser texto, no número");
    EXPECT_EQ(b, "b0");  // not read after the failure
}

TEST(JsonWrite, KeepsOrderAndReplacesInvalidUTF8) {
    nlohmann::ordered_json v;
    // ordered_json keeps insertion order, so zeta comes before alfa in both outputs.
    v["zeta"] = "ñandú";
    v["alfa"] = std::string("a\xff" "b");
    v["lista"] = {1, 2};
    v["vacío"] = nlohmann::ordered_json::object();
    // The indented form uses two spaces and prints an empty object as {} on one line. Invalid
    // bytes become U+FFFD on output too.
    EXPECT_EQ(dumpJsonIndented(v),
              "{\n  \"zeta\": \"ñandú\",\n  \"alfa\": \"a\uFFFDb\",\n  \"lista\": [\n    1,\n    2\n  ],\n"
              "  \"vacío\": {}\n}");
    EXPECT_EQ(dumpJsonCompact(v), "{\"zeta\":\"ñandú\",\"alfa\":\"a\uFFFDb\",\"lista\":[1,2],\"vacío\":{}}");
    EXPECT_EQ(dumpJsonCompact(nlohmann::ordered_json("q\"\\\n\x01")), "\"q\\\"\\\\\\n\\u0001\"");
}
