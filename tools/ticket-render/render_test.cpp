#include "render.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace velmora::ticket {
namespace {

constexpr int ESC = 0x1B, GS = 0x1D;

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

}  // namespace
}  // namespace velmora::ticket
