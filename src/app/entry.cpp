/*
 * Handles the process entry: it builds the version line, shows messages in dialogs, prepares
 * logging in the agent folder and decides what a run does. runEntry parses the options and then
 * takes the first case that applies: help or a parse error, the version switch, a non-blank
 * pairing code, or logging followed by agent start-up, all through EntryEnv. setupLogging falls
 * back to a logger that writes to standard error only whenever the folder cannot be resolved,
 * created, checked or the log opened. Only an unsafe folder is carried back in refused, and that
 * stops the start.
 */
#include "app/entry.h"

#include "app/buildinfo.h"
#include "app/options.h"
#include "base/fs.h"
#include "base/text.h"
#include "config/config.h"
#include "tray/dialogs.h"

namespace velmora::app {

namespace {
// The rotation threshold, 2 * 1024 * 1024 = 2,097,152 bytes, shared by rotateLog and the sink
// opened in setupLogging.
constexpr uint64_t kRotateAt = 2 * 1024 * 1024;
constexpr const char* kProgram = "velmora-print-agent";
}  // namespace

std::string versionLine() {
    return std::string("Velmora Print Agent ") + kVersion + " (" + kPlatform + ")";
}

void announce(std::string_view title, std::string_view text, bool isError) {
    if (isError) {
        tray::ShowError(title, text);
    } else {
        tray::ShowInfo(title, text);
    }
}

// The result of base::rotateLog is discarded, so a failed move is not reported.
void rotateLog(const std::string& path) { (void)base::rotateLog(path, kRotateAt); }

Logging setupLogging() {
    // Builds the fallback: standard error only, a close that does nothing and no rotate, keeping
    // the resolved folder (or empty) for the later steps.
    auto stderrOnly = [](std::string dir) {
        return Logging{std::move(dir),
                       std::make_shared<base::Logger>(std::vector{base::stderrSink()}), [] {}, std::nullopt};
    };
    auto dir = config::Dir();
    if (!dir) return stderrOnly("");
    if (!base::mkdirAll(*dir, 0700)) return stderrOnly(*dir);
    // Before anything is opened or moved in it.
    if (auto safe = base::checkPrivateFolder(*dir); !safe) {
        Logging l = stderrOnly(*dir);
        // Only an unsafe-folder error sets refused; any other failure of the check still falls
        // back to standard error, and runEntry goes on to start the agent.
        if (base::is(safe.error(), base::ErrUnsafeFolder)) l.refused = safe.error();
        return l;
    }
    const std::string path = base::joinPath(*dir, "agent.log");
    auto file = base::FileSink::openAtStart(path, kRotateAt);
    if (!file) return stderrOnly(*dir);
    // The logger and both closures share this one sink, so close and rotate act on the file the
    // logger writes to.
    std::shared_ptr<base::FileSink> sink = *file;
    return Logging{*dir,
                   std::make_shared<base::Logger>(
                       std::vector<std::shared_ptr<base::LogSink>>{sink, base::stderrSink()}),
                   [sink] { sink->close(); }, std::nullopt, [sink](bool mayMove) { return sink->settle(mayMove); }};
}

int runEntry(const std::vector<std::string>& args, EntryEnv& env) {
    std::string code;
    bool version = false;
    std::string afterUpdate;
    OptionSet opts(kProgram);
    opts.text("code", &code,
              "Canjea este código de vinculación, guarda la configuración y sale, sin abrir la bandeja.");
    opts.sw("version", &version, "Muestra la versión del agente y sale.");
    opts.text("after-update", &afterUpdate, "Uso interno: la versión de la que viene esta actualización.");

    // Help prints the usage to standard error and exits 0; a parse error prints the message and
    // then the usage, and exits 2.
    OptionSet::Parsed parsed = opts.parse(args);
    if (parsed.outcome == OptionSet::Outcome::Help) {
        env.err(opts.usage());
        return 0;
    }
    if (parsed.outcome == OptionSet::Outcome::Error) {
        env.err(parsed.message + "\n" + opts.usage());
        return 2;
    }

    // The version switch is checked before -code, so when both are given only the version is
    // shown.
    if (version) {
        const std::string line = versionLine();
        env.out(line + "\n");
        env.announce("Velmora Print Agent", line, false);
        return 0;
    }

    // A code made only of spaces counts as absent, and the run goes on to start the agent.
    if (!base::trimSpace(code).empty()) return env.pairFromCommandLine(code);

    Logging logging = env.setupLogging();
    // The refusal goes to the stderr-only logger and to an error dialog, and the process exits
    // with status 1.
    if (logging.refused) {
        const std::string text = "El agente no arranca: " + logging.refused->message();
        logging.logger->print(text);
        env.announce("Velmora Print Agent", text, true);
        return 1;
    }
    logging.logger->printf("agente de impresión de Velmora, versión %s, %s", kVersion, kPlatform);
    // afterUpdate is passed on as typed; it is empty when -after-update was not given.
    return env.startAgent(StartArgs{logging.dir, logging.logger, logging.close, afterUpdate, logging.rotate});
}

}  // namespace velmora::app
