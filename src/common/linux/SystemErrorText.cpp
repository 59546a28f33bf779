#include "common/SystemErrorText.h"

namespace galyx {

// The C library's text is in the locale's encoding, UTF-8 on every desktop
// this runs on, and carries no trailing period.
std::string SystemErrorText(std::error_code code) { return code.message(); }

}  // namespace galyx
