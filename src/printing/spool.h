// The RAW printing sequence shared by the platform backends: the checks, the
// order of the steps, the error texts, and ending the document and closing the
// printer on every way out. A backend supplies the steps for its spooler.
#pragma once

#include <string_view>

#include "base/error.h"

namespace velmora::printing {

// One printer opened for one document. Each step returns the spooler's own
// error; printRaw adds the context.
class SpoolSession {
public:
    virtual ~SpoolSession() = default;
    virtual base::Result<void> open(std::string_view queue) = 0;
    virtual base::Result<void> startDoc(std::string_view document) = 0;
    virtual base::Result<void> startPage() = 0;
    virtual base::Result<void> write(std::string_view data) = 0;
    virtual base::Result<void> endPage() = 0;
    virtual base::Result<void> endDoc() = 0;
    // Called once after a successful open, whatever happens next.
    virtual void close() = 0;
};

// Tags an endDoc error that means the spooler refused the job as a whole (no
// job was made): it reads as a failure to start the job, not to end it. For a
// spooler that takes the document and its bytes in one request.
extern const base::Error ErrJobRefused;
// Tags a startDoc or endDoc error that means the printer could not be opened
// after all: the queue was removed after a kept connection checked it, or a
// connection the spooler dropped could not be opened again. It reads as a
// failure to open the printer, as when open itself fails.
extern const base::Error ErrNotOpened;

// Prints data on queue as one document of the given name. A queue or document
// name holding a NUL character fails before anything is opened: the spooler
// would read it cut short and could print on another queue.
base::Result<void> printRaw(SpoolSession& session, std::string_view queue, std::string_view document,
                            std::string_view data);

// Fails when name holds a NUL character, with what names the kind of name.
base::Result<void> checkName(std::string_view what, std::string_view name);

}  // namespace velmora::printing
