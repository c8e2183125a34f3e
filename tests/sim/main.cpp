// velmora-sim: runs seeds of the simulated restaurant, each in a process of
// its own, and says which failed and how to replay them.
//
//   velmora-sim --seeds N [--from S]     N seeds from S (default 1)
//   velmora-sim --list FILE [--seeds N]  the seeds in FILE (one a line, # for
//                                        notes), then N new ones
//   velmora-sim --seed S [--trace]       one seed; the whole trace with --trace
//   --days D (7)  --faults X (1)  --jobs J (jobs a day, 430)  --parallel P (2)
//   --timeout S (real seconds a seed may take, 120)
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/world.h"

namespace {

using velmora::sim::Options;
using velmora::sim::Outcome;

struct Running {
    uint64_t seed;
    int out;  // the child's summary line
    int cpu;
    std::chrono::steady_clock::time_point started;
};

// The child: one seed, its summary on fd, its report on standard error.
[[noreturn]] void child(Options o, int fd, int cpu) {
    // One CPU for all of the seed's threads: only one runs at a time, and the
    // turn passes faster without crossing CPUs.
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    (void)sched_setaffinity(0, sizeof set, &set);
    const Outcome r = velmora::sim::runSeed(o);
    if (!r.ok) {
        const auto text = velmora::sim::report(o, r);
        std::fwrite(text.data(), 1, text.size(), stderr);
    }
    std::ostringstream s;
    s << (r.ok ? "ok" : "falla") << ' ' << r.jobs << ' ' << r.printed << ' ' << r.simulatedSeconds << ' '
      << r.switches;
    for (const auto& [k, v] : r.faults) s << '\t' << k << '=' << v;
    s << '\n';
    const auto line = s.str();
    (void)!write(fd, line.data(), line.size());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(r.ok ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
    Options base;
    std::vector<uint64_t> seeds;
    uint64_t count = 0, from = 1;
    bool one = false;
    int parallel = 2;
    int timeout = 120;
    std::string list;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "falta el valor de %s\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--seeds") count = std::stoull(val());
        else if (a == "--from") from = std::stoull(val());
        else if (a == "--seed") {
            seeds.push_back(std::stoull(val()));
            one = true;
        } else if (a == "--list") list = val();
        else if (a == "--trace") base.trace = true;
        else if (a == "--days") base.span = std::chrono::hours(24) * std::stoi(val());
        else if (a == "--hours") base.span = std::chrono::hours(std::stoi(val()));
        else if (a == "--faults") base.faults = std::stod(val());
        else if (a == "--jobs") base.jobsPerDay = std::stoi(val());
        else if (a == "--parallel") parallel = std::max(1, std::stoi(val()));
        else if (a == "--timeout") timeout = std::stoi(val());
        else {
            std::fprintf(stderr, "no entiendo %s\n", a.c_str());
            return 2;
        }
    }
    if (!list.empty()) {
        std::ifstream in(list);
        if (!in) {
            std::fprintf(stderr, "no se pudo leer %s\n", list.c_str());
            return 2;
        }
        for (std::string line; std::getline(in, line);) {
            if (auto h = line.find('#'); h != std::string::npos) line.erase(h);
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            seeds.push_back(std::stoull(line));
        }
        // New seeds every run, from the time: what they find is kept in the list.
        if (count > 0) from = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) % 1000000007ULL;
    }
    for (uint64_t s = 0; s < count; ++s) seeds.push_back(from + s);
    if (seeds.empty()) {
        std::fprintf(stderr, "uso: velmora-sim --seeds N | --seed S [--trace] | --list FILE\n");
        return 2;
    }
    if (one) parallel = 1;

    std::map<std::string, uint64_t> faults;
    uint64_t ran = 0, bad = 0, jobs = 0, printed = 0, switches = 0;
    double simulated = 0;
    std::vector<uint64_t> failed;
    std::map<pid_t, Running> running;
    size_t next = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (next < seeds.size() || !running.empty()) {
        while (next < seeds.size() && static_cast<int>(running.size()) < parallel) {
            int fds[2];
            if (pipe(fds) != 0) return 2;
            Options o = base;
            o.seed = seeds[next];
            std::fflush(stdout);
            std::fflush(stderr);
            int cpu = 0;
            while (std::any_of(running.begin(), running.end(), [&](const auto& r) { return r.second.cpu == cpu; })) ++cpu;
            cpu %= std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
            const pid_t pid = fork();
            if (pid < 0) return 2;
            if (pid == 0) {
                close(fds[0]);
                child(o, fds[1], cpu);
            }
            close(fds[1]);
            running[pid] = Running{seeds[next], fds[0], cpu, std::chrono::steady_clock::now()};
            ++next;
        }
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            // A seed past its real-time limit is stuck outside the runtime's
            // sight (a plain blocking call): ended, and counted as failed.
            for (auto& [p, r] : running) {
                if (std::chrono::steady_clock::now() - r.started > std::chrono::seconds(timeout)) kill(p, SIGKILL);
            }
            usleep(2000);
            continue;
        }
        auto it = running.find(pid);
        if (it == running.end()) continue;
        Running r = it->second;
        running.erase(it);
        std::string line;
        char buf[4096];
        for (ssize_t n; (n = read(r.out, buf, sizeof buf)) > 0;) line.append(buf, static_cast<size_t>(n));
        close(r.out);
        ++ran;
        std::istringstream in(line);
        std::string verdict;
        uint64_t j = 0, p = 0, sw = 0;
        double sim = 0;
        in >> verdict >> j >> p >> sim >> sw;
        jobs += j;
        printed += p;
        simulated += sim;
        switches += sw;
        for (std::string kv; std::getline(in, kv, '\t');) {
            if (auto e = kv.find('='); e != std::string::npos) faults[kv.substr(0, e)] += std::stoull(kv.substr(e + 1));
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++bad;
            failed.push_back(r.seed);
            if (verdict.empty()) {
                std::fprintf(stderr, "semilla %llu: FALLA: %s\nrepetir: velmora-sim --seed %llu --trace\n",
                             static_cast<unsigned long long>(r.seed),
                             WIFSIGNALED(status) ? "el proceso terminó por una señal o se pasó de tiempo"
                                                 : "el proceso terminó sin informe",
                             static_cast<unsigned long long>(r.seed));
            }
        }
    }
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!one || !base.trace) {
        std::printf("semillas: %llu, fallidas: %llu\n", static_cast<unsigned long long>(ran),
                    static_cast<unsigned long long>(bad));
        std::printf("trabajos: %llu, impresos: %llu, turnos: %llu\n", static_cast<unsigned long long>(jobs),
                    static_cast<unsigned long long>(printed), static_cast<unsigned long long>(switches));
        std::printf("días simulados: %.1f en %.2f s de CPU (%.1f días por segundo de CPU), %.1f s reales\n",
                    simulated / 86400, cpu, cpu > 0 ? simulated / 86400 / cpu : 0.0, wall);
        for (const auto& [k, v] : faults) std::printf("  %s: %llu\n", k.c_str(), static_cast<unsigned long long>(v));
        for (auto s : failed) std::printf("fallida: %llu\n", static_cast<unsigned long long>(s));
    }
    return bad == 0 ? 0 : 1;
}
