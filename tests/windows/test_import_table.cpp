// Every Windows program imports only DLLs that Windows loads from its own
// folder whatever lies beside the program: the known DLLs, and comctl32,
// which the programs' manifest binds to the system's side-by-side copy. A DLL
// outside that list saved next to the program (in the Downloads folder, say)
// would be loaded at start-up with the user's rights.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdio>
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
        importRva_ = dirs[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
        std::string why = Names<IMAGE_IMPORT_DESCRIPTOR>(importRva_, imports);
        if (!why.empty()) return why;
        return Names<IMAGE_DELAYLOAD_DESCRIPTOR>(dirs[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].VirtualAddress, delayImports);
    }

    // After Read: each function imported by name, as "dll!name" (those
    // imported by ordinal are left out).
    std::string Functions(std::vector<std::string>& out) const {
        if (importRva_ == 0) return {};
        const std::optional<std::size_t> at = FileOffset(importRva_);
        if (!at) return "the import directory lies outside every section";
        static const IMAGE_IMPORT_DESCRIPTOR zero{};
        for (std::size_t k = 0;; ++k) {
            IMAGE_IMPORT_DESCRIPTOR d;
            if (!Copy(*at + k * sizeof d, d)) return "the import directory runs past the end of the file";
            if (std::memcmp(&d, &zero, sizeof d) == 0) return {};
            const std::optional<std::string> dll = Text(d.Name);
            const DWORD thunks = d.OriginalFirstThunk ? d.OriginalFirstThunk : d.FirstThunk;
            const std::optional<std::size_t> thunksAt = FileOffset(thunks);
            if (!dll || !thunksAt) return "an import's names lie outside the file";
            for (std::size_t i = 0;; ++i) {
                ULONGLONG thunk;
                if (!Copy(*thunksAt + i * sizeof thunk, thunk)) return "an import's names run past the end of the file";
                if (thunk == 0) break;
                if (thunk & IMAGE_ORDINAL_FLAG64) continue;
                // IMAGE_IMPORT_BY_NAME: a hint, then the name.
                const std::optional<std::string> name = Text(static_cast<DWORD>(thunk) + 2);
                if (!name) return "an imported name lies outside the file";
                out.push_back(Lower(*dll) + "!" + *name);
            }
        }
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
    DWORD importRva_ = 0;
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

// The programs still start on Windows 7: the loader refuses a program that
// imports a DLL or a function the system lacks, so the later systems' DPI
// functions are looked up at run time, and no DLL that came after 7 is
// imported (three of the known DLLs above did).
TEST(ImportTable, NoProgramImportsWhatWindows7Lacks) {
    const std::set<std::string> laterDlls = {"shcore.dll", "combase.dll", "coml2.dll"};
    const std::set<std::string> laterFunctions = {
        "user32.dll!GetDpiForWindow",
        "user32.dll!GetDpiForSystem",
        "user32.dll!GetSystemMetricsForDpi",
        "user32.dll!AdjustWindowRectExForDpi",
        "user32.dll!SystemParametersInfoForDpi",
        "user32.dll!EnableNonClientDpiScaling",
        "user32.dll!SetDialogDpiChangeBehavior",
        "user32.dll!SetDialogControlDpiChangeBehavior",
        "user32.dll!SetProcessDpiAwarenessContext",
        "user32.dll!SetThreadDpiAwarenessContext",
        "user32.dll!GetThreadDpiAwarenessContext",
        "user32.dll!GetWindowDpiAwarenessContext",
        "user32.dll!GetAwarenessFromDpiAwarenessContext",
        "user32.dll!AreDpiAwarenessContextsEqual",
        "user32.dll!LogicalToPhysicalPointForPerMonitorDPI",
        "user32.dll!PhysicalToLogicalPointForPerMonitorDPI",
    };
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        std::vector<std::string> imports, delayImports, functions;
        PeImports pe(ReadProgram(program.path));
        ASSERT_EQ(pe.Read(imports, delayImports), "") << program.path;
        ASSERT_EQ(pe.Functions(functions), "") << program.path;
        // The reader found the names: every program creates files.
        ASSERT_NE(std::find(functions.begin(), functions.end(), "kernel32.dll!CreateFileW"), functions.end());
        for (const std::string& dll : imports) EXPECT_FALSE(laterDlls.count(dll)) << "imports " << dll;
        for (const std::string& function : functions) EXPECT_FALSE(laterFunctions.count(function)) << "imports " << function;
    }
}

// What Windows reads from the programs' manifest: per-monitor (v2) DPI
// awareness, with the older per-monitor and system-wide forms for the systems
// before 10 1703, and every Windows version from 7 to 11 as supported (without
// it, 8.1 and later treat the program as one written for 8).
TEST(ProgramManifest, DeclaresPerMonitorAwarenessAndWindows7To11) {
    // The ids of Windows 7, 8, 8.1, and 10 and 11.
    const std::set<std::string> supported = {
        "35138b9a-5d96-4fbd-8e2d-a2440225f93a", "4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38",
        "1f676c76-80e1-4239-95bb-83d0f6d0da78", "8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a"};
    for (const char* path : {GALYX_UPDATER_EXE, GALYX_SIM_EXE}) {
        SCOPED_TRACE(path);
        const std::wstring source = Utf8ToWide(path);
        ACTCTXW request = {};
        request.cbSize = sizeof request;
        request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
        request.lpSource = source.c_str();
        request.lpResourceName = MAKEINTRESOURCEW(1);
        const HANDLE context = CreateActCtxW(&request);
        ASSERT_NE(context, INVALID_HANDLE_VALUE) << "the system could not read the manifest: " << GetLastError();

        auto setting = [&](const wchar_t* ns, const wchar_t* name) {
            wchar_t value[128] = {};
            SIZE_T written = 0;
            if (!QueryActCtxSettingsW(0, context, ns, name, value, 128, &written)) return std::string("(none)");
            return WideToUtf8(value);
        };
        EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness"),
                  "PerMonitorV2, PerMonitor");
        EXPECT_EQ(setting(L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware"), "true/pm");

        // ACTIVATION_CONTEXT_COMPATIBILITY_INFORMATION as Windows 10 lays it
        // out: a count, then 32-byte elements (GUID, type, highest version tested).
        std::vector<std::uint8_t> info(4096);
        SIZE_T needed = 0;
        ASSERT_TRUE(QueryActCtxW(0, context, nullptr, CompatibilityInformationInActivationContext, info.data(),
                                 info.size(), &needed))
            << GetLastError();
        DWORD count = 0;
        std::memcpy(&count, info.data(), sizeof count);
        ASSERT_LE(8 + count * 32u, needed);
        std::set<std::string> declared;
        for (DWORD i = 0; i < count; ++i) {
            GUID id;
            DWORD type;
            std::memcpy(&id, info.data() + 8 + i * 32, sizeof id);
            std::memcpy(&type, info.data() + 8 + i * 32 + 16, sizeof type);
            char text[40];
            std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                          static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0], id.Data4[1],
                          id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6], id.Data4[7]);
            if (type == 1) declared.insert(text);  // ACTCX_COMPATIBILITY_ELEMENT_TYPE_OS
        }
        EXPECT_EQ(declared, supported);
        ReleaseActCtx(context);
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
