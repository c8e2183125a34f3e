// ticket-render: draws the ESC/POS bytes a printer received as a PNG of the
// paper. See README.md beside this file.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "render.h"

namespace {

// Printed to stdout with status 0 for -h or --help; otherwise usage() prints it to stderr and
// returns 2 for every argument error.
const char* kUsage =
    "uso: ticket-render [--width 58|80] [--text SALIDA.txt] ENTRADA.bin SALIDA.png\n"
    "Dibuja el papel que imprime una impresora de tickets con esos bytes ESC/POS\n"
    "(58 mm: 384 puntos, 80 mm: 576 puntos, a 203 ppp; 80 si no se indica).\n"
    "--text escribe además el ticket como texto UTF-8, línea por línea.\n"
    "Escribe en la salida estándar \"comandos desconocidos: N\".\n";

int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    namespace ticket = velmora::ticket;
    // Paper width in millimetres; only 58 and 80 are accepted, and 80 is used when --width is
    // absent.
    int mm = 80;
    std::string textFile;
    std::vector<std::string> files;
    // Options and the two file names may come in any order, and each option takes either a
    // separate value or the name=value form.
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--width" || a.starts_with("--width=")) {
            std::string v;
            if (a == "--width") {
                if (++i >= argc) return usage();
                v = argv[i];
            } else {
                // Skips the eight characters of "--width=", so "--width=58" yields "58".
                v = std::string(a.substr(8));
            }
            if (v == "58") mm = 58;
            else if (v == "80") mm = 80;
            else return usage();
            continue;
        }
        if (a == "--text" || a.starts_with("--text=")) {
            if (a == "--text") {
                if (++i >= argc) return usage();
                textFile = argv[i];
            } else {
                // Skips the seven characters of "--text="; an empty result such as "--text=" is
                // rejected below.
                textFile = std::string(a.substr(7));
            }
            if (textFile.empty()) return usage();
            continue;
        }
        // Any other argument starting with a dash is an unknown option, but a lone "-" is kept as
        // a file name.
        if (a.starts_with("-") && a != "-") return usage();
        files.emplace_back(a);
    }
    // The first file is the ESC/POS input, the second the PNG output.
    if (files.size() != 2) return usage();

    auto input = velmora::base::readFile(files[0]);
    if (!input) {
        const auto err = velmora::base::wrap("no se pudo leer " + files[0], input.error());
        std::fprintf(stderr, "ticket-render: %s\n", err.message().c_str());
        return 1;
    }
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(input->data()), input->size());
    // dotsForPaper turns 58 or 80 into 384 or 576 dots, the width the rendering is drawn at.
    auto r = ticket::render(bytes, ticket::defaultOptions(ticket::dotsForPaper(mm)));
    if (!r) {
        std::fprintf(stderr, "ticket-render: %s\n", r.error().message().c_str());
        return 1;
    }
    auto png = ticket::encodePNG(*r);
    if (!png) {
        std::fprintf(stderr, "ticket-render: %s\n", png.error().message().c_str());
        return 1;
    }
    // The PNG is written before the text file, so a failure writing the text returns 1 with the
    // PNG already saved.
    auto written = velmora::base::writeFileAtomic(
        files[1], std::string_view(reinterpret_cast<const char*>(png->data()), png->size()), 0644);
    if (!written) {
        std::fprintf(stderr, "ticket-render: %s\n", written.error().message().c_str());
        return 1;
    }

    if (!textFile.empty()) {
        auto t = velmora::base::writeFileAtomic(textFile, r->text, 0644);
        if (!t) {
            std::fprintf(stderr, "ticket-render: %s\n", t.error().message().c_str());
            return 1;
        }
    }

    // The diagnostics below go to stderr and never change the exit status; a rendering with
    // unknown commands still returns 0.
    for (const auto& p : r->missingPages) {
        std::fprintf(stderr, "ticket-render: iconv no tiene la página de códigos %s\n", p.c_str());
    }
    for (const auto& n : r->notes) {
        std::fprintf(stderr, "ticket-render: %s (byte %zu)\n", n.name.c_str(), n.offset);
    }
    for (const auto& s : r->skipped) {
        std::fprintf(stderr, "ticket-render: comando desconocido %s en el byte %zu\n", s.name.c_str(), s.offset);
    }
    if (r->utf8Sequences > 0) {
        std::fprintf(stderr,
                     "ticket-render: %zu letras parecen UTF-8; la impresora las imprime como símbolos de su "
                     "página de códigos\n",
                     r->utf8Sequences);
    }
    if (r->truncated) std::fprintf(stderr, "ticket-render: el papel pasa de %d puntos; se cortó ahí\n", ticket::kMaxHeight);
    if (r->silent > 0) {
        std::fprintf(stderr, "ticket-render: %zu comandos conocidos sin efecto en el papel\n", r->silent);
    }
    // The only line on stdout, the count the usage text promises, so scripts can read it apart
    // from the diagnostics.
    std::printf("comandos desconocidos: %zu\n", r->skipped.size());
    return 0;
}
