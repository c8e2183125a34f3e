// A reader thread stopped as in a suspended process: SuspendThread holds it
// while WinHTTP's own threads go on receiving.
#include <windows.h>

#include "api/paused_reader.h"

namespace velmora::testing {
namespace {

class SuspendStopper : public ThreadStopper {
public:
    ~SuspendStopper() override {
        if (reader_ != nullptr) CloseHandle(reader_);
    }
    void markReader() override {
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &reader_, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    }
    void stop() override { SuspendThread(reader_); }
    void resume() override { ResumeThread(reader_); }

private:
    HANDLE reader_ = nullptr;
};

TEST(HttpPause, AnAnswerThatCameWhileSuspendedPastTheLimitIsRead) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the server answered during the suspension" : "nothing came");
        SuspendStopper stopper;
        expectPausedReaderReadsWhatCame(stopper, answers);
    }
}

}  // namespace
}  // namespace velmora::testing
