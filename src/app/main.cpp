#include <cstdio>

#include "app/buildinfo.h"

int main() {
    std::printf("Velmora Print Agent %s (%s)\n", velmora::app::kVersion, velmora::app::kPlatform);
    return 0;
}
