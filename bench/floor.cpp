// The floor of the whole path for the performance sheet: a program that stays
// running with one connection to CUPS and submits each job's bytes RAW the
// moment they arrive, with no HTTP, no journal and no process start per job.
//
//   velmora_floor QUEUE     reads frames "<length>\n<bytes>" on standard input,
//                           submits each at once, and writes "ok\n" or "error\n"
//                           per frame on standard output.
//
// Inside the printing test environment (CUPS_SERVER names its server).
#include <cups/cups.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "uso: velmora_floor COLA\n");
        return 2;
    }
    const char* queue = argv[1];
    http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr);
    if (!http) {
        std::fprintf(stderr, "velmora_floor: sin conexión con CUPS: %s\n", cupsLastErrorString());
        return 1;
    }
    std::string data;
    for (;;) {
        unsigned long len = 0;
        if (std::scanf("%lu", &len) != 1 || std::getchar() != '\n') break;
        data.resize(len);
        if (std::fread(data.data(), 1, len, stdin) != len) break;
        bool ok = false;
        int id = cupsCreateJob(http, queue, "floor", 0, nullptr);
        if (id > 0 && cupsStartDocument(http, queue, id, "floor", CUPS_FORMAT_RAW, 1) == HTTP_STATUS_CONTINUE &&
            cupsWriteRequestData(http, data.data(), data.size()) == HTTP_STATUS_CONTINUE) {
            ok = cupsFinishDocument(http, queue) == IPP_STATUS_OK;
        }
        std::fputs(ok ? "ok\n" : "error\n", stdout);
        std::fflush(stdout);
    }
    httpClose(http);
    return 0;
}
