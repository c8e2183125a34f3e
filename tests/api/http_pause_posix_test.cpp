// A reader thread stopped as by SIGSTOP: a signal handler that waits on a
// semaphore holds the thread while the rest of the process goes on.
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "api/paused_reader.h"

namespace velmora::testing {
namespace {

sem_t gResume;
std::atomic<bool> gHeld{false};

void holdHere(int) {
    gHeld.store(true);
    while (sem_wait(&gResume) != 0) {
    }
    gHeld.store(false);
}

class SignalStopper : public ThreadStopper {
public:
    SignalStopper() {
        sem_init(&gResume, 0, 0);
        struct sigaction sa {};
        sa.sa_handler = holdHere;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGUSR2, &sa, &old_);
    }
    ~SignalStopper() override {
        sigaction(SIGUSR2, &old_, nullptr);
        sem_destroy(&gResume);
    }
    void markReader() override { reader_ = pthread_self(); }
    void stop() override {
        pthread_kill(reader_, SIGUSR2);
        while (!gHeld.load()) std::this_thread::yield();
    }
    void resume() override { sem_post(&gResume); }

private:
    pthread_t reader_{};
    struct sigaction old_ {};
};

TEST(HttpPause, AnAnswerThatCameWhileStoppedPastTheLimitIsRead) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "the server answered during the stop" : "nothing came");
        SignalStopper stopper;
        expectPausedReaderReadsWhatCame(stopper, answers);
    }
}

}  // namespace
}  // namespace velmora::testing
