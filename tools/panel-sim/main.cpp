// panel-sim: the local stand-in for the panel's server, and its command-line
// client. See README.md beside this file.
#include <httplib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim.h"

namespace {

using velmora::panelsim::Options;
using velmora::panelsim::PanelSim;

// Printed on stderr for every usage error, always paired with exit code 2 in main and serve.
const char* kUsage =
    "uso:\n"
    "  panel-sim serve  [--port N] [--dir CARPETA] [--record ARCHIVO] [--tenant SLUG] [--code CODIGO]\n"
    "                   [--keep ARCHIVO] [--superseded end|hold] [--redeliver SEGUNDOS]\n"
    "  panel-sim job    [--port N] --queue COLA (--file ARCHIVO | --bytes TEXTO) [--kind TIPO] [--id ID]\n"
    "  panel-sim code   [--port N]\n"
    "  panel-sim revoke [--port N] (--agent ID | --token TOKEN)\n"
    "  panel-sim state  [--port N]\n"
    "--port 0 en serve elige un puerto libre; --file - lee la entrada estándar;\n"
    "--bytes acepta \\n \\r \\t \\\\ y \\xHH.\n";

// "--name value" and "--name=value" after the command word.
std::optional<std::map<std::string, std::string>> parseFlags(int argc, char** argv) {
    std::map<std::string, std::string> out;
    // Flags start at argv[2] because argv[1] is the command word. A repeated flag keeps its last
    // value, "--name=" gives an empty value, and a bare word or a final "--name" with no value
    // rejects the whole line so main prints usage.
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (!a.starts_with("--")) return std::nullopt;
        a = a.substr(2);
        if (auto eq = a.find('='); eq != std::string::npos) {
            out[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (i + 1 < argc) {
            out[a] = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// Decodes only the escapes listed in kUsage; any other backslash sequence, a lone trailing
// backslash or a "\x" without two hex digits yields nothing. For example "ab\x41\n" becomes "abA"
// followed by a newline.
std::optional<std::string> unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out.push_back(s[i]);
            continue;
        }
        if (++i >= s.size()) return std::nullopt;
        switch (s[i]) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case '\\': out.push_back('\\'); break;
        case 'x': {
            // i points at the 'x', so the digits must sit at i+1 and i+2; a string ending in "\x4"
            // fails here.
            if (i + 2 >= s.size()) return std::nullopt;
            std::string hex = s.substr(i + 1, 2);
            if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
                !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
                return std::nullopt;
            }
            out.push_back(static_cast<char>(std::stoi(hex, nullptr, 16)));
            i += 2;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

// Maps flags onto Options, starts the simulator, prints where it listens and which pairing code to
// use, then blocks until SIGINT or SIGTERM and stops it. Returns 2 on a bad flag, 1 when start
// fails, 0 after a signal.
int serve(const std::map<std::string, std::string>& flags) {
    Options opts;
    for (const auto& [k, v] : flags) {
        if (k == "port") {
            // atoi gives 0 for a non-number, which start treats like --port 0 and so picks a free
            // port.
            opts.port = std::atoi(v.c_str());
        } else if (k == "dir") {
            opts.downloads = v;
        } else if (k == "record") {
            opts.record = v;
        } else if (k == "tenant") {
            opts.tenant = v;
        } else if (k == "code") {
            opts.firstCode = v;
        } else if (k == "keep") {
            opts.keep = v;
        } else if (k == "superseded" && (v == "end" || v == "hold")) {
            opts.holdSuperseded = v == "hold";
        } else if (k == "redeliver" && !v.empty() && std::atof(v.c_str()) > 0) {
            // Seconds may be fractional: "1.5" becomes 1500 ms.
            opts.redeliverAfter = std::chrono::milliseconds(static_cast<int64_t>(std::atof(v.c_str()) * 1000));
        } else {
            std::fprintf(stderr, "opción desconocida --%s\n%s", k.c_str(), kUsage);
            return 2;
        }
    }
    // Signals are taken by a waiting thread, not by a handler.
    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGINT);
    sigaddset(&sigs, SIGTERM);
    // Blocked before PanelSim starts its threads, which inherit this mask, so none of them takes
    // SIGINT or SIGTERM and both stay pending for the sigwait below.
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    PanelSim sim(opts);
    std::string why;
    if (!sim.start(&why)) {
        std::fprintf(stderr, "panel-sim: %s\n", why.c_str());
        return 1;
    }
    // These lines go to stdout and are flushed before waiting, so a script reading through a pipe
    // sees the address and code at once.
    std::printf("panel-sim escuchando en %s\n", sim.url().c_str());
    std::printf("código de vinculación: %s\n", sim.firstCode().c_str());
    std::printf("registro: %s\n", opts.record.c_str());
    if (opts.holdSuperseded) std::printf("los polls reemplazados siguen abiertos hasta su espera\n");
    if (opts.redeliverAfter.count() > 0) {
        std::printf("reentrega: un trabajo sin resultado vuelve a la cola tras %.0f s y dos polls que no lo nombran\n",
                    opts.redeliverAfter.count() / 1000.0);
    }
    std::fflush(stdout);
    int sig = 0;
    sigwait(&sigs, &sig);
    sim.stop();
    return 0;
}

int request(const std::map<std::string, std::string>& flags, const char* method, const std::string& path,
            const std::string& body) {
    int port = 8787;
    if (auto it = flags.find("port"); it != flags.end()) port = std::atoi(it->second.c_str());
    httplib::Client cli("127.0.0.1", port);
    // Ten seconds before giving up on the reply.
    cli.set_read_timeout(10, 0);
    auto res = std::string(method) == "GET" ? cli.Get(path.c_str())
                                            : cli.Post(path.c_str(), body, "application/octet-stream");
    if (!res) {
        std::fprintf(stderr, "panel-sim: no se pudo contactar a 127.0.0.1:%d (%s)\n", port,
                     httplib::to_string(res.error()).c_str());
        return 1;
    }
    std::printf("%s\n", res->body.c_str());
    return res->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    std::string cmd = argv[1];
    // Flags are parsed before the command is looked at, so a malformed flag gives usage for every
    // command; a well-formed flag a command does not read is ignored outside serve.
    auto flags = parseFlags(argc, argv);
    if (!flags) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // An absent flag reads as an empty string, the same as one given empty.
    auto get = [&](const char* k) {
        auto it = flags->find(k);
        return it == flags->end() ? std::string() : it->second;
    };
    if (cmd == "serve") return serve(*flags);
    if (cmd == "code") return request(*flags, "POST", "/admin/codes", "");
    if (cmd == "state") return request(*flags, "GET", "/admin/state", "");
    if (cmd == "revoke") {
        if (get("agent").empty() && get("token").empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // Both parameters are always sent, percent-encoded; an absent one goes as empty and the
        // server matches on whichever is non-empty.
        return request(*flags, "POST",
                       "/admin/revoke?agent=" + httplib::detail::encode_query_param(get("agent")) +
                           "&token=" + httplib::detail::encode_query_param(get("token")),
                       "");
    }
    if (cmd == "job") {
        std::string bytes;
        // --file wins when both --file and --bytes are given, and the payload is read before the
        // queue is checked.
        if (flags->contains("file")) {
            std::string file = get("file");
            if (file == "-") {
                bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
            } else {
                std::ifstream in(file, std::ios::binary);
                if (!in) {
                    std::fprintf(stderr, "panel-sim: no se pudo leer %s\n", file.c_str());
                    return 1;
                }
                bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        } else if (flags->contains("bytes")) {
            auto b = unescape(get("bytes"));
            if (!b) {
                std::fprintf(stderr, "panel-sim: --bytes con un escape inválido\n");
                return 2;
            }
            bytes = *b;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
        if (get("queue").empty()) {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // kind and id are added only when given; otherwise the server uses its default kind and
        // generates an id.
        std::string path = "/admin/jobs?queue=" + httplib::detail::encode_query_param(get("queue"));
        if (!get("kind").empty()) path += "&kind=" + httplib::detail::encode_query_param(get("kind"));
        if (!get("id").empty()) path += "&id=" + httplib::detail::encode_query_param(get("id"));
        return request(*flags, "POST", path, bytes);
    }
    std::fputs(kUsage, stderr);
    return 2;
}
