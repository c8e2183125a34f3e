// The floor for the agent's idle memory under Wine: a windowed exe, built the
// same way (static, -mwindows), that only waits.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    Sleep(INFINITE);
    return 0;
}
