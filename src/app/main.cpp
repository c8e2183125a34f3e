#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/pairing.h"

#ifdef _WIN32
#include "base/text.h"
#endif

namespace {

void writeTo(std::FILE* f, std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

int run(const std::vector<std::string>& args) {
    velmora::app::EntryEnv env;
    env.out = [](std::string_view s) { writeTo(stdout, s); };
    env.err = [](std::string_view s) { writeTo(stderr, s); };
    env.pairFromCommandLine = [&env](const std::string& code) {
        return velmora::app::pairFromCommandLine(code, env.out, env.err);
    };
    env.startAgent = velmora::app::startAgent;
    const int status = velmora::app::runEntry(args, env);
    // Tasks may still run (work of its own that a component left behind, or a
    // print loop that overran the limit at quitting, which still holds the
    // lock): the process ends with them rather than destroying what they use
    // under them.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(velmora::base::narrow(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
