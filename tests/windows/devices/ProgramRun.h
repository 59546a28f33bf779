#pragma once
// Running one of the unmodified Windows programs from a test: the child
// process, its console output, its dialog and message boxes. Every wait is
// bounded by a limit that only guards against a hang; the program keeps its
// own time (its 20 s and 31 s waits pass as they would for a user).
#include <windows.h>

#include <string>
#include <thread>

#include "windows/WindowProbe.h"

namespace galyx::devices {

class ProgramRun {
public:
    ProgramRun() = default;
    ~ProgramRun() { End(); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Starts `exe` with `arguments`; with `captureOutput` its standard output
    // and error are read into Output() and Errors().
    bool Start(const std::wstring& exe, const std::wstring& arguments, bool captureOutput) {
        std::wstring command = L"\"" + exe + L"\" " + arguments;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        HANDLE outWrite = nullptr, errWrite = nullptr;
        if (captureOutput) {
            SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
            if (!CreatePipe(&outRead_, &outWrite, &inherit, 0) ||
                !CreatePipe(&errRead_, &errWrite, &inherit, 0))
                return false;
            SetHandleInformation(outRead_, HANDLE_FLAG_INHERIT, 0);
            SetHandleInformation(errRead_, HANDLE_FLAG_INHERIT, 0);
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
            si.hStdOutput = outWrite;
            si.hStdError = errWrite;
        }
        const BOOL started =
            CreateProcessW(nullptr, command.data(), nullptr, nullptr, captureOutput ? TRUE : FALSE,
                           CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi_);
        if (outWrite) CloseHandle(outWrite);
        if (errWrite) CloseHandle(errWrite);
        if (!started) return false;
        if (captureOutput) {
            outReader_ = std::thread([this] { Drain(outRead_, output_); });
            errReader_ = std::thread([this] { Drain(errRead_, errors_); });
        }
        return true;
    }

    // Waits for the end; the exit code, or ~0 when it did not end in time.
    DWORD Wait(DWORD limitMs) {
        if (!pi_.hProcess || WaitForSingleObject(pi_.hProcess, limitMs) != WAIT_OBJECT_0) return ~0u;
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        DWORD code = ~0u;
        GetExitCodeProcess(pi_.hProcess, &code);
        return code;
    }

    // Ends a child that a failed test left running (only this test's own).
    void End() {
        if (pi_.hProcess && WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pi_.hProcess, 1);
            WaitForSingleObject(pi_.hProcess, 30000);
        }
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        for (HANDLE* h : {&pi_.hProcess, &pi_.hThread, &outRead_, &errRead_}) {
            if (*h) CloseHandle(*h);
            *h = nullptr;
        }
    }

    DWORD Id() const { return pi_.dwProcessId; }
    const std::string& Output() const { return output_; }
    const std::string& Errors() const { return errors_; }

private:
    static void Drain(HANDLE pipe, std::string& into) {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) into.append(buffer, n);
    }

    PROCESS_INFORMATION pi_ = {};
    HANDLE outRead_ = nullptr;
    HANDLE errRead_ = nullptr;
    std::thread outReader_;
    std::thread errReader_;
    std::string output_;
    std::string errors_;
};

}  // namespace galyx::devices
