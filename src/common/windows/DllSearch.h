#pragma once

namespace galyx {

// Restricts where this process loads DLLs from to the system folder, so that
// a DLL saved beside the program (the Downloads folder, say) is never loaded
// in its place. Each Windows program calls it first thing in its entry point.
// Where the system lacks SetDefaultDllDirectories (Windows 7 without its
// loader update) the current folder at least is taken out of the search.
void RestrictDllSearchToSystemFolder();

}  // namespace galyx
