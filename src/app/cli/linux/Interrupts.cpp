/*
 * Turns SIGINT and SIGTERM into calls of a callback on an ordinary thread. The handler puts one
 * byte into a pipe, and the reader thread makes one call for each. Stop sends its own byte down
 * the same pipe, so signals written earlier are still delivered. The pipe's descriptor and the
 * signal actions belong to the whole process, so only one source may run at a time.
 */
#include "app/cli/Interrupts.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace galyx {
namespace {

// The signal handler may only write to a pipe; a thread of ours reads it and
// calls back outside signal context.
std::atomic<int> signalPipe{-1};

void OnSignal(int) {
    // write may change errno under the code that the signal interrupted.
    const int saved = errno;
    const int fd = signalPipe.load();
    if (fd >= 0) {
        const char byte = 'i';
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

class SignalInterrupts final : public IInterruptSource {
public:
    ~SignalInterrupts() override { Stop(); }

    void Start(std::function<void()> onInterrupt) override {
        Stop();
        // Without a pipe no handler is installed, and the signals keep their former effect.
        if (::pipe2(fds_, O_CLOEXEC) != 0) return;
        signalPipe = fds_[1];
        struct sigaction action {};
        action.sa_handler = &OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &action, &oldInt_);
        ::sigaction(SIGTERM, &action, &oldTerm_);
        reader_ = std::thread([this, onInterrupt = std::move(onInterrupt)] {
            for (;;) {
                char byte = 0;
                const ssize_t n = ::read(fds_[0], &byte, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0 || byte == 'q') return;
                onInterrupt();
            }
        });
        running_ = true;
    }

    void Stop() override {
        if (!running_) return;
        running_ = false;
        ::sigaction(SIGINT, &oldInt_, nullptr);
        ::sigaction(SIGTERM, &oldTerm_, nullptr);
        signalPipe = -1;
        const char quit = 'q';
        [[maybe_unused]] const ssize_t n = ::write(fds_[1], &quit, 1);
        // The reader must be gone before its descriptor is closed. The callback must not call
        // Stop, as the thread would then join itself.
        reader_.join();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }

private:
    int fds_[2] = {-1, -1};
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    std::thread reader_;
    bool running_ = false;
};

}  // namespace

std::unique_ptr<IInterruptSource> CreateConsoleInterrupts() { return std::make_unique<SignalInterrupts>(); }

}  // namespace galyx
