#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace galyx::test {

using Bytes = std::vector<std::uint8_t>;

// Stands in for the instrument's endpoint pipe: two named pipes, one the
// program writes requests into and one it reads answers from, served by a
// thread. For every request the thread reads, `answer` decides what goes back
// (nothing when it returns false).
class PipeInstrument {
public:
    using Answer = std::function<bool(const Bytes& request, Bytes& reply)>;

    explicit PipeInstrument(Answer answer) : answer_(std::move(answer)) {
        static int serial = 0;
        const std::wstring base =
            L"\\\\.\\pipe\\galyx-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
        requestPath = base + L"-out";
        answerPath = base + L"-in";
        requests_ = CreateNamedPipeW(requestPath.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                     1, 64, 64, 0, nullptr);
        answers_ = CreateNamedPipeW(answerPath.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE | PIPE_WAIT, 1, 64, 64,
                                    0, nullptr);
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }

    ~PipeInstrument() { Stop(); }

    bool Valid() const { return requests_ != INVALID_HANDLE_VALUE && answers_ != INVALID_HANDLE_VALUE; }

    // Call after the program has opened both pipes.
    void Start() {
        thread_ = std::thread([this] { Serve(); });
    }

    // Ends the server and closes its ends: the program then sees the pipe gone.
    void Stop() {
        if (thread_.joinable()) {
            SetEvent(stop_);
            thread_.join();
        }
        Close(requests_);
        Close(answers_);
        Close(stop_);
    }

    std::vector<Bytes> Received() const { return received_; }

    std::wstring requestPath;
    std::wstring answerPath;

private:
    static void Close(HANDLE& h) {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }

    // One overlapped server transfer that gives way to Stop(); false when
    // stopped or failed.
    bool Transfer(bool write, HANDLE pipe, std::uint8_t* data, DWORD length, DWORD& count) {
        HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        OVERLAPPED record = {};
        record.hEvent = done;
        BOOL ok = write ? WriteFile(pipe, data, length, &count, &record) : ReadFile(pipe, data, length, &count, &record);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            HANDLE both[] = {done, stop_};
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) CancelIo(pipe);
            ok = GetOverlappedResult(pipe, &record, &count, TRUE);
        }
        CloseHandle(done);
        return ok && WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0;
    }

    void Serve() {
        for (;;) {
            std::uint8_t buffer[256];
            DWORD n = 0;
            if (!Transfer(false, requests_, buffer, sizeof buffer, n)) return;
            Bytes request(buffer, buffer + n);
            received_.push_back(request);
            Bytes reply;
            if (!answer_(request, reply)) continue;
            DWORD written = 0;
            if (!Transfer(true, answers_, reply.data(), static_cast<DWORD>(reply.size()), written)) return;
        }
    }

    Answer answer_;
    HANDLE requests_ = INVALID_HANDLE_VALUE;
    HANDLE answers_ = INVALID_HANDLE_VALUE;
    HANDLE stop_ = nullptr;
    std::thread thread_;
    std::vector<Bytes> received_;
};

}  // namespace galyx::test
