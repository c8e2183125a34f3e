/*
 * Runs one RAW print over any SpoolSession: it checks the inputs, then calls open, startDoc,
 * startPage, write, endPage and endDoc in that order. Each error is wrapped with the queue name
 * and the stage that failed, and the ErrNotOpened and ErrJobRefused tags move an error to the
 * stage it really belongs to.
 */
#include "printing/spool.h"

#include "base/format.h"
#include "base/text.h"

namespace velmora::printing {

namespace {

const base::Error errNul("el nombre contiene un carácter NUL");

}  // namespace

const base::Error ErrJobRefused("el servidor de impresión rechazó el trabajo");
const base::Error ErrNotOpened("no se pudo abrir la impresora");

base::Result<void> checkName(std::string_view what, std::string_view name) {
    // A string_view keeps embedded NULs, so a name such as "a\0b" is caught here, where a C string
    // would read it as just "a".
    if (name.find('\0') != std::string_view::npos) {
        return base::fail(base::errorf("%s inválido %q: %w", what, name, errNul));
    }
    return base::ok();
}

base::Result<void> printRaw(SpoolSession& session, std::string_view queue, std::string_view document,
                            std::string_view data) {
    using base::errorf;
    using base::fail;
    // A queue of only spaces counts as no queue, and empty data fails too, both before anything is
    // opened.
    if (base::trimSpace(queue).empty()) return fail("el trabajo no trae cola de impresión");
    if (data.empty()) return fail("el trabajo no trae datos para imprimir");
    if (auto r = checkName("nombre de cola", queue); !r) return r;
    if (auto r = checkName("nombre de documento", document); !r) return r;

    if (auto r = session.open(queue); !r) {
        return fail(errorf("no se pudo abrir la impresora %q: %w", queue, r.error()));
    }
    // The Closer is built only after open succeeded, so close is never called for a failed open,
    // and its destructor runs on every return below.
    struct Closer {
        SpoolSession& s;
        ~Closer() { s.close(); }
    } closer{session};

    if (auto r = session.startDoc(document); !r) {
        if (r.error().is(ErrNotOpened)) return fail(errorf("no se pudo abrir la impresora %q: %w", queue, r.error()));
        return fail(errorf("no se pudo iniciar el trabajo en %q: %w", queue, r.error()));
    }
    // From here until the document is ended, a failure still ends it (what was
    // written is handed on, not thrown away).
    auto failEnded = [&](std::string_view fmt, const base::Error& cause) {
        (void)session.endDoc();
        return fail(errorf(fmt, queue, cause));
    };
    if (auto r = session.startPage(); !r) {
        return failEnded("no se pudo iniciar la página en %q: %w", r.error());
    }
    if (auto r = session.write(data); !r) return failEnded("no se pudo escribir en %q: %w", r.error());
    if (auto r = session.endPage(); !r) {
        return failEnded("no se pudo cerrar la página en %q: %w", r.error());
    }
    if (auto r = session.endDoc(); !r) {
        // endDoc carries the tags too, for a spooler that only opens the printer or creates the
        // job when the document is handed over.
        if (r.error().is(ErrNotOpened)) {
            return fail(errorf("no se pudo abrir la impresora %q: %w", queue, r.error()));
        }
        if (r.error().is(ErrJobRefused)) {
            return fail(errorf("no se pudo iniciar el trabajo en %q: %w", queue, r.error()));
        }
        return fail(errorf("no se pudo cerrar el trabajo en %q: %w", queue, r.error()));
    }
    return base::ok();
}

}  // namespace velmora::printing
