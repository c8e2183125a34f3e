// A sequence: tasks posted to it run one after the other, in the order they
// came, never two at once. A Worker is one; the tray's message loop is another
// (the UI's), so a timer or any poster reaches either the same way.
#pragma once

#include <functional>
#include <string>

namespace velmora::base {

class Sequence {
public:
    virtual ~Sequence() = default;
    // Queues task behind those already posted. False when the sequence takes no
    // more: the task is then destroyed unrun, here. what: what the task does,
    // for the log line if it throws.
    virtual bool post(std::function<void()> task, std::string what = {}) = 0;
};

}  // namespace velmora::base
