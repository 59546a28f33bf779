#pragma once
#include <optional>
#include <string>
#include <vector>

namespace galyx {

// The name policy of the extractor: a stored entry name ('\' already read as
// '/') cut into its components below the destination, or why it may not be
// extracted. Nothing may land outside the destination on any system the
// bundle is staged on, so the rules are Windows' as well as the host's: no
// absolute path, no "..", no ':' anywhere (a drive letter, which on Windows
// turns "folder\Z:name" into a path of drive Z:, or a data stream), no
// reserved device name (CON, NUL, COM1, ...) as any component with or
// without an extension, and no component that ends in a dot or a space
// (Windows drops those, so two names would become one).
std::optional<std::string> CheckEntryName(const std::string& name, std::vector<std::string>& parts);

}  // namespace galyx
