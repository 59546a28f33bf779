// Every Windows program imports only DLLs that Windows loads from its own
// folder whatever lies beside the program: the known DLLs, and comctl32,
// which the programs' manifest binds to the system's side-by-side copy. A DLL
// outside that list saved next to the program (in the Downloads folder, say)
// would be loaded at start-up with the user's rights.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "usb/windows/WideText.h"

namespace galyx {
namespace {

// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows
// 10 and 11, and ntdll, which is always mapped first.
const std::set<std::string> kKnownDlls = {
    "advapi32.dll", "clbcatq.dll",  "combase.dll",  "comdlg32.dll", "coml2.dll",    "difxapi.dll",
    "gdi32.dll",    "gdiplus.dll",  "imagehlp.dll", "imm32.dll",    "kernel32.dll", "msctf.dll",
    "msvcrt.dll",   "normaliz.dll", "nsi.dll",      "ole32.dll",    "oleaut32.dll", "psapi.dll",
    "rpcrt4.dll",   "sechost.dll",  "setupapi.dll", "shcore.dll",   "shell32.dll",  "shlwapi.dll",
    "user32.dll",   "wldap32.dll",  "ws2_32.dll",   "ntdll.dll"};
// Bound by the manifest to the system's copy of version 6.
const std::string kManifestBound = "comctl32.dll";

struct Program {
    const char* name;
    const char* path;
};
const Program kPrograms[] = {
    {"galyx-updater.exe", GALYX_UPDATER_EXE},
    {"galyx-updater-cli.exe", GALYX_CLI_EXE},
    {"galyx-updater-sim.exe", GALYX_SIM_EXE},
    {"galyx-bundle.exe", GALYX_BUNDLE_EXE},
};

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The DLL names of a PE32+ file's import and delay-import directories, read
// with every offset checked against the file.
class PeImports {
public:
    explicit PeImports(std::vector<std::uint8_t> bytes) : b_(std::move(bytes)) {}

    // Empty when the file is read whole; otherwise what was wrong with it.
    std::string Read(std::vector<std::string>& imports, std::vector<std::string>& delayImports) {
        IMAGE_DOS_HEADER dos;
        if (!Copy(0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) return "no DOS header";
        IMAGE_NT_HEADERS64 nt;
        if (!Copy(static_cast<std::size_t>(dos.e_lfanew), nt) || nt.Signature != IMAGE_NT_SIGNATURE)
            return "no PE header";
        if (nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) return "not a 64-bit image";
        const std::size_t sectionsAt = static_cast<std::size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                                       nt.FileHeader.SizeOfOptionalHeader;
        for (unsigned i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER section;
            if (!Copy(sectionsAt + i * sizeof section, section)) return "section table cut short";
            sections_.push_back(section);
        }
        const auto& dirs = nt.OptionalHeader.DataDirectory;
        if (nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT) return "too few directories";
        std::string why = Names<IMAGE_IMPORT_DESCRIPTOR>(dirs[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress, imports);
        if (!why.empty()) return why;
        return Names<IMAGE_DELAYLOAD_DESCRIPTOR>(dirs[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].VirtualAddress, delayImports);
    }

private:
    template <typename T>
    bool Copy(std::size_t at, T& out) const {
        if (at > b_.size() || sizeof out > b_.size() - at) return false;
        std::memcpy(&out, b_.data() + at, sizeof out);
        return true;
    }

    std::optional<std::size_t> FileOffset(DWORD rva) const {
        for (const IMAGE_SECTION_HEADER& s : sections_) {
            const DWORD size = std::max(s.Misc.VirtualSize, s.SizeOfRawData);
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size && rva - s.VirtualAddress < s.SizeOfRawData)
                return static_cast<std::size_t>(s.PointerToRawData) + (rva - s.VirtualAddress);
        }
        return std::nullopt;
    }

    std::optional<std::string> Text(DWORD rva) const {
        const std::optional<std::size_t> at = FileOffset(rva);
        if (!at) return std::nullopt;
        std::string text;
        for (std::size_t i = *at; i < b_.size(); ++i) {
            if (b_[i] == 0) return text;
            text += static_cast<char>(b_[i]);
        }
        return std::nullopt;
    }

    static DWORD NameOf(const IMAGE_IMPORT_DESCRIPTOR& d) { return d.Name; }
    static DWORD NameOf(const IMAGE_DELAYLOAD_DESCRIPTOR& d) { return d.DllNameRVA; }

    // The names of a table of descriptors that ends in an all-zero one.
    template <typename Descriptor>
    std::string Names(DWORD rva, std::vector<std::string>& out) const {
        if (rva == 0) return {};
        const std::optional<std::size_t> at = FileOffset(rva);
        if (!at) return "a directory lies outside every section";
        static const Descriptor zero{};
        for (std::size_t k = 0;; ++k) {
            Descriptor d;
            if (!Copy(*at + k * sizeof d, d)) return "a directory runs past the end of the file";
            if (std::memcmp(&d, &zero, sizeof d) == 0) return {};
            const std::optional<std::string> name = Text(NameOf(d));
            if (!name) return "a DLL name lies outside the file";
            out.push_back(Lower(*name));
        }
    }

    std::vector<std::uint8_t> b_;
    std::vector<IMAGE_SECTION_HEADER> sections_;
};

std::vector<std::uint8_t> ReadProgram(const char* path) {
    std::ifstream in(std::filesystem::path(Utf8ToWide(path)), std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Join(const std::vector<std::string>& names) {
    std::ostringstream out;
    for (const std::string& n : names) out << n << ' ';
    return out.str();
}

// The program's manifest (resource 1 of type 24) as text; empty without one.
std::string ManifestOf(const char* path) {
    const HMODULE image = LoadLibraryExW(Utf8ToWide(path).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!image) return {};
    std::string text;
    if (HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        if (HGLOBAL loaded = LoadResource(image, found)) {
            const char* bytes = static_cast<const char*>(LockResource(loaded));
            if (bytes) text.assign(bytes, SizeofResource(image, found));
        }
    }
    FreeLibrary(image);
    return text;
}

TEST(ImportTable, EveryProgramImportsOnlyDllsTheSystemLoadsFromItsOwnFolder) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        std::vector<std::string> imports, delayImports;
        const std::string why = PeImports(ReadProgram(program.path)).Read(imports, delayImports);
        ASSERT_EQ(why, "") << program.path;
        // The reader found the table: every program needs the kernel.
        ASSERT_NE(std::find(imports.begin(), imports.end(), "kernel32.dll"), imports.end()) << Join(imports);
        for (const std::string& dll : imports) {
            if (dll == kManifestBound) {
                EXPECT_NE(ManifestOf(program.path).find("Microsoft.Windows.Common-Controls"), std::string::npos)
                    << "imports comctl32.dll without the manifest that binds it to the system's copy";
                continue;
            }
            EXPECT_TRUE(kKnownDlls.count(dll)) << "imports " << dll << ", which is not a known DLL: " << Join(imports);
        }
        // A delay-loaded DLL is searched for when first used, by the same
        // rules a start-up import would have met without the known DLLs.
        EXPECT_TRUE(delayImports.empty()) << "delay-imports " << Join(delayImports);
    }
}

// A file the reader cannot make sense of says why rather than passing as a
// program without imports.
TEST(ImportTable, AFileThatIsNoProgramIsNotReadAsOneWithoutImports) {
    std::vector<std::string> imports, delayImports;
    EXPECT_NE(PeImports({}).Read(imports, delayImports), "");
    std::vector<std::uint8_t> cut = ReadProgram(GALYX_CLI_EXE);
    ASSERT_GT(cut.size(), 4096u);
    cut.resize(512);  // the headers, without the sections the table lies in
    EXPECT_NE(PeImports(cut).Read(imports, delayImports), "");
    EXPECT_TRUE(imports.empty());
}

}  // namespace
}  // namespace galyx
