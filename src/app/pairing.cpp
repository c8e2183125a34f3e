/*
 * Redeems a typed pairing code through replaceable dependencies. pairFromCommandLineResult runs
 * one fixed order: normalize and validate the code, load the configuration, call the server under
 * a 30-second deadline, save, enable autostart and compose the message. Any failure before the
 * autostart step returns at once with its status and title. pairFromCommandLine prints the outcome
 * and then shows it in a dialog.
 */
#include "app/pairing.h"

#include <chrono>

#include "app/buildinfo.h"
#include "app/entry.h"
#include "autostart/autostart.h"
#include "base/format.h"
#include "base/host.h"
#include "base/text.h"
#include "tray/pairing.h"

namespace velmora::app {

using base::textf;

namespace {
constexpr const char* kFailTitle = "No se pudo vincular esta PC";
constexpr const char* kOkTitle = "Esta PC quedó vinculada";
constexpr auto kPairDeadline = std::chrono::seconds(30);

// An error as the terminal gets it: the server's texts travel in these, and
// none of their characters may steer the screen.
std::string shown(const base::Error& e) { return base::escapeControls(e.message()); }
}  // namespace

// The default pair call builds a fresh client for the loaded base URL, with an empty second
// argument, on every call.
PairDeps::PairDeps()
    : hostName(base::hostName),
      pair([](std::stop_token stop, base::SteadyClock::time_point deadline, const std::string& baseURL,
              std::string_view code, std::string_view host, std::string_view os, std::string_view version) {
          return api::New(baseURL, "").Pair(std::move(stop), deadline, code, host, os, version);
      }),
      enableAutostart([] { return autostart::Enable(); }),
      announce(app::announce) {}

PairOutcome pairFromCommandLineResult(std::string_view typed, const PairDeps& deps) {
    // The code is normalized before validation; an invalid code exits 2, the same status as a
    // command-line error.
    const std::string code = tray::NormalizePairingCode(typed);
    if (auto valid = tray::ValidatePairingCode(code); !valid) {
        return {2, kFailTitle, valid.error().message()};
    }

    config::Loaded loaded = deps.load();
    // A configuration that cannot be loaded fails with status 1 before any network call is made.
    if (loaded.err) return {1, kFailTitle, "No se pudo leer la configuración: " + shown(*loaded.err)};

    // When the host name cannot be read, this fixed label is sent instead.
    std::string host = "PC del local";
    if (auto h = deps.hostName()) host = *h;

    // The stop token is empty, so only the deadline, now plus 30 seconds, can cut the call short.
    auto resp = deps.pair({}, base::SteadyClock::now() + kPairDeadline, loaded.cfg.BaseURL, code, host, kPlatform,
                          kVersion);
    if (!resp) return {1, kFailTitle, "No se pudo vincular: " + shown(resp.error())};

    // The new configuration keeps the loaded base URL and takes the token and tenant slug from the
    // server's answer.
    config::Config cfg{loaded.cfg.BaseURL, resp->AgentToken, resp->TenantSlug};
    // Failing here leaves the server's pairing done but unsaved, and the run still returns status
    // 1.
    if (auto saved = deps.save(cfg); !saved) {
        return {1, kFailTitle, "Se vinculó pero no se pudo guardar la configuración: " + shown(saved.error())};
    }

    std::string text = textf("Listo. Esta PC quedó vinculada al local %q.\n", resp->TenantSlug);
    // An autostart failure only adds a warning line, and the status stays 0.
    if (auto en = deps.enableAutostart(); !en) {
        text += textf("Aviso: no se pudo configurar el autoarranque: %s\n", shown(en.error()));
    }
    // When the path cannot be resolved, the line is left out.
    if (auto p = deps.configPath()) text += textf("La configuración quedó guardada en %s\n", *p);
    text += "\n";
    text += "Falta un paso: abrí el agente normalmente, con doble clic y sin -code, para que\n";
    text += "empiece a imprimir. Si ya estaba abierto, cerralo primero desde el ícono de la\n";
    text += "bandeja con Salir y volvé a abrirlo: la vinculación se lee al arrancar.";
    return {0, kOkTitle, text};
}

int pairFromCommandLine(std::string_view typed, const std::function<void(std::string_view)>& out,
                        const std::function<void(std::string_view)>& err, const PairDeps& deps) {
    PairOutcome r = pairFromCommandLineResult(typed, deps);
    (r.status != 0 ? err : out)(r.text + "\n");
    // The dialog opens after the text is printed, as an error box when the status is not zero.
    deps.announce(r.title, r.text, r.status != 0);
    return r.status;
}

}  // namespace velmora::app
