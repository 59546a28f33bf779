#pragma once
#include <string>

namespace galyx {

// Instrument file names travel as 8-bit text in one fixed single-byte code
// page. A character without a form in it becomes '?'.
std::string ToWireText(const std::string& utf8);
std::string FromWireText(const std::string& bytes);
// False when some character has no form in the code page.
bool IsRepresentable(const std::string& utf8);

}  // namespace galyx
