#include <pthread.h>

#include <string>

#include "base/thread_name.h"

namespace velmora::base {

void nameThisThread(std::string_view name) {
    // The kernel keeps 15 bytes and refuses a longer name outright.
    const std::string n(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), n.c_str());
}

}  // namespace velmora::base
