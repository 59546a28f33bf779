#include <windows.h>

#include "app/cli/CliMain.h"

namespace galyx {

ConsoleInfo PrepareConsole() {
    ConsoleInfo info;
    // The program's text is UTF-8; the console shows it so.
    SetConsoleOutputCP(CP_UTF8);
    DWORD mode = 0;
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    // Redraws in place need a console that takes VT sequences (Windows 10 and later).
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        info.outIsTerminal = SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    info.inIsTerminal = in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode);
    return info;
}

TerminalSize QueryTerminalSize() {
    TerminalSize size;
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    // The window onto the buffer is what the user sees.
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        size.columns = info.srWindow.Right - info.srWindow.Left + 1;
        size.rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    }
    return size;
}

}  // namespace galyx
