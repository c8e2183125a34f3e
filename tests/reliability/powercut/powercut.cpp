// The power-cut rig's driver, linked to the real journal, configuration,
// update and log code.
//
//   powercut run SCENARIO ROOT
//       runs the scenario in ROOT (under the recorder); "note" lines mark in
//       the trace where each call returned
//   powercut check SCENARIO TRACE ROOT WORK [--budget N] [--seed S] [--every N]
//       builds every crash state of the trace (see crashfs.h), lays each out
//       in WORK, runs the real code on it and holds the scenario's rules;
//       --budget: combinations per cut before sampling (seeded by --seed);
//       --every N: a cut after only every Nth file flush
//   powercut window DIR N
//       times N swaps and rollbacks in DIR (the time the usual path is empty)
//
// Scenarios: journal, pairing, update, log.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "autostart/autostart.h"
#include "base/fs.h"
#include "base/log.h"
#include "config/config.h"
#include "crashfs.h"
#include "journal/journal.h"
#include "update/update.h"

namespace {

using powercut::Generator;
using powercut::Op;
using powercut::State;

void note(const std::string& text) {
    static int fd = -2;
    if (fd == -2) {
        const char* p = std::getenv("POWERCUT_TRACE");
        fd = p ? ::open(p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600) : -1;
    }
    if (fd < 0) return;
    const std::string line = "note " + text + "\n";
    if (::write(fd, line.data(), line.size()) < 0) std::perror("note");
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "powercut: %s\n", what.c_str());
    std::exit(2);
}

template <class R>
void must(const R& r, const std::string& what) {
    if (!r) die(what + ": " + r.error().message());
}

// ---- journal: a burst of jobs, each begun, handed and acknowledged ----

constexpr int kJobs = 200;

std::string jobId(int i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "job-%04d", i);
    return buf;
}

void runJournal(const std::string& root) {
    auto j = velmora::journal::Open(root + "/agent/jobs.journal");
    must(j, "abrir el diario");
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000000));
    // Three jobs in flight at a time, acknowledged two behind.
    for (int i = 0; i < kJobs + 2; ++i) {
        if (i < kJobs) {
            must((*j)->Begin(jobId(i), "Cocina", at), "begin");
            note("begin " + jobId(i));
            must((*j)->MarkHandedToSpooler(jobId(i)), "handed");
            note("handed " + jobId(i));
        }
        if (i >= 2) {
            must((*j)->Drop(jobId(i - 2)), "drop");
            note("drop " + jobId(i - 2));
        }
    }
    must((*j)->Close(), "cerrar");
}

// ---- pairing: a first pairing, a second one over it, an unpair ----
//
// What a pairing leaves on the disk: the token's key (made by the first save,
// outside the agent folder), config.json and the autostart entry; an unpair
// removes config.json and the entry. All of it under the root, key included.

velmora::config::Config pairing(int n) {
    return {"https://panel.example", "token-" + std::to_string(n) + "-abcdefghijklmnopqrstuvwxyz", "local-" + std::to_string(n)};
}

constexpr const char* kAgentExe = "/opt/velmora/velmora-print-agent";
constexpr const char* kEntry = "xdg/autostart/velmora-print-agent.desktop";

void pairingPlaces(const std::string& root) {
    must(velmora::base::setEnv("LOCALAPPDATA", root + "/local"), "LOCALAPPDATA");
    must(velmora::base::setEnv("XDG_CONFIG_HOME", root + "/xdg"), "XDG_CONFIG_HOME");
}

velmora::base::Result<std::string> agentExe() { return std::string(kAgentExe); }

void runPairing(const std::string& root) {
    pairingPlaces(root);
    must(velmora::base::mkdirAll(root + "/local", 0700), "local");
    must(velmora::base::mkdirAll(root + "/xdg", 0700), "xdg");
    ::sync();
    note("ready");
    for (int n = 1; n <= 2; ++n) {
        const std::string k = std::to_string(n);
        note("pair" + k + "-start");
        must(velmora::config::Save(pairing(n)), "guardar " + k);
        note("save" + k + "-done");
        must(velmora::autostart::Enable(agentExe), "autoarranque " + k);
        note("pair" + k + "-done");
    }
    note("unpair-start");
    must(velmora::config::Clear(), "borrar");
    note("clear-done");
    must(velmora::autostart::Disable(), "sacar el autoarranque");
    note("unpair-done");
}

// ---- update: 1 -> 2 confirmed, 2 -> 3 not confirmed and rolled back ----

std::string program(int version) {
    // Several sectors, each line saying which version it belongs to, so that
    // a part of one is told from the whole.
    std::string s = "#!velmora " + std::to_string(version) + "\n";
    while (s.size() < 3000) s += "velmora version " + std::to_string(version) + " .......................\n";
    s.resize(3000);
    return s;
}

void runUpdate(const std::string& root) {
    namespace u = velmora::update;
    const std::string bin = root + "/bin", data = root + "/data";
    must(velmora::base::mkdirAll(bin, 0700), "bin");
    must(velmora::base::mkdirAll(data, 0700), "data");
    const u::Paths p = u::PathsFor(bin + "/agent.exe");
    must(velmora::base::writeFile(p.exe, program(1), 0700), "programa 1");
    ::sync();
    note("installed");
    // The download writes the way Download does: create, write, flush, close.
    must(velmora::base::writeFile(p.newExe, program(2), 0700), "bajar 2");
    u::ClearMarker(data);
    note("swap-a-start");
    must(u::Swap(p.exe, p.newExe, p.oldExe), "swap a");
    note("swap-a-done");
    must(u::WriteMarker(data, "2"), "marca 2");  // the new process, first good poll
    note("confirmed-a");
    must(velmora::base::writeFile(p.newExe, program(3), 0700), "bajar 3");
    note("clear-b-start");
    u::ClearMarker(data);
    note("swap-b-start");
    must(u::Swap(p.exe, p.newExe, p.oldExe), "swap b");
    note("swap-b-done");
    note("rollback-b-start");
    must(u::Rollback(p.exe, p.newExe, p.oldExe), "rollback b");
    note("rollback-b-done");
    must(u::MarkBad(data, "3"), "marcar 3");
    note("markbad-b-done");
}

// ---- log: two starts, the second one rotating ----

constexpr uint64_t kLogRotateAt = 2048;  // below what the first start writes: the second one moves it

std::string logLine(int n) {
    return "linea " + std::to_string(n) + " del registro, con algo de texto para que ocupe lo suyo";
}

void runLog(const std::string& root) {
    must(velmora::base::mkdirAll(root + "/logs", 0700), "logs");
    const std::string path = root + "/logs/agent.log";
    int n = 0;
    for (int start = 0; start < 2; ++start) {
        note("start " + std::to_string(start));
        // As a start of the agent does: the log as found decides, and the copy
        // that holds the lock moves it aside before its lines go in.
        auto sink = velmora::base::FileSink::openAtStart(path, kLogRotateAt);
        must(sink, "abrir el registro");
        (*sink)->settle(true);
        velmora::base::Logger logger({*sink}, [] { return std::tm{}; });
        for (int i = 0; i < 40; ++i, ++n) {
            logger.print(logLine(n));
            note("logged " + std::to_string(n));
        }
        (*sink)->close();
    }
}

// How long the usual path holds no program during a swap and a rollback: the
// time between the two renames of each, on a real disk under ROOT.
void measureWindow(const std::string& root, int rounds) {
    namespace u = velmora::update;
    must(velmora::base::mkdirAll(root, 0700), "carpeta");
    const u::Paths p = u::PathsFor(root + "/agent.exe");
    must(velmora::base::writeFile(p.exe, program(1), 0700), "programa");
    std::vector<double> swaps, rollbacks;
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < rounds; ++i) {
        must(velmora::base::writeFile(p.newExe, program(2), 0700), "bajar");
        auto t0 = clock::now();
        must(u::Swap(p.exe, p.newExe, p.oldExe), "swap");
        swaps.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
        t0 = clock::now();
        must(u::Rollback(p.exe, p.newExe, p.oldExe), "rollback");
        rollbacks.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
    }
    for (auto* v : {&swaps, &rollbacks}) {
        std::sort(v->begin(), v->end());
        std::printf("%s: mediana %.2f ms, p95 %.2f ms, máximo %.2f ms (%d veces)\n", v == &swaps ? "Swap" : "Rollback",
                    (*v)[v->size() / 2], (*v)[v->size() * 95 / 100], v->back(), rounds);
    }
}

// ---- checks ----

struct Facts {
    std::vector<std::string> notes;  // every note before the cut, in order
    bool has(const std::string& n) const {
        for (const auto& x : notes) {
            if (x == n) return true;
        }
        return false;
    }
};

// What went wrong with a state, empty when nothing; window: a state the fixed
// update order cannot avoid, counted apart.
struct Verdict {
    std::string violation;
    std::string window;
};

std::set<std::string> idsWith(const Facts& f, const std::string& verb) {
    std::set<std::string> out;
    for (const auto& n : f.notes) {
        if (n.rfind(verb + " ", 0) == 0) out.insert(n.substr(verb.size() + 1));
    }
    return out;
}

Verdict checkJournal(const std::string& work, const Facts& f) {
    const std::string path = work + "/agent/jobs.journal";
    const auto begun = idsWith(f, "begin"), handed = idsWith(f, "handed"), dropped = idsWith(f, "drop");
    auto replayed = [&](std::map<std::string, bool>& out) -> std::string {
        auto j = velmora::journal::Open(path);
        if (!j) return "el diario no abre: " + (j.error().message());
        auto entries = (*j)->Unreported();
        for (const auto& e : *entries) {
            if (out.contains(e.JobID)) return e.JobID + " aparece dos veces";
            out[e.JobID] = e.HandedToSpooler;
        }
        (void)(*j)->Close();
        return {};
    };
    std::map<std::string, bool> got;
    if (auto err = replayed(got); !err.empty()) return {err, {}};
    // The drop under way at the cut may have landed: the acknowledged job is gone.
    const std::string last = f.notes.empty() ? std::string() : f.notes.back();
    const bool dropNext = last.rfind("handed ", 0) == 0 || (last.rfind("drop ", 0) == 0 && begun.size() == static_cast<size_t>(kJobs));
    const std::string mayBeGone = dropNext ? jobId(static_cast<int>(dropped.size())) : std::string();
    for (const auto& id : begun) {
        if (dropped.contains(id)) continue;
        auto it = got.find(id);
        if (it == got.end() && id == mayBeGone) continue;
        if (it == got.end()) return {id + " se empezó y no está en el diario", {}};
        if (handed.contains(id) && !it->second) return {id + " se entregó a la cola y vuelve como no entregado", {}};
    }
    for (const auto& [id, h] : got) {
        if (dropped.contains(id) && h != handed.contains(id)) return {id + " vuelve con otro resultado", {}};
        // Only the call under way at the cut may add what no note says yet.
        if (!begun.contains(id) && id != jobId(static_cast<int>(begun.size()))) {
            return {id + " aparece sin haberse empezado", {}};
        }
        if (h && !handed.contains(id) && id != jobId(static_cast<int>(begun.size()) - 1)) {
            return {id + " aparece entregado sin haberlo sido", {}};
        }
    }
    // A line appended after the cut must count at the next start: a torn
    // last line may not swallow it.
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        const auto size = static_cast<std::streamoff>(in.tellg());
        char last = '\n';
        if (size > 0) {
            in.seekg(size - 1);
            in.get(last);
        }
        if (last == '\n') return {};
    }
    {
        auto j = velmora::journal::Open(path);
        if (!j) return {"el diario no abre por segunda vez: " + j.error().message(), {}};
        if (auto r = (*j)->Begin("probe"); !r) return {"el diario no acepta una línea nueva: " + r.error().message(), {}};
        (void)(*j)->Close();
    }
    std::map<std::string, bool> again;
    if (auto err = replayed(again); !err.empty()) return {err, {}};
    if (!again.contains("probe")) return {"la línea escrita después del corte se pierde", {}};
    again.erase("probe");
    if (again != got) return {"el diario cambia al agregarle una línea", {}};
    return {};
}

// The autostart entry as Enable writes it, made once in a folder of its own.
const std::string& wholeEntry(const std::string& scratch) {
    static const std::string entry = [&] {
        must(velmora::base::setEnv("XDG_CONFIG_HOME", scratch), "XDG_CONFIG_HOME");
        must(velmora::autostart::Enable(agentExe), "autoarranque de referencia");
        auto bytes = velmora::base::readFile(scratch + "/autostart/velmora-print-agent.desktop");
        must(bytes, "leer el autoarranque de referencia");
        return *bytes;
    }();
    return entry;
}

std::string either(const std::set<std::string>& allowed) {
    std::string out;
    for (const auto& a : allowed) out += (out.empty() ? "" : " o ") + a;
    return out;
}

// What may be found, by the first of the notes (latest step first) written
// before the cut; otherwise what may be found before any of them.
std::set<std::string> byLatestNote(const Facts& f,
                                   const std::vector<std::pair<std::string, std::set<std::string>>>& steps,
                                   std::set<std::string> before) {
    for (const auto& [note, allowed] : steps) {
        if (f.has(note)) return allowed;
    }
    return before;
}

Verdict checkPairing(const std::string& work, const State& s, const Facts& f) {
    if (!f.has("ready")) return {};  // the set-up, made durable by a sync before it counts
    const std::string& entry = wholeEntry(work + ".entry");
    pairingPlaces(work);
    auto loaded = velmora::config::Load();
    std::string got;
    if (loaded.err) {
        got = "ilegible";
    } else if (!loaded.cfg.Paired()) {
        got = "ninguna";
    } else if (loaded.cfg.AgentToken == pairing(1).AgentToken) {
        got = "1";
    } else if (loaded.cfg.AgentToken == pairing(2).AgentToken) {
        got = "2";
    } else {
        got = "otra";
    }
    const std::set<std::string> allowed = byLatestNote(f,
                                                       {{"clear-done", {"ninguna"}},
                                                        {"unpair-start", {"2", "ninguna"}},
                                                        {"save2-done", {"2"}},
                                                        {"pair2-start", {"1", "2"}},
                                                        {"save1-done", {"1"}}},
                                                       {"ninguna", "1"});
    if (!allowed.contains(got)) {
        return {"config.json: " + got + (loaded.err ? " (" + loaded.err->message() + ")" : "") + ", se esperaba " +
                    either(allowed),
                {}};
    }

    // Paired means started at the next logon, and unpaired stays unpaired.
    const auto it = s.files.find(kEntry);
    const std::string start = it == s.files.end() ? "ninguno" : it->second == entry ? "entero" : "roto";
    const std::set<std::string> starts = byLatestNote(
        f, {{"unpair-done", {"ninguno"}}, {"unpair-start", {"entero", "ninguno"}}, {"pair1-done", {"entero"}}},
        {"ninguno", "entero"});
    if (!starts.contains(start)) return {"autoarranque: " + start + ", se esperaba " + either(starts), {}};
    return {};
}

Verdict checkUpdate(const std::string& work, const State& s, const Facts& f) {
    namespace u = velmora::update;
    if (!f.has("installed")) return {};  // the set-up, made durable by a sync before it counts
    const std::string data = work + "/data";
    auto versionOf = [&](const std::string& rel) -> std::string {
        auto it = s.files.find(rel);
        if (it == s.files.end()) return "ninguna";
        for (int v = 1; v <= 3; ++v) {
            if (it->second == program(v)) return std::to_string(v);
        }
        return "rota";
    };
    const std::string at = versionOf("bin/agent.exe");
    const bool inSwap = (f.has("swap-a-start") && !f.has("swap-a-done")) || (f.has("swap-b-start") && !f.has("swap-b-done"));
    const bool inRollback = f.has("rollback-b-start") && !f.has("rollback-b-done");

    std::set<std::string> allowed;
    std::string unconfirmed;
    if (f.has("rollback-b-done")) {
        allowed = {"2"};
    } else if (f.has("rollback-b-start")) {
        allowed = {"2", "3"};
    } else if (f.has("swap-b-done")) {
        allowed = {"3"};
        unconfirmed = "3";
    } else if (f.has("swap-b-start")) {
        allowed = {"2", "3"};
    } else if (f.has("confirmed-a")) {
        allowed = {"2"};
    } else if (f.has("swap-a-done")) {
        allowed = {"2"};
        unconfirmed = "2";
    } else if (f.has("swap-a-start")) {
        allowed = {"1", "2"};
    } else {
        allowed = {"1"};
    }
    if (at == "ninguna" && (inSwap || inRollback)) {
        // Between the two renames of the fixed order: both programs under their side names.
        const std::string o = versionOf("bin/agent.old.exe"), n = versionOf("bin/agent.new.exe");
        if (o != "ninguna" && o != "rota" && n != "ninguna" && n != "rota") {
            return {{}, inSwap ? "sin programa entre los dos renombres del cambio"
                               : "sin programa entre los dos renombres de la vuelta atrás"};
        }
    }
    if (!allowed.contains(at)) return {"agent.exe: " + at + " (se esperaba " + *allowed.begin() + ")", {}};

    // A confirmed version stays confirmed; a failed one stays recorded.
    if (f.has("confirmed-a") && !f.has("clear-b-start") && u::MarkerVersion(data) != "2") {
        return {"la confirmación de 2 se perdió (update-ok: \"" + u::MarkerVersion(data) + "\")", {}};
    }
    if (f.has("markbad-b-done") && !u::IsBad(data, "3")) return {"3 falló y update-bad.txt no lo dice", {}};
    if (u::IsBad(data, "2")) return {"2 confirmó y quedó marcada como fallida", {}};
    if (!unconfirmed.empty() && at == unconfirmed) return {{}, "versión nueva sin confirmar en su lugar"};
    return {};
}

Verdict checkLog(const State& s, const Facts& f) {
    std::vector<int> logged;
    for (const auto& n : f.notes) {
        if (n.rfind("logged ", 0) == 0) logged.push_back(std::stoi(n.substr(7)));
    }
    // Whole lines of both generations in order; only a file's last line may be cut.
    std::vector<int> seen;
    for (const char* name : {"logs/agent.log.1", "logs/agent.log"}) {
        auto it = s.files.find(name);
        if (it == s.files.end()) continue;
        std::string_view rest = it->second;
        while (!rest.empty()) {
            const size_t nl = rest.find('\n');
            if (nl == std::string_view::npos) break;  // the torn tail
            std::string_view line = rest.substr(0, nl);
            rest.remove_prefix(nl + 1);
            const size_t at = line.find("linea ");
            int n = -1;
            if (at != std::string_view::npos) n = std::atoi(std::string(line.substr(at + 6)).c_str());
            if (n < 0 || line.substr(at) != logLine(n)) {
                return {std::string(name) + " tiene una línea dañada antes de su final", {}};
            }
            seen.push_back(n);
        }
    }
    for (size_t i = 1; i < seen.size(); ++i) {
        if (seen[i] <= seen[i - 1]) return {"las líneas del registro quedan fuera de orden", {}};
    }
    std::set<int> have(seen.begin(), seen.end());
    for (int n : logged) {
        if (!have.contains(n)) return {"se perdió la línea " + std::to_string(n) + " del registro", {}};
    }
    return {};
}

std::string describe(const State& s) {
    std::string out;
    for (const auto& d : s.dirs) out += "  " + d + "/\n";
    for (const auto& [path, bytes] : s.files) {
        out += "  " + path + " (" + std::to_string(bytes.size()) + " bytes)";
        if (bytes.size() <= 48 && bytes.find('\0') == std::string::npos) {
            std::string shown = bytes;
            for (char& c : shown) {
                if (c == '\n') c = '|';
            }
            out += ": " + shown;
        }
        out += "\n";
    }
    return out;
}

std::string describeOp(const Op& op) {
    static const char* names[] = {"mkdir", "create", "trunc", "write", "fsync", "fsyncdir", "rename", "unlink", "sync", "note", "link"};
    std::string out = names[op.kind];
    if (!op.path.empty()) out += " " + op.path;
    if (!op.path2.empty()) out += " -> " + op.path2;
    if (op.kind == Op::Write) out += " " + std::to_string(op.bytes.size()) + " bytes at " + std::to_string(op.off);
    return out;
}

int check(const std::string& scenario, const std::string& tracePath, const std::string& root, const std::string& work,
          size_t budget, uint64_t seed, size_t every) {
    std::ifstream in(tracePath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    Generator gen(powercut::parseTrace(text.str(), root));
    const auto& ops = gen.ops();
    std::mt19937_64 rng(seed);

    uint64_t combinations = 0, states = 0, points = 0;
    std::map<std::string, std::pair<uint64_t, std::string>> violations, windows;
    Facts facts;
    const auto started = std::chrono::steady_clock::now();
    size_t sinceLast = 0;
    for (size_t k = 0; k <= ops.size(); ++k) {
        if (k > 0 && ops[k - 1].kind == Op::Note) facts.notes.push_back(ops[k - 1].path);
        // A cut right after a note is the same as the one before it.
        if (k > 0 && ops[k - 1].kind == Op::Note) continue;
        if (k > 0 && ops[k - 1].kind == Op::Fsync && ++sinceLast < every) continue;
        sinceLast = 0;
        ++points;
        for (const State& s : gen.statesAfter(k, budget, rng, combinations)) {
            ++states;
            powercut::materialize(s, work);
            Verdict v;
            if (scenario == "journal") {
                v = checkJournal(work, facts);
            } else if (scenario == "pairing") {
                v = checkPairing(work, s, facts);
            } else if (scenario == "update") {
                v = checkUpdate(work, s, facts);
            } else {
                v = checkLog(s, facts);
            }
            auto record = [&](auto& table, const std::string& what) {
                // One line per kind of fault, whichever job showed it.
                static const std::regex job("job-[0-9]{4}");
                auto& [count, example] = table[std::regex_replace(what, job, "job-NNNN")];
                if (count++ == 0) {
                    example = what + "; tras " + std::to_string(k) + " operaciones (la última: " +
                              (k > 0 ? describeOp(ops[k - 1]) : std::string("ninguna")) + "; última nota: " +
                              (facts.notes.empty() ? std::string("ninguna") : facts.notes.back()) + "), el disco:\n" +
                              describe(s);
                }
            };
            if (!v.violation.empty()) record(violations, v.violation);
            if (!v.window.empty()) record(windows, v.window);
        }
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    uint64_t bad = 0;
    for (const auto& [what, ce] : violations) bad += ce.first;
    std::printf("%s: %zu operaciones, %llu puntos de corte, %llu combinaciones, %llu estados distintos revisados, "
                "%llu violaciones, %.1f s\n",
                scenario.c_str(), ops.size(), static_cast<unsigned long long>(points),
                static_cast<unsigned long long>(combinations), static_cast<unsigned long long>(states),
                static_cast<unsigned long long>(bad), secs);
    for (const auto& [what, ce] : violations) {
        std::printf("  VIOLACIÓN x%llu: %s\n    primer estado %s", static_cast<unsigned long long>(ce.first),
                    what.c_str(), ce.second.c_str());
    }
    for (const auto& [what, ce] : windows) {
        std::printf("  ventana x%llu: %s\n    primer estado %s", static_cast<unsigned long long>(ce.first), what.c_str(),
                    ce.second.c_str());
    }
    std::fflush(stdout);
    return bad == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "run") {
        const std::map<std::string, std::function<void(const std::string&)>> scenarios{
            {"journal", runJournal}, {"pairing", runPairing}, {"update", runUpdate}, {"log", runLog}};
        auto it = scenarios.find(args[1]);
        if (it == scenarios.end()) die("escenario desconocido: " + args[1]);
        it->second(args[2]);
        // Something after the last call, so that a cut falls after it too.
        must(velmora::base::writeFile(args[2] + "/despues", "x", 0600), "despues");
        return 0;
    }
    if (args.size() == 3 && args[0] == "window") {
        measureWindow(args[1], std::stoi(args[2]));
        return 0;
    }
    if (args.size() >= 5 && args[0] == "check") {
        size_t budget = 64, every = 1;
        uint64_t seed = 1;
        for (size_t i = 5; i + 1 < args.size(); i += 2) {
            if (args[i] == "--budget") budget = std::stoul(args[i + 1]);
            else if (args[i] == "--seed") seed = std::stoull(args[i + 1]);
            else if (args[i] == "--every") every = std::stoul(args[i + 1]);
            else die("opción desconocida: " + args[i]);
        }
        return check(args[1], args[2], args[3], args[4], budget, seed, every);
    }
    std::fprintf(stderr, "uso: powercut run ESCENARIO RAIZ | powercut check ESCENARIO TRAZA RAIZ TRABAJO [--budget N] [--seed S] [--every N]\n");
    return 2;
}
