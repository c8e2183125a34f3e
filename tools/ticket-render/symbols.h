// Bar codes and 2-D codes as module grids, encoded by libzint: the renderer
// scales them to the printer's dots.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmora::ticket {

enum class SymbolKind { UpcA, UpcE, Ean13, Ean8, Code39, Itf, Codabar, Code93, Code128, Qr, Pdf417 };

struct SymbolOptions {
    int qrLevel = 1;          // 1-4: L, M, Q, H
    int pdfColumns = 0;       // 0: automatic
    int pdfRows = 0;          // 0: automatic
    int pdfLevel = -1;        // 0-8, -1: automatic
    bool pdfTruncated = false;
};

struct Symbol {
    int cols = 0, rows = 0;
    std::vector<std::uint8_t> modules;  // cols * rows, 1 = dark
    std::string text;                   // the human-readable line, UTF-8
    bool dark(int row, int col) const { return modules[static_cast<size_t>(row * cols + col)] != 0; }
};

// Fails with the library's message when the data does not fit the symbology
// (the printer then prints nothing).
base::Result<Symbol> encodeSymbol(SymbolKind kind, std::span<const std::uint8_t> data, const SymbolOptions& o = {});

}  // namespace velmora::ticket
