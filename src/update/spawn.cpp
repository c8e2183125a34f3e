#include "update/update.h"

namespace velmora::update {

// process::start is CreateProcessW with these flags in the windows build (only the
// null-device handles are inherited) and posix_spawn with a new session natively.
base::Result<process::Process> StartDetached(const std::string& program, const std::vector<std::string>& args) {
    process::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.creationFlags = process::kDetachedProcess | process::kCreateNewProcessGroup;
    return process::start(cmd);
}

}  // namespace velmora::update
