#pragma once
#include <string>
#include <system_error>

namespace galyx {

// The system's description of `code` for the user, as UTF-8, without the
// trailing line break and period, so it can follow a colon in a message. On
// Windows a system error is described by the system in the user's language;
// elsewhere it is the C library's text.
std::string SystemErrorText(std::error_code code);

}  // namespace galyx
