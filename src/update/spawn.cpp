#include "update/update.h"

namespace velmora::update {

// base::start is CreateProcessW with these flags in the windows build (only the
// null-device handles are inherited) and posix_spawn with a new session natively.
base::Result<base::Process> StartDetached(const std::string& program, const std::vector<std::string>& args) {
    base::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.creationFlags = base::kDetachedProcess | base::kCreateNewProcessGroup;
    return base::start(cmd);
}

}  // namespace velmora::update
