#include "render.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zbar.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace velmora::ticket {
namespace {

constexpr int ESC = 0x1B, GS = 0x1D, FS = 0x1C, DLE = 0x10;

// Raw command bytes, written as numbers so that no escape runs into a letter.
std::string B(std::initializer_list<int> v) {
    std::string out;
    for (int b : v) out.push_back(static_cast<char>(b));
    return out;
}

Bytes bytesOf(std::initializer_list<std::string> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Rendering renderOk(const Bytes& in, int mm = 80) {
    auto r = render(in, defaultOptions(dotsForPaper(mm)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : Rendering{};
}

std::vector<std::string> skippedNames(const Rendering& r) {
    std::vector<std::string> out;
    for (const auto& s : r.skipped) out.push_back(s.name);
    return out;
}

// A run of rows holding ink (the grey cut line is not ink), with the columns
// its ink spans; a gap of one or two blank rows (an underline) does not end it.
struct Band {
    int top, bottom, left, right;  // bottom and right exclusive
};

std::vector<Band> bands(const Rendering& r) {
    std::vector<Band> out;
    for (int y = 0; y < r.height; ++y) {
        int left = r.width, right = 0;
        for (int x = 0; x < r.width; ++x) {
            if (r.dots[static_cast<size_t>(y * r.width + x)] < 128) {
                left = std::min(left, x);
                right = x + 1;
            }
        }
        if (right == 0) continue;
        if (out.empty() || y - out.back().bottom > 2) out.push_back({y, y + 1, left, right});
        Band& b = out.back();
        b.bottom = y + 1;
        b.left = std::min(b.left, left);
        b.right = std::max(b.right, right);
    }
    return out;
}

std::vector<int> cutRows(const Rendering& r) {
    std::vector<int> out;
    for (int y = 0; y < r.height; ++y) {
        if (r.dots[static_cast<size_t>(y * r.width)] == 150) out.push_back(y);
    }
    return out;
}

// Compares r with a checked-in picture; VELMORA_UPDATE_FIXTURES=1 writes it
// anew (look at it before committing). The PNG is decoded, so only the dots count.
void expectMatchesFixture(const Rendering& r, const std::string& name) {
    const std::string path = std::string(TICKET_TESTDATA) + "/" + name;
    auto png = encodePNG(r);
    ASSERT_TRUE(png.has_value());
    if (std::getenv("VELMORA_UPDATE_FIXTURES") != nullptr) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                                    static_cast<std::streamsize>(png->size()));
    }
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str())) << path << ": " << img.message;
    img.format = PNG_FORMAT_GRAY;
    Bytes dots(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, dots.data(), 0, nullptr)) << img.message;
    ASSERT_EQ(static_cast<int>(img.width), r.width) << path;
    ASSERT_EQ(static_cast<int>(img.height), r.height) << path;
    size_t differ = 0;
    for (size_t i = 0; i < dots.size(); ++i) differ += dots[i] != r.dots[i];
    EXPECT_EQ(differ, 0u) << "dots that differ from " << path;
}


// The agent's test ticket, byte for byte, with a fixed date, version and host.
Bytes testTicket() {
    return bytesOf({B({ESC, '@'}), B({ESC, 'a', 1}), B({ESC, '!', 0x30}), "VELMORA\n", B({ESC, '!', 0}),
                    "Prueba de impresion\n\n", B({ESC, 'a', 0}), "Si estas leyendo esto en papel, el\n",
                    "agente le habla bien a esta impresora.\n\n", "Fecha: 19-09-2026 18:14\n",
                    "Agente: version 0.3.0\n", "Equipo: Cocina-..and..\n", "\n\n\n", B({GS, 'V', 66, 0})});
}

TEST(TicketRender, TestTicketOn80mm) {
    const Rendering r = renderOk(testTicket());
    expectMatchesFixture(r, "test-ticket-80.png");
    EXPECT_EQ(r.width, 576);
    // A double-height line takes 48 + 6 dots, the other eleven line feeds 30
    // each, and the cut line one more.
    EXPECT_EQ(r.height, 54 + 11 * 30 + 1);
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_EQ(r.cuts, 1);
    EXPECT_EQ(cutRows(r), std::vector<int>{r.height - 1});

    const auto b = bands(r);
    ASSERT_EQ(b.size(), 7u);
    // VELMORA: double size, centred, inside its seven 24 x 48 cells.
    EXPECT_GT(b[0].bottom - b[0].top, 24);
    EXPECT_LE(b[0].bottom, 48);
    EXPECT_GE(b[0].left, (576 - 7 * 24) / 2);
    EXPECT_LE(b[0].right, (576 + 7 * 24) / 2);
    EXPECT_LE(std::abs(b[0].left - (576 - b[0].right)), 24);
    // The title: normal size, centred, on the next line.
    EXPECT_GE(b[1].top, 54);
    EXPECT_LE(b[1].bottom - b[1].top, 24);
    EXPECT_LE(std::abs(b[1].left - (576 - b[1].right)), 12);
    // The rest starts at the left edge, after one empty line.
    EXPECT_GE(b[2].top, 54 + 2 * 30);
    for (size_t i = 2; i < b.size(); ++i) EXPECT_LT(b[i].left, 12) << "line " << i;
    // "agente le habla bien a esta impresora." is 38 cells wide.
    EXPECT_GT(b[3].right, 37 * 12);
    EXPECT_LE(b[3].right, 38 * 12);

}

TEST(TicketRender, TestTicketOn58mmWrapsTheLongLines) {
    const Rendering r = renderOk(testTicket(), 58);
    expectMatchesFixture(r, "test-ticket-58.png");
    EXPECT_EQ(r.width, 384);
    // Two lines of 34 and 38 letters do not fit in 32 cells: each wraps once.
    EXPECT_EQ(r.height, 54 + 13 * 30 + 1);
    EXPECT_EQ(bands(r).size(), 9u);
}

// A kitchen ticket that uses every command the renderer honours, plus a few
// that it does not.
Bytes comanda() {
    return bytesOf({
        B({ESC, '@'}), B({ESC, 't', 2}),  // PC850
        B({ESC, 'a', 1}), B({GS, '!', 0x11}), "MESA 12\n", B({GS, '!', 0}),
        B({ESC, 'E', 1}), "COMANDA 0042\n", B({ESC, 'E', 0}),
        B({ESC, 'a', '0'}), "Mozo: Mart\xA1n\n", std::string(48, '-') + "\n",
        B({ESC, '!', 0x30}), "2 Milanesa napo\n",
        B({ESC, '!', 0x08}), "1 \xA5oquis con salsa\n",
        B({ESC, '!', 0x10}), "1 Flan casero\n",
        B({ESC, '!', 0x20}), "Sin az\xA3" "car\n", B({ESC, '!', 0}),
        B({ESC, '-', 1}), "Nota: \xA8sin sal? \xADurgente!", B({ESC, '-', 0}), "\n",
        B({ESC, 'p', 0, 25, 250}),                      // cash drawer
        B({ESC, 'M', 1}), "Fuente B: ping\x81ino \xA0\x82\xA1\xA2\xA3\n", B({ESC, 'M', 0}),
        B({GS, 'B', 1}), " PARA LLEVAR ", B({GS, 'B', 0}), "\n",
        B({ESC, 'G', 1}), "doble golpe", B({ESC, 'G', 0}), "\n",
        "\tuno\tdos\n",
        B({GS, 'k', 4}), "0042", B({0}),                 // bar code
        B({ESC, 'a', 2}), "Total: ", B({ESC, 'a', 0}), "4 platos\n",  // alignment set mid-line waits
        B({ESC, 'a', 0}), B({ESC, 't', 16}),            // WPC1252
        "\xE1\xE9\xED\xF3\xFA \xF1\xD1 \xBF\xA1 \xFC\n",
        B({ESC, '3', 60}), "espacio 60\n", B({ESC, '2'}), "espacio 30\n",
        B({GS, '(', 'k', 3, 0, 49, 67, 8}),              // QR module size
        B({ESC, 'J', 40}), B({ESC, 'd', 2}),
        B({0x07}), B({ESC, 0x99}),                       // a bell and a command no printer has
        B({ESC, 'a', 1}), "Gracias\n", B({GS, 'V', 66, 20}),
        "Ticket 2\n", B({ESC, 'i'}),
    });
}

TEST(TicketRender, ComandaWithEveryCommand) {
    const Rendering r = renderOk(comanda());
    expectMatchesFixture(r, "comanda-80.png");
    EXPECT_EQ(r.width, 576);
    // The drawer, the bar code and the QR setting are known; the bell and
    // ESC 0x99 are not.
    EXPECT_EQ(skippedNames(r), (std::vector<std::string>{"0x07", "ESC 0x99"}));
    EXPECT_EQ(r.silent, 2u);
    EXPECT_EQ(r.cuts, 2);
    EXPECT_EQ(r.utf8Sequences, 0u);

    const auto b = bands(r);
    // One band per printed line and one for the bar code: the commands left
    // no stray text.
    ASSERT_EQ(b.size(), 20u);
    // MESA 12: double size and centred.
    EXPECT_GT(b[0].bottom - b[0].top, 24);
    EXPECT_LE(std::abs(b[0].left - (576 - b[0].right)), 24);
    // Double width only: as wide as double size, as tall as normal.
    EXPECT_LE(b[7].bottom - b[7].top, 24);
    EXPECT_GT(b[7].right, 9 * 24);
    // Font B: smaller cells than font A.
    EXPECT_LT(b[9].bottom - b[9].top, 18);
    // Reverse: a black box of 13 cells from the left edge.
    EXPECT_EQ(b[10].left, 0);
    EXPECT_EQ(b[10].right, 13 * 12);
    EXPECT_EQ(b[10].bottom - b[10].top, 24);
    // Tabs: "uno" in the second tab column, "dos" in the third.
    EXPECT_GE(b[12].left, 96);
    EXPECT_LE(b[12].right, 192 + 3 * 12);
    // CODE39 "0042": 162 dots high, 3 dots a module, at the left.
    EXPECT_EQ(b[13].bottom - b[13].top, 162);
    EXPECT_EQ(b[13].left, 0);
    // Right-aligned total.
    EXPECT_GE(b[14].right, 576 - 2);
    // ESC 3 60 puts 60 dots between the next two lines, ESC 2 30 again, then
    // ESC J 40 and ESC d 2 feed 40 dots and two lines.
    EXPECT_EQ(b[17].top - b[16].top, 60);
    EXPECT_EQ(b[18].top - b[17].top, 30 + 40 + 2 * 30);
    // GS V 66 20 after "Gracias": a line feed, 20 dots, the cut; ESC i at the end.
    const auto cuts = cutRows(r);
    ASSERT_EQ(cuts.size(), 2u);
    EXPECT_EQ(b[19].top - b[18].top, 30 + 20 + 1);
    EXPECT_LT(b[18].bottom, cuts[0]);
    EXPECT_LT(cuts[0], b[19].top);
    EXPECT_EQ(cuts[1], r.height - 1);
}

// The Spanish letters through the three code pages a panel picks: the same
// glyph whichever page carries it, and not the bare letter.
TEST(TicketRender, SpanishLettersInEachCodePage) {
    struct Letter {
        const char* name;
        int pc437, pc850, wpc1252, plain;
    };
    const Letter letters[] = {
        {"á", 0xA0, 0xA0, 0xE1, 'a'}, {"é", 0x82, 0x82, 0xE9, 'e'}, {"í", 0xA1, 0xA1, 0xED, 'i'},
        {"ó", 0xA2, 0xA2, 0xF3, 'o'}, {"ú", 0xA3, 0xA3, 0xFA, 'u'}, {"ñ", 0xA4, 0xA4, 0xF1, 'n'},
        {"Ñ", 0xA5, 0xA5, 0xD1, 'N'}, {"¿", 0xA8, 0xA8, 0xBF, '?'}, {"¡", 0xAD, 0xAD, 0xA1, '!'},
        {"ü", 0x81, 0x81, 0xFC, 'u'}, {"Á", -1, 0xB5, 0xC1, 'A'},  {"Ó", -1, 0xE0, 0xD3, 'O'},
    };
    auto draw = [](int page, int byte) {
        return renderOk(bytesOf({B({ESC, 't', page}), B({byte, '\n'})})).dots;
    };
    for (const auto& l : letters) {
        const Bytes want = draw(16, l.wpc1252);
        if (l.pc437 >= 0) {
            EXPECT_EQ(draw(0, l.pc437), want) << l.name << " in PC437";
        }
        EXPECT_EQ(draw(2, l.pc850), want) << l.name << " in PC850";
        EXPECT_NE(draw(16, l.plain), want) << l.name << " looks like its bare letter";
    }
    // ESC @ brings back PC437, where 0xA4 is ñ again.
    EXPECT_EQ(renderOk(bytesOf({B({ESC, 't', 16, ESC, '@'}), "\xA4\n"})).dots, draw(16, 0xF1));
}

// What a careless panel or a broken connection sends: nothing fails, every
// command that is not honoured is named, and the text around it still prints.
TEST(TicketRender, UnknownAndBrokenCommandsAreSkippedAndCounted) {
    struct Case {
        const char* what;
        Bytes in;
        std::vector<std::string> skipped;
        size_t lines;
    };
    const Case cases[] = {
        {"unknown ESC", bytesOf({"a\n", B({ESC, 0x7A}), "b\n"}), {"ESC z"}, 2},
        {"unknown GS", bytesOf({"a\n", B({GS, 0x01}), "b\n"}), {"GS 0x01"}, 2},
        {"unknown code page keeps the old one", bytesOf({B({ESC, 't', 99}), "a\n"}), {"ESC t 99"}, 1},
        {"raster image of a zero height", bytesOf({"a\n", B({GS, 'v', '0', 0, 1, 0, 0, 0}), "b\n"}), {}, 2},
        {"cash drawer is known", bytesOf({B({ESC, 'p', 0, 50, 50}), "a\n"}), {}, 1},
        {"status request is known", bytesOf({B({0x10, 4, 1}), "a\n"}), {}, 1},
        {"GS ( with an unknown letter", bytesOf({"a\n", B({GS, '(', 'Y', 1, 0, 0}), "b\n"}), {"GS ( Y"}, 2},
        {"bar code of an unknown kind", bytesOf({"a\n", B({GS, 'k', 90}), "b\n"}), {"GS k 90"}, 2},
        {"lone ESC at the end", bytesOf({"a\n", B({ESC})}), {"ESC (incompleto)"}, 1},
        {"ESC ! without its parameter", bytesOf({"a\n", B({ESC, '!'})}), {"ESC ! (incompleto)"}, 1},
        {"GS V 66 without its feed", bytesOf({"a\n", B({GS, 'V', 66})}), {"GS V (incompleto)"}, 1},
        {"image longer than the data", bytesOf({"a\n", B({GS, 'v', '0', 0, 255, 255, 255, 255, 1})}),
         {"GS v (incompleto)"}, 1},
        {"bar code without its end", bytesOf({"a\n", B({GS, 'k', 2}), "123"}), {"GS k (incompleto)"}, 1},
    };
    for (const auto& c : cases) {
        const Rendering r = renderOk(c.in);
        EXPECT_EQ(skippedNames(r), c.skipped) << c.what;
        EXPECT_EQ(bands(r).size(), c.lines) << c.what;
    }
}

TEST(TicketRender, Utf8LettersAreCountedAndPrintedAsThePrinterWould) {
    // "Ñandú" in UTF-8 on a PC850 printer: every byte is a symbol of its own.
    const Rendering r = renderOk(bytesOf({B({ESC, 't', 2}), "\xC3\x91" "and\xC3\xBA\n"}));
    EXPECT_EQ(r.utf8Sequences, 2u);
    const auto b = bands(r);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_GT(b[0].right, 6 * 12);
    // Bytes that are not UTF-8 are not counted.
    EXPECT_EQ(renderOk(bytesOf({B({ESC, 't', 2}), "\xA5" "and\xA3\n"})).utf8Sequences, 0u);
}

TEST(TicketRender, EndlessFeedStopsAtTheLengthLimit) {
    Bytes in;
    for (int i = 0; i < 10000; ++i) in.insert(in.end(), {ESC, 'd', 255});
    in.insert(in.end(), {'a', '\n'});
    const Rendering r = renderOk(in);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.height, kMaxHeight);
    EXPECT_EQ(r.dots.size(), static_cast<size_t>(576) * kMaxHeight);
}

// Found by the fuzzer: a tab whose space could no longer land on its target
// (the line wrapped, or the space did not fit) went on adding spaces forever.
TEST(TicketRender, ATabThatCannotReachItsStopEnds) {
    static const char found[] =
        "\x1b\x70\x00\x19\xfa\xb3\x00\x1d\x28\x4c\x02\x00\x20\x02\x19\x2a"
        "\x00\x1d\x6b\x04\x31\x32\x33\x00\xec\xd7\xb3\xfd\x80\x30\x81\x1b"
        "\x4d\x69\x6e\x67\x28\x66\x6f\x72\xff\xff\x50\x20\x00\x09\x09\x40"
        "\x20\x49\x53\x4f\x31\x30\x36\x34\x36\x29\xe9\xff\xe4\x9e\xff\x64"
        "\xfa\x0a\x02\x19\x2a\x00\x02\xff\xff\xff\x0a\x1b";
    const Bytes in(found, found + sizeof found - 1);
    const Rendering r = renderOk(in, 58);
    EXPECT_LE(r.height, kMaxHeight);
}

TEST(TicketRender, EdgesOfTheInput) {
    // Nothing printed: a blank strip; text without a final LF stays in the
    // printer's buffer and never reaches paper.
    for (const Bytes& in : {Bytes{}, bytesOf({"sin salto"})}) {
        const Rendering r = renderOk(in);
        EXPECT_EQ(r.height, 1);
        EXPECT_TRUE(bands(r).empty());
        EXPECT_TRUE(encodePNG(r).has_value());
    }
    EXPECT_EQ(dotsForPaper(58), 384);
    EXPECT_EQ(dotsForPaper(80), 576);
    EXPECT_EQ(dotsForPaper(76), 0);
    EXPECT_FALSE(render({}, defaultOptions(0)).has_value());
    Options missing = defaultOptions(576);
    missing.boldFont = "/nonexistent/font.ttf";
    auto r = render({}, missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "no se pudo cargar la fuente /nonexistent/font.ttf");
}

std::string readText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> textLines(const Rendering& r) {
    std::vector<std::string> out;
    std::istringstream in(r.text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The data of every QR code zbar finds in the picture, with a white border
// added (a QR needs its quiet zone; the printer leaves it to the paper).
std::vector<std::string> decodeQR(const Rendering& r) {
    using namespace zbar;
    const int pad = 40, w = r.width + 2 * pad, h = r.height + 2 * pad;
    auto* grey = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(w * h)));
    std::memset(grey, 255, static_cast<size_t>(w * h));
    for (int y = 0; y < r.height; ++y)
        std::memcpy(grey + (y + pad) * w + pad, r.dots.data() + static_cast<size_t>(y * r.width), static_cast<size_t>(r.width));
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(w), static_cast<unsigned>(h));
    zbar_image_set_data(image, grey, static_cast<unsigned long>(w * h), zbar_image_free_data);
    std::vector<std::string> out;
    if (zbar_scan_image(scanner, image) > 0) {
        for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s)) {
            out.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
        }
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return out;
}

// Tickets written by two encoder libraries from the npm registry (see
// testdata/encoders/make-fixtures.js): every command known, the letters of
// every code page they switch to right, the QR readable.
TEST(TicketRender, EncoderLibraryTickets) {
    struct Case {
        const char* name;
        const char* qr;
    };
    for (const Case& c : {Case{"node-thermal-printer", "https://velmora.example/t/0042"},
                          Case{"receiptline", "https://velmora.example/t/0042"}}) {
        const std::string dir = std::string(TICKET_TESTDATA) + "/encoders/";
        const std::string bin = readText(dir + c.name + ".bin");
        ASSERT_FALSE(bin.empty()) << c.name;
        const Rendering r = renderOk(Bytes(bin.begin(), bin.end()));
        EXPECT_EQ(skippedNames(r), std::vector<std::string>{}) << c.name;
        EXPECT_TRUE(r.notes.empty()) << c.name << ": " << (r.notes.empty() ? "" : r.notes[0].name);
        EXPECT_EQ(r.utf8Sequences, 0u) << c.name;
        EXPECT_EQ(r.text, readText(dir + c.name + ".txt")) << c.name;
        EXPECT_EQ(decodeQR(r), std::vector<std::string>{c.qr}) << c.name;
    }
}

// Every page of the table the renderer knows, as text: the letters a panel
// meant, whichever page it chose.
TEST(TicketRender, CodePagesAsText) {
    struct Case {
        int page;
        std::string bytes;
        const char* text;
    };
    const Case cases[] = {
        {13, "Total: 12,50 \xD5 - \xB5\x90\xD6\xE0\xE9", "Total: 12,50 € - ÁÉÍÓÚ"},  // PC857
        {40, "\xA4 \xD1" "and\xFA \xC1gata \xCD\xF1igo", "€ Ñandú Ágata Íñigo"},   // ISO8859-15
        {2, "\xD6\xA4igo \xCD\xBB", "Íñigo ═╗"},                                 // PC850
        {19, "\xD5", "€"},                                                        // PC858
        {16, "\x80 \xF1", "€ ñ"},                                                 // WPC1252
        {17, "\x9F\xA0\xEF", "Яая"},                                             // PC866
        {45, "\x8A\xB9", "Šą"},                                                   // WPC1250
        {14, "\x80\x98", "Αα"},                                                   // PC737
        {1, "\x95\x95\x98\xB1", "──┌ｱ"},                                          // Katakana: rules and kana
    };
    for (const Case& c : cases) {
        const Rendering r = renderOk(bytesOf({B({ESC, 't', c.page}), c.bytes, "\n"}));
        EXPECT_EQ(r.text, std::string(c.text) + "\n") << "page " << c.page;
        EXPECT_TRUE(r.skipped.empty()) << "page " << c.page;
        EXPECT_EQ(r.utf8Sequences, 0u) << "page " << c.page;
        EXPECT_TRUE(r.missingPages.empty()) << "page " << c.page;
    }
    // A page iconv lacks (PC853) is drawn from the nearest one (PC857) and
    // named once however often it is chosen.
    const Rendering r = renderOk(bytesOf({B({ESC, 't', 12}), "\x80", B({ESC, 't', 0, ESC, 't', 12}), "\x80\n"}));
    EXPECT_EQ(r.text, "ÇÇ\n");
    ASSERT_EQ(r.missingPages.size(), 1u);
    EXPECT_EQ(r.missingPages[0], "12 (PC853), dibujada como la 13 (PC857)");
    EXPECT_TRUE(r.skipped.empty());
}

// Commands a printer understands that leave nothing on paper: known, counted
// as such, and the text around them unchanged.
TEST(TicketRender, KnownCommandsWithoutPaper) {
    struct Case {
        const char* what;
        std::string bytes;
        size_t silent;
    };
    const Case cases[] = {
        {"FS . and FS & (Kanji mode off, on)", B({FS, '.', FS, '&'}), 2},
        {"FS C (Kanji code system)", B({FS, 'C', 0}), 1},
        {"FS ! and FS - (Kanji print modes)", B({FS, '!', 0, FS, '-', 0}), 2},
        {"ESC 4 and ESC 5 (italic on some printers)", B({ESC, '4', ESC, '5'}), 2},
        {"cash drawer", B({ESC, 'p', 0, 25, 250}), 1},
        {"cash drawer without its pulse times", B({ESC, 'p', 0, ESC, 'p', 1, ESC, '2'}), 2},
        {"real-time status and drawer pulse", B({DLE, 4, 1, DLE, 0x14, 1, 0, 1}), 2},
        {"status and automatic status back", B({GS, 'r', 1, GS, 'a', 0}), 2},
        {"peripheral, unidirectional, panel keys", B({ESC, '=', 1, ESC, 'U', 0, ESC, 'c', '5', 0}), 3},
        {"GS ( functions that only set things", B({GS, '(', 'K', 2, 0, 49, 1, GS, '(', 'E', 3, 0, 1, 73, 78}), 2},
        {"QR settings with nothing stored", B({GS, '(', 'k', 3, 0, 49, 67, 8, GS, '(', 'k', 3, 0, 49, 81, 48}), 1},
        {"NUL padding", B({0, 0}), 2},
        {"ESC V 0, ESC { 0, ESC R 0 (the defaults)", B({ESC, 'V', 0, ESC, '{', 0, ESC, 'R', 0}), 3},
    };
    for (const Case& c : cases) {
        const Rendering r = renderOk(bytesOf({"a\n", c.bytes, "b\n"}));
        EXPECT_EQ(skippedNames(r), std::vector<std::string>{}) << c.what;
        EXPECT_EQ(r.silent, c.silent) << c.what;
        EXPECT_EQ(r.text, "a\nb\n") << c.what;
        EXPECT_EQ(bands(r).size(), 2u) << c.what;
    }
}

// The UTF-8 warning only for what a panel's UTF-8 looks like, not for code
// page text that happens to form UTF-8.
TEST(TicketRender, Utf8WarningOnlyForImplausibleText) {
    struct Case {
        const char* what;
        int page;
        std::string bytes;
        size_t counted;
    };
    const Case cases[] = {
        {"PC850 Íñigo (D6 A4)", 2, "\xD6\xA4igo", 0},
        {"PC850 box corners (CD BB, CD BC)", 2, "\xCD\xBB\xCD\xBC", 0},
        {"UTF-8 ñ and á on PC850", 2, "\xC3\xB1" "and\xC3\xA1", 2},
        {"UTF-8 euro sign", 19, "\xE2\x82\xAC", 1},
        {"UTF-8 on WPC1252", 16, "Cami\xC3\xB3n", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(renderOk(bytesOf({B({ESC, 't', c.page}), c.bytes, "\n"})).utf8Sequences, c.counted) << c.what;
    }
    // A printer switched to UTF-8 (FS ( C) reads it as letters, with no warning.
    const Rendering r = renderOk(bytesOf({B({FS, '(', 'C', 2, 0, 48, 2}), "Cami\xC3\xB3n \xE2\x82\xAC\n"}));
    EXPECT_EQ(r.text, "Camión €\n");
    EXPECT_EQ(r.utf8Sequences, 0u);
}

// Bar codes at the printer's height and module width, aligned, with their
// human-readable line where GS H asks for it.
TEST(TicketRender, BarCodes) {
    struct Case {
        const char* what;
        std::string command;  // after GS k
        int modules;          // the symbol's width in modules, or 0 when not fixed here
        const char* text;     // the line --text gives
        const char* hri;
    };
    const Case cases[] = {
        {"UPC-A", B({0}) + "01234567890" + B({0}), 95, "[código de barras UPC-A: 01234567890]", "012345678905"},
        {"UPC-E", B({66, 6}) + "123456", 51, "[código de barras UPC-E: 123456]", "01234565"},
        {"EAN-13", B({67, 12}) + "779000100001", 95, "[código de barras EAN-13: 779000100001]", "7790001000019"},
        {"EAN-8", B({3}) + "1234567" + B({0}), 67, "[código de barras EAN-8: 1234567]", "12345670"},
        {"CODE39", B({69, 6}) + "*0042*", 0, "[código de barras CODE39: 0042]", "*0042*"},
        {"ITF", B({5}) + "123456" + B({0}), 0, "[código de barras ITF: 123456]", "123456"},
        {"CODABAR", B({71, 6}) + "A1234B", 0, "[código de barras CODABAR: A1234B]", "A1234B"},
        {"CODE93", B({72, 4}) + "AB12", 0, "[código de barras CODE93: AB12]", "AB12"},
        {"CODE128 set B", B({73, 6}) + "{BAb12", 0, "[código de barras CODE128: Ab12]", "Ab12"},
        {"CODE128 set C", B({73, 4, '{', 'C', 12, 34}), 0, "[código de barras CODE128: 1234]", "1234"},
    };
    for (const Case& c : cases) {
        // 2 dots a module, 50 high, centred, HRI below in font A.
        const Rendering r = renderOk(bytesOf({B({ESC, 'a', 1, GS, 'w', 2, GS, 'h', 50, GS, 'H', 2, GS, 'k'}), c.command}));
        EXPECT_TRUE(r.skipped.empty()) << c.what;
        EXPECT_TRUE(r.notes.empty()) << c.what << ": " << (r.notes.empty() ? "" : r.notes[0].name);
        EXPECT_EQ(r.text, std::string(c.text) + "\n" + c.hri + "\n") << c.what;
        const auto b = bands(r);
        ASSERT_EQ(b.size(), 2u) << c.what;
        EXPECT_EQ(b[0].top, 0) << c.what;
        EXPECT_EQ(b[0].bottom, 50) << c.what;
        const int w = b[0].right - b[0].left;
        if (c.modules > 0) {
            EXPECT_EQ(w, 2 * c.modules) << c.what;
        }
        EXPECT_EQ(w % 2, 0) << c.what;
        EXPECT_LE(std::abs(b[0].left - (576 - b[0].right)), 2) << c.what << " centred";
        EXPECT_EQ(r.height, 50 + 24) << c.what << ": the bars and one line of HRI";
    }
    // HRI above and below; none by default.
    EXPECT_EQ(renderOk(bytesOf({B({GS, 'H', 3, GS, 'k', 4}), "12", B({0})})).text,
              "*12*\n[código de barras CODE39: 12]\n*12*\n");
    EXPECT_EQ(renderOk(bytesOf({B({GS, 'k', 4}), "12", B({0})})).height, 162);

    // What the printer refuses it does not print; the renderer says why.
    struct Refused {
        const char* what;
        std::string bytes;
    };
    const Refused refused[] = {
        {"letters in an EAN-13", B({GS, 'k', 2}) + "ABCDEFGHIJKL" + B({0})},
        {"an EAN-8 of five digits", B({GS, 'k', 3}) + "12345" + B({0})},
        {"CODE128 without its set", B({GS, 'k', 73, 4}) + "ABCD"},
        {"wider than the paper", B({GS, 'w', 6, GS, 'k', 73, 42}) + "{B" + std::string(40, 'x')},
    };
    for (const auto& c : refused) {
        const Rendering r = renderOk(bytesOf({c.bytes, "a\n"}));
        EXPECT_EQ(r.notes.size(), 1u) << c.what;
        EXPECT_TRUE(r.skipped.empty()) << c.what;
        EXPECT_EQ(r.text, "a\n") << c.what;
    }
}

// A drawn QR reads back to its data with a separate decoder; module size and
// position are the printer's.
TEST(TicketRender, QrCodeDecodesBack) {
    const std::string data = "https://afip.example/fe/qr/?p=eyJ2ZXIiOjEsImZlY2hhIjoiMjAyNi0xMi0xNiJ9";
    const int len = static_cast<int>(data.size()) + 3;
    const Rendering r = renderOk(bytesOf({
        B({ESC, 'a', 1}),
        B({GS, '(', 'k', 4, 0, 49, 65, 50, 0}),                     // model 2
        B({GS, '(', 'k', 3, 0, 49, 67, 5}),                         // 5 dots a module
        B({GS, '(', 'k', 3, 0, 49, 69, 49}),                        // level M
        B({GS, '(', 'k', len & 255, len >> 8, 49, 80, 48}), data,  // store
        B({GS, '(', 'k', 3, 0, 49, 81, 48}),                        // print
    }));
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_EQ(decodeQR(r), std::vector<std::string>{data});
    const auto b = bands(r);
    ASSERT_EQ(b.size(), 1u);
    const int side = b[0].right - b[0].left;
    EXPECT_EQ(side % 5, 0);
    EXPECT_EQ(b[0].bottom - b[0].top, side);
    EXPECT_LE(std::abs(b[0].left - (576 - b[0].right)), 5);
    EXPECT_EQ(textLines(r), std::vector<std::string>{"[QR: " + data + "]"});

    // PDF417: 2 dots a module, rows 3 modules high.
    const Rendering p = renderOk(bytesOf({B({GS, '(', 'k', 3, 0, 48, 67, 2}), B({GS, '(', 'k', 3, 0, 48, 68, 3}),
                                          B({GS, '(', 'k', 8, 0, 48, 80, 48}), "Mesa4",
                                          B({GS, '(', 'k', 3, 0, 48, 81, 48})}));
    EXPECT_TRUE(p.skipped.empty());
    EXPECT_EQ(p.text, "[PDF417: Mesa4]\n");
    ASSERT_EQ(bands(p).size(), 1u);
    EXPECT_EQ(p.height % 6, 0);
    EXPECT_GE(p.height, 3 * 6);
}

// The image commands dot for dot: a 16 x 3 pattern sent each way lands on
// exactly the dots it names.
TEST(TicketRender, ImagesDotForDot) {
    // Rows of the pattern, most significant bit at the left.
    const std::vector<std::string> pattern = {"1000000011111111", "0100000010101010", "0010000000000001"};
    auto expectPattern = [&](const Rendering& r, int x0, int y0, int sx, int sy, const char* what) {
        for (int y = 0; y < 3 * sy; ++y)
            for (int x = 0; x < 16 * sx; ++x) {
                const bool ink = pattern[static_cast<size_t>(y / sy)][static_cast<size_t>(x / sx)] == '1';
                ASSERT_EQ(r.dots[static_cast<size_t>((y0 + y) * r.width + x0 + x)] == 0, ink)
                    << what << " at " << x << "," << y;
            }
        // Nothing else is inked.
        size_t inked = 0;
        for (auto d : r.dots) inked += d == 0;
        size_t want = 0;
        for (const auto& row : pattern)
            for (char c : row) want += c == '1';
        EXPECT_EQ(inked, want * static_cast<size_t>(sx * sy)) << what;
    };
    const std::string rows = B({0x80, 0xFF, 0x40, 0xAA, 0x20, 0x01});  // the pattern, 2 bytes a row
    // By columns, top bit first: each column one byte (rows 0-2 in bits 7-5).
    std::string cols;
    for (int x = 0; x < 16; ++x) {
        int v = 0;
        for (int y = 0; y < 3; ++y)
            if (pattern[static_cast<size_t>(y)][static_cast<size_t>(x)] == '1') v |= 0x80 >> y;
        cols.push_back(static_cast<char>(v));
    }
    std::string cols24;  // 24-dot columns: three bytes each
    for (char c : cols) cols24 += std::string{c, 0, 0};

    expectPattern(renderOk(bytesOf({B({GS, 'v', '0', 0, 2, 0, 3, 0}), rows})), 0, 0, 1, 1, "GS v 0");
    expectPattern(renderOk(bytesOf({B({GS, 'v', '0', 3, 2, 0, 3, 0}), rows})), 0, 0, 2, 2, "GS v 0 quadruple");
    expectPattern(renderOk(bytesOf({B({ESC, 'a', 2, GS, 'v', '0', 1, 2, 0, 3, 0}), rows})), 576 - 32, 0, 2, 1,
                  "GS v 0 double width, right-aligned");
    expectPattern(renderOk(bytesOf({B({ESC, '*', 33, 16, 0}), cols24, "\n"})), 0, 0, 1, 1, "ESC * 33");
    expectPattern(renderOk(bytesOf({B({ESC, '*', 32, 16, 0}), cols24, "\n"})), 0, 0, 2, 1, "ESC * 32");
    expectPattern(renderOk(bytesOf({B({ESC, '*', 1, 16, 0}), cols, "\n"})), 0, 24 - 24, 1, 3, "ESC * 1");
    expectPattern(renderOk(bytesOf({B({ESC, '*', 0, 16, 0}), cols, "\n"})), 0, 0, 2, 3, "ESC * 0");
    // GS ( L: store in the print buffer (raster 112, columns 113), then print.
    const std::string print = B({GS, '(', 'L', 2, 0, 48, 50});
    expectPattern(renderOk(bytesOf({B({GS, '(', 'L', 16, 0, 48, 112, 48, 1, 1, 49, 16, 0, 3, 0}), rows, print})), 0, 0,
                  1, 1, "GS ( L 112");
    expectPattern(renderOk(bytesOf({B({GS, '(', 'L', 16, 0, 48, 112, 48, 2, 2, 49, 16, 0, 3, 0}), rows, print})), 0, 0,
                  2, 2, "GS ( L 112 scaled");
    expectPattern(renderOk(bytesOf({B({GS, '8', 'L', 16, 0, 0, 0, 48, 112, 48, 1, 1, 49, 16, 0, 3, 0}), rows, print})),
                  0, 0, 1, 1, "GS 8 L 112");
    expectPattern(renderOk(bytesOf({B({GS, '(', 'L', 26, 0, 48, 113, 48, 1, 1, 49, 16, 0, 3, 0}), cols, print})), 0,
                  0, 1, 1, "GS ( L 113");
    // Defined under a key and printed by it.
    expectPattern(renderOk(bytesOf({B({GS, '(', 'L', 17, 0, 48, 67, 48, 'L', 'G', 1, 16, 0, 3, 0, 49}), rows,
                                    B({GS, '(', 'L', 6, 0, 48, 69, 'L', 'G', 1, 1})})),
                  0, 0, 1, 1, "GS ( L 67 and 69");
    // GS * 2 1 (16 x 8 dots by columns) and GS / 0.
    std::string down;
    for (char c : cols) down.push_back(c);
    expectPattern(renderOk(bytesOf({B({GS, '*', 2, 1}), down, B({GS, '/', 0})})), 0, 0, 1, 1, "GS * and GS /");

    // A header that promises far more than follows sizes nothing by itself.
    for (int fn : {112, 113, 67}) {
        const std::string head = fn == 67 ? B({GS, '(', 'L', 17, 0, 48, 67, 48, 'L', 'G', 1, 255, 255, 255, 255, 49})
                                          : B({GS, '(', 'L', 16, 0, 48, fn, 48, 1, 1, 49, 255, 255, 255, 255});
        const Rendering r = renderOk(bytesOf({head, rows, print}));
        EXPECT_LT(r.dots.size(), 576u * 100) << fn;
    }
    // A key never defined here: a note, nothing drawn.
    const Rendering nv = renderOk(bytesOf({B({GS, '(', 'L', 6, 0, 48, 69, 'A', '1', 1, 1}), B({FS, 'p', 1, 0})}));
    EXPECT_EQ(nv.notes.size(), 2u);
    EXPECT_TRUE(nv.skipped.empty());
}

// A ticket with every kind of picture, checked by eye once: logo, bar code,
// QR, PDF417, an ESC * strip.
TEST(TicketRender, PicturesFixture) {
    Bytes in = bytesOf({B({ESC, '@', ESC, 'a', 1})});
    // A logo: a 96 x 48 frame with a diagonal, as GS v 0.
    std::string logo = B({GS, 'v', '0', 0, 12, 0, 48, 0});
    for (int y = 0; y < 48; ++y)
        for (int xb = 0; xb < 12; ++xb) {
            int v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                const int x = xb * 8 + bit;
                if (y < 3 || y > 44 || x < 3 || x > 92 || std::abs(x - 2 * y) < 2) v |= 0x80 >> bit;
            }
            logo.push_back(static_cast<char>(v));
        }
    const std::string qr = "https://velmora.example/t/0042";
    const int qlen = static_cast<int>(qr.size()) + 3;
    std::string strip = B({ESC, '3', 24, ESC, '*', 33, 48, 0});
    for (int x = 0; x < 48; ++x) strip += std::string{static_cast<char>(x % 2 ? 0xF0 : 0x0F), static_cast<char>(0xFF), 0};
    in = bytesOf({std::string(in.begin(), in.end()), logo, "LA PARRILLA\n",
                  B({GS, 'H', 2, GS, 'h', 60, GS, 'w', 2, GS, 'k', 67, 12}), "779000100001",
                  B({GS, '(', 'k', 3, 0, 49, 67, 4, GS, '(', 'k', qlen, 0, 49, 80, 48}), qr,
                  B({GS, '(', 'k', 3, 0, 49, 81, 48}),
                  B({GS, '(', 'k', 8, 0, 48, 80, 48}), "Mesa4", B({GS, '(', 'k', 3, 0, 48, 81, 48}), "\n",
                  strip, "\n", B({ESC, '2'}), "fin\n", B({GS, 'V', 66, 0})});
    const Rendering r = renderOk(in, 58);
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_TRUE(r.notes.empty());
    expectMatchesFixture(r, "pictures-58.png");
}

}  // namespace
}  // namespace velmora::ticket
