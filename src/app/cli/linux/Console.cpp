/*
 * Tells the console updater whether its input and output are terminals, and how large the output's
 * window is.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/cli/CliMain.h"

namespace galyx {

ConsoleInfo PrepareConsole() {
    ConsoleInfo info;
    const char* term = std::getenv("TERM");
    // A "dumb" terminal does not move the cursor.
    info.outIsTerminal = ::isatty(STDOUT_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
    info.inIsTerminal = ::isatty(STDIN_FILENO) == 1;
    return info;
}

TerminalSize QueryTerminalSize() {
    TerminalSize size;
    winsize w{};
    // A terminal may report 0 by 0 when its size was never set; the defaults of TerminalSize then
    // stay.
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &w) == 0 && w.ws_col > 0 && w.ws_row > 0) {
        size.columns = w.ws_col;
        size.rows = w.ws_row;
    }
    return size;
}

}  // namespace galyx
