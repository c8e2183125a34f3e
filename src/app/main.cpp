#include <cstdio>

#include "app/buildinfo.h"

#ifdef _WIN32
int wmain(int, wchar_t**) {
#else
int main() {
#endif
    std::printf("Velmora Print Agent %s (%s)\n", velmora::app::kVersion, velmora::app::kPlatform);
    return 0;
}
