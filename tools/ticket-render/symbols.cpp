/*
 * Turns a byte payload into a grid of modules using libzint. encodeSymbol maps the kind to a zint
 * symbology, applies the QR or PDF417 options, and encodes the bytes in raw data mode. It then
 * unpacks zint's bit-packed rows into one byte per module and copies the human-readable text. A
 * unique_ptr owns the zint_symbol, so it is freed on every return path.
 */
#include "symbols.h"

#include <zint.h>

#include <memory>

#include "base/format.h"

namespace velmora::ticket {

namespace {

// Lets unique_ptr free the zint_symbol with the library's own delete call.
struct ZintDeleter {
    void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

int zintType(SymbolKind k) {
    switch (k) {
        case SymbolKind::UpcA: return BARCODE_UPCA;
        case SymbolKind::UpcE: return BARCODE_UPCE;
        // Ean13 and Ean8 share one zint type, so nothing here tells them apart.
        case SymbolKind::Ean13: return BARCODE_EANX;
        case SymbolKind::Ean8: return BARCODE_EANX;
        case SymbolKind::Code39: return BARCODE_CODE39;
        case SymbolKind::Itf: return BARCODE_C25INTER;
        case SymbolKind::Codabar: return BARCODE_CODABAR;
        case SymbolKind::Code93: return BARCODE_CODE93;
        case SymbolKind::Code128: return BARCODE_CODE128;
        case SymbolKind::Qr: return BARCODE_QRCODE;
        case SymbolKind::Pdf417: return BARCODE_PDF417;
    }
    return 0;
}

}  // namespace

base::Result<Symbol> encodeSymbol(SymbolKind kind, std::span<const std::uint8_t> data, const SymbolOptions& o) {
    if (data.empty()) return base::fail("sin datos");
    std::unique_ptr<zint_symbol, ZintDeleter> s(ZBarcode_Create());
    if (!s) return base::fail("sin memoria para el código");
    s->symbology = zintType(kind);
    s->input_mode = DATA_MODE;
    switch (kind) {
        case SymbolKind::Qr: s->option_1 = o.qrLevel; break;
        case SymbolKind::Pdf417:
            if (o.pdfTruncated) s->symbology = BARCODE_PDF417COMP;
            s->option_1 = o.pdfLevel;
            s->option_2 = o.pdfColumns;
            s->option_3 = o.pdfRows;
            break;
        default: break;
    }
    const int err = ZBarcode_Encode(s.get(), data.data(), static_cast<int>(data.size()));
    // Results below ZINT_ERROR are warnings, and the symbol is still used.
    if (err >= ZINT_ERROR) return base::fail(base::textf("zint: %s", static_cast<const char*>(s->errtxt)));
    Symbol out;
    out.cols = s->width;
    out.rows = s->rows;
    if (out.cols <= 0 || out.rows <= 0) return base::fail("código vacío");
    out.modules.resize(static_cast<size_t>(out.cols * out.rows));
    for (int r = 0; r < out.rows; ++r) {
        // For example, column 10 reads byte 1 (10 >> 3), bit 2 (10 & 7).
        for (int c = 0; c < out.cols; ++c) {
            // zint keeps each row as a bit field, least significant bit first.
            out.modules[static_cast<size_t>(r * out.cols + c)] = (s->encoded_data[r][c >> 3] >> (c & 7)) & 1;
        }
    }
    // Copied into a std::string here, before the unique_ptr frees the zint buffers on return.
    out.text = reinterpret_cast<const char*>(s->text);
    return out;
}

}  // namespace velmora::ticket
