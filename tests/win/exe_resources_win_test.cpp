// The built exe carries what Windows shows of a program: the version record
// (Explorer's properties, Task Manager's description), the icon and the
// manifest. Read back from the file as Windows reads it.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The exe's path in the build tree, a Unix path that Wine sees on drive Z:.
// VELMORA_EXE_UNDER_TEST names another copy: the signing test reads the
// signed exe, whose certificate table must leave every resource readable.
std::wstring exePath() {
    const char* path = std::getenv("VELMORA_EXE_UNDER_TEST");
    if (path == nullptr || *path == '\0') path = VELMORA_AGENT_EXE;
    std::wstring out = L"Z:";
    for (const char* p = path; *p != '\0'; ++p) out.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
    return out;
}

struct Module {
    HMODULE h = LoadLibraryExW(exePath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ~Module() {
        if (h != nullptr) FreeLibrary(h);
    }
};

std::vector<std::uint8_t> resource(HMODULE m, LPCWSTR type, LPCWSTR name) {
    HRSRC r = FindResourceW(m, name, type);
    if (r == nullptr) return {};
    HGLOBAL g = LoadResource(m, r);
    const auto* p = static_cast<const std::uint8_t*>(LockResource(g));
    if (p == nullptr) return {};
    return {p, p + SizeofResource(m, r)};
}

std::wstring widen(const char* s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

TEST(ExeResources, VersionRecord) {
    Module m;
    ASSERT_NE(m.h, nullptr) << "LoadLibraryExW: " << GetLastError();
    // VerQueryValueW may write into the block, so it works on a copy.
    std::vector<std::uint8_t> block = resource(m.h, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1));  // RT_VERSION
    ASSERT_FALSE(block.empty());

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    int major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(VELMORA_VERSION_TEXT, "%d.%d.%d", &major, &minor, &patch), 3);
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(major << 16 | minor));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(patch << 16));
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    struct Translation {
        WORD lang, codePage;
    }* tr = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&tr), &len));
    ASSERT_GE(len, sizeof(Translation));
    EXPECT_EQ(PRIMARYLANGID(tr->lang), LANG_SPANISH);

    wchar_t prefix[64];
    swprintf(prefix, 64, L"\\StringFileInfo\\%04x%04x\\", tr->lang, tr->codePage);
    auto value = [&](const wchar_t* name) -> std::wstring {
        wchar_t* text = nullptr;
        UINT n = 0;
        if (!VerQueryValueW(block.data(), (std::wstring(prefix) + name).c_str(), reinterpret_cast<void**>(&text), &n)) {
            return L"(ninguno)";
        }
        return text;
    };
    EXPECT_EQ(value(L"ProductName"), L"Velmora Print Agent");
    // The publisher, as the file's properties show it.
    EXPECT_EQ(value(L"CompanyName"), L"Velmora");
    EXPECT_EQ(value(L"FileVersion"), widen(VELMORA_VERSION_TEXT));
    EXPECT_EQ(value(L"ProductVersion"), widen(VELMORA_VERSION_TEXT));
    // The accent survives the resource compiler: the text is UTF-16, not Latin-1 bytes.
    EXPECT_EQ(value(L"FileDescription"), L"Agente de impresi\u00f3n de Velmora");
    EXPECT_EQ(value(L"OriginalFilename"), L"velmora-print-agent.exe");
}

TEST(ExeResources, IconIsTheTrayDisc) {
    Module m;
    ASSERT_NE(m.h, nullptr);
    const auto group = resource(m.h, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1));  // RT_GROUP_ICON
    // GRPICONDIR: reserved, type 1, count 1; then one 14-byte entry of 32 x 32 at 32 bits.
    ASSERT_EQ(group.size(), 6u + 14u);
    EXPECT_EQ(group[2] | group[3] << 8, 1);
    EXPECT_EQ(group[4] | group[5] << 8, 1);
    EXPECT_EQ(group[6], 32);
    EXPECT_EQ(group[7], 32);
    EXPECT_EQ(group[12] | group[13] << 8, 32);
    const int id = group[18] | group[19] << 8;
    const auto image = resource(m.h, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(id));  // RT_ICON
    ASSERT_GT(image.size(), 8u);
    EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 4), "PNG");

    // And the shell takes it as the program's icon.
    HICON large = nullptr;
    EXPECT_EQ(ExtractIconExW(exePath().c_str(), 0, &large, nullptr, 1), 1u);
    if (large != nullptr) DestroyIcon(large);
}

TEST(ExeResources, Manifest) {
    Module m;
    ASSERT_NE(m.h, nullptr);
    const auto bytes = resource(m.h, MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));  // RT_MANIFEST, the process's
    const std::string xml(bytes.begin(), bytes.end());
    EXPECT_NE(xml.find(R"(level="asInvoker")"), std::string::npos);
    EXPECT_NE(xml.find(">PerMonitorV2, PerMonitor</dpiAwareness>"), std::string::npos);
    for (const char* os : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}) {
        EXPECT_NE(xml.find(os), std::string::npos) << os;
    }
}

}  // namespace
