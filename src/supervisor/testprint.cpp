/*
 * Builds a test ticket as printer bytes and sends it to a print queue. testTicketAt composes the
 * text around a given time: date, agent version and host name, each non-ASCII byte shown as a dot.
 * testTicket supplies the local time, and testPrint prints unless this copy gave up its lock.
 */
#include <ctime>

#include "base/mutex.h"
#include "app/buildinfo.h"
#include "supervisor/supervisor.h"
#include "base/host.h"
#include "base/text.h"

namespace velmora::app {

// Works byte by byte, so a two-byte UTF-8 letter becomes "..".
std::string asciiOnly(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) > 127) c = '.';
    }
    return out;
}

// A failed read or an all-whitespace name both give the fallback text; a good name is returned
// untrimmed.
std::string hostnameOrDash(const std::function<base::Result<std::string>()>& read) {
    auto h = read();
    if (!h || base::trimSpace(*h).empty()) return "sin nombre";
    return *h;
}

std::string hostnameOrDash() { return hostnameOrDash(base::hostName); }

std::string testTicketAt(std::string_view version, std::string_view host, const std::tm& when) {
    char date[32];
    // The format yields 16 characters, well within the 32-byte buffer.
    std::strftime(date, sizeof date, "%d-%m-%Y %H:%M", &when);
    std::string b;
    b += "\x1b\x40";
    b += "\x1b\x61\x01";
    b += "\x1b\x21\x30";
    b += "VELMORA\n";
    // The length is given because the sequence holds a NUL byte, where a plain C string would end.
    b += std::string("\x1b\x21\x00", 3);
    b += "Prueba de impresion\n\n";
    b += std::string("\x1b\x61\x00", 3);
    b += "Si estas leyendo esto en papel, el\n";
    b += "agente le habla bien a esta impresora.\n\n";
    b += "Fecha: " + std::string(date) + "\n";
    b += "Agente: version " + asciiOnly(version) + "\n";
    b += "Equipo: " + asciiOnly(host) + "\n";
    b += "\n\n\n";
    // Built with an explicit length for the same reason: the trailing NUL must be kept.
    b += std::string("\x1d\x56\x42\x00", 4);
    return b;
}

std::string testTicket(std::string_view version, std::string_view host) {
    return testTicketAt(version, host, base::localNow());
}

base::Result<void> supervisor::testPrint(const std::string& queue) {
    // A copy that gave up the lock to an update prints nothing: the new one may
    // already print beside it.
    {
        base::MutexLock lk(lockMu);
        // The flag is read under lockMu, but the lock is released before printing.
        if (lockGivenUp) return base::fail(ErrUpdateUnderWay);
    }
    // The plain backend: a test ticket is never journalled, reported or watched.
    return backend->Print(queue, testTicket(kVersion, hostnameOrDash(deps.hostName)));
}

}  // namespace velmora::app
