#include "app/pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "api/loopback_server.h"
#include "app/buildinfo.h"

using namespace velmora;
using app::PairDeps;

namespace {
struct Fake {
    config::Loaded loaded{config::Config{"https://panel.test", "", ""}, std::nullopt};
    std::optional<base::Error> pairErr, saveErr, autostartErr, hostErr;
    std::vector<std::string> calls;
    std::optional<config::Config> saved;
    std::string hostName = "caja-1";
    std::string sentCode, sentHost, sentOS, sentVersion, sentURL;
    std::optional<base::SteadyClock::duration> deadlineIn;  // how far ahead the call's deadline was
    std::vector<std::string> boxes;

    PairDeps deps() {
        PairDeps d;
        d.load = [this] {
            calls.push_back("load");
            return loaded;
        };
        d.save = [this](const config::Config& c) -> base::Result<void> {
            calls.push_back("save");
            if (saveErr) return base::fail(*saveErr);
            saved = c;
            return {};
        };
        d.configPath = [] { return base::Result<std::string>("/datos/config.json"); };
        d.hostName = [this]() -> base::Result<std::string> {
            if (hostErr) return base::fail(*hostErr);
            return hostName;
        };
        d.pair = [this](std::stop_token, base::SteadyClock::time_point deadline, const std::string& url,
                        std::string_view code, std::string_view host, std::string_view os,
                        std::string_view version) -> base::Result<api::PairResponse> {
            calls.push_back("pair");
            if (deadline != base::kNoDeadline) deadlineIn = deadline - base::SteadyClock::now();
            sentURL = url;
            sentCode = code;
            sentHost = host;
            sentOS = os;
            sentVersion = version;
            if (pairErr) return base::fail(*pairErr);
            return api::PairResponse{"tok-123", "agent-9", "parrilla-norte"};
        };
        d.enableAutostart = [this]() -> base::Result<void> {
            calls.push_back("autostart");
            if (autostartErr) return base::fail(*autostartErr);
            return {};
        };
        d.announce = [this](std::string_view t, std::string_view x, bool e) {
            boxes.push_back(std::string(e ? "error|" : "info|") + std::string(t) + "|" + std::string(x));
        };
        return d;
    }
};

const std::string kTail =
    "\nFalta un paso: abrí el agente normalmente, con doble clic y sin -code, para que\n"
    "empiece a imprimir. Si ya estaba abierto, cerralo primero desde el ícono de la\n"
    "bandeja con Salir y volvé a abrirlo: la vinculación se lee al arrancar.";
}  // namespace

TEST(CommandLinePairing, Success) {
    Fake f;
    auto r = app::pairFromCommandLineResult(" ab-cd ef ", f.deps());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.title, "Esta PC quedó vinculada");
    EXPECT_EQ(r.text, "Listo. Esta PC quedó vinculada al local \"parrilla-norte\".\n"
                      "La configuración quedó guardada en /datos/config.json\n" + kTail);
    EXPECT_EQ(f.sentCode, "ABCDEF");
    EXPECT_EQ(f.sentHost, "caja-1");
    EXPECT_EQ(f.sentOS, app::kPlatform);
    EXPECT_EQ(f.sentVersion, "0.3.0");
    EXPECT_EQ(f.sentURL, "https://panel.test");
    ASSERT_TRUE(f.deadlineIn);
    EXPECT_GT(*f.deadlineIn, std::chrono::seconds(25));
    EXPECT_LE(*f.deadlineIn, std::chrono::seconds(30));
    ASSERT_TRUE(f.saved);
    EXPECT_EQ(f.saved->BaseURL, "https://panel.test");  // the loaded URL, override included
    EXPECT_EQ(f.saved->AgentToken, "tok-123");
    EXPECT_EQ(f.saved->TenantSlug, "parrilla-norte");
    EXPECT_EQ(f.calls, (std::vector<std::string>{"load", "pair", "save", "autostart"}));
}

TEST(CommandLinePairing, AutostartFailureIsOnlyAWarning) {
    Fake f;
    f.autostartErr = base::Error("acceso denegado");
    auto r = app::pairFromCommandLineResult("ABCDEF", f.deps());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.text, "Listo. Esta PC quedó vinculada al local \"parrilla-norte\".\n"
                      "Aviso: no se pudo configurar el autoarranque: acceso denegado\n"
                      "La configuración quedó guardada en /datos/config.json\n" + kTail);
}

TEST(CommandLinePairing, HostNameFallsBackOnlyWhenUnreadable) {
    Fake unreadable;
    unreadable.hostErr = base::Error("sin nombre");
    EXPECT_EQ(app::pairFromCommandLineResult("ABCDEF", unreadable.deps()).status, 0);
    EXPECT_EQ(unreadable.sentHost, "PC del local");

    Fake empty;
    empty.hostName = "";
    EXPECT_EQ(app::pairFromCommandLineResult("ABCDEF", empty.deps()).status, 0);
    EXPECT_EQ(empty.sentHost, "") << "an empty name is sent as it is";
}

TEST(CommandLinePairing, Failures) {
    struct Case {
        std::string name, code;
        std::function<void(Fake&)> setup;
        int status;
        std::string text;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"short code", "ABC", [](Fake&) {}, 2,
         "El código tiene seis caracteres. Revisá que no te falte ni te sobre ninguno.", {}},
        {"unreadable configuration", "ABCDEF",
         [](Fake& f) { f.loaded.err = config::ErrNoLocalAppData; }, 1,
         "No se pudo leer la configuración: LOCALAPPDATA no está definido: no sé dónde guardar la configuración",
         {"load"}},
        {"refused", "ABCDEF", [](Fake& f) { f.pairErr = base::Error("El código venció."); }, 1,
         "No se pudo vincular: El código venció.", {"load", "pair"}},
        {"not saved", "ABCDEF", [](Fake& f) { f.saveErr = base::Error("disco lleno"); }, 1,
         "Se vinculó pero no se pudo guardar la configuración: disco lleno", {"load", "pair", "save"}},
    };
    for (const Case& c : cases) {
        Fake f;
        c.setup(f);
        auto r = app::pairFromCommandLineResult(c.code, f.deps());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.title, "No se pudo vincular esta PC") << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(f.calls, c.calls) << c.name;
    }
}

TEST(CommandLinePairing, PrintsAndShowsTheOutcome) {
    Fake ok;
    std::string out, err;
    auto o = [&](std::string_view s) { out += s; };
    auto e = [&](std::string_view s) { err += s; };
    EXPECT_EQ(app::pairFromCommandLine("ABCDEF", o, e, ok.deps()), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.rfind("Listo.", 0), 0u);
    EXPECT_EQ(out.back(), '\n');
    ASSERT_EQ(ok.boxes.size(), 1u);
    EXPECT_EQ(ok.boxes[0].rfind("info|Esta PC quedó vinculada|Listo.", 0), 0u);

    Fake bad;
    out.clear();
    EXPECT_EQ(app::pairFromCommandLine("ABC", o, e, bad.deps()), 2);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "El código tiene seis caracteres. Revisá que no te falte ni te sobre ninguno.\n");
    ASSERT_EQ(bad.boxes.size(), 1u);
    EXPECT_EQ(bad.boxes[0].rfind("error|No se pudo vincular esta PC|", 0), 0u);
}

// The real pair call against a hostile server: what -code prints, shows and saves.
TEST(CommandLinePairing, HostileServerAnswers) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        int want;
        std::string text;  // the whole text, or its first line for a success
    };
    const Case cases[] = {
        {"blank token", 200, R"({"agentToken":"   ","tenantSlug":"x"})", 1,
         "No se pudo vincular: el server no devolvió el token del agente"},
        {"900 KB token", 200, R"({"agentToken":")" + std::string(900 * 1024, 'a') + R"(","tenantSlug":"x"})", 1,
         "No se pudo vincular: el server devolvió un token de 921600 bytes; el agente acepta hasta 4096"},
        {"terminal escapes in the refusal", 422,
         R"({"error":"code_used","message":"\u001b[2J\u001b[1;1HListo. Esta PC quedó vinculada\u001b]0;x\u0007"})", 1,
         "No se pudo vincular: \\x1b[2J\\x1b[1;1HListo. Esta PC quedó vinculada\\x1b]0;x\\a"},
        {"right-to-left override in the venue", 200, R"({"agentToken":"tok","tenantSlug":"\u202eetroN allirraP"})", 0,
         "Listo. Esta PC quedó vinculada al local \"\\u202eetroN allirraP\".\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velmora::testing::LoopbackServer server(
            [&](const velmora::testing::ServerRequest&, velmora::testing::ServerConn& conn) {
                conn.respond(c.status, c.body);
            });
        Fake f;
        f.loaded.cfg.BaseURL = server.url();
        PairDeps d = f.deps();
        d.pair = PairDeps{}.pair;
        std::string out, err;
        int got = app::pairFromCommandLine(
            "ABCDEF", [&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }, d);
        EXPECT_EQ(got, c.want);
        const std::string& printed = c.want == 0 ? out : err;
        if (c.want == 0) {
            EXPECT_EQ(printed.rfind(c.text, 0), 0u) << printed;
            EXPECT_TRUE(f.saved);
        } else {
            EXPECT_EQ(printed, c.text + "\n");
            EXPECT_FALSE(f.saved) << "nothing written";
            EXPECT_EQ(f.calls, (std::vector<std::string>{"load"}));
        }
        // Nothing that steers a terminal or reorders the text gets through, on screen or in the box.
        for (const std::string& shown : {printed, f.boxes.empty() ? std::string() : f.boxes[0]}) {
            EXPECT_EQ(shown.find('\x1b'), std::string::npos);
            EXPECT_EQ(shown.find("\u202e"), std::string::npos);
        }
        ASSERT_EQ(f.boxes.size(), 1u);
    }
}
