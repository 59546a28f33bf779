// The system's error texts as the user reads them: UTF-8 built from the
// system's UTF-16 text, whatever the ANSI code page. This binary runs twice,
// once as the machine is set up and once under the Cyrillic code page 1251
// (GALYX_EXPECT_ACP tells it which run it is in).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "bundle/DeleteFolderTree.h"
#include "common/SystemErrorText.h"
#include "support/TempFolder.h"
#include "usb/windows/WideText.h"

namespace galyx {
namespace {

// The code page this run was started with, or 0 when the run does not say.
UINT ExpectedCodePage() {
    const char* value = std::getenv("GALYX_EXPECT_ACP");
    return value ? static_cast<UINT>(std::strtoul(value, nullptr, 10)) : 0;
}

// Strict decoding: fails on any byte sequence that is not UTF-8.
bool IsUtf8(const std::string& text, std::wstring& wide) {
    wide.clear();
    if (text.empty()) return true;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                      static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) return false;
    wide.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                        wide.data(), n);
    return true;
}

bool HasCyrillic(const std::wstring& text) {
    for (wchar_t c : text)
        if (c >= 0x0400 && c <= 0x04FF) return true;
    return false;
}

// The runtime's own text, read in the code page it is written in, without
// the line break and period the system puts at the end.
std::wstring RuntimeTextReadInTheAnsiPage(std::error_code code) {
    const std::string ansi = code.message();
    std::wstring wide(ansi.size(), L'\0');
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(),
                                      static_cast<int>(wide.size()));
    wide.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L'.'))
        wide.pop_back();
    return wide;
}

TEST(SystemErrorText, RunsUnderTheCodePageItWasStartedWith) {
    const UINT expected = ExpectedCodePage();
    if (expected == 0) GTEST_SKIP() << "the run does not name its code page";
    ASSERT_EQ(GetACP(), expected) << "the environment did not select the code page";
    if (expected == 1251) {
        // What this mends: the runtime's own text, taken as UTF-8, is broken.
        std::wstring wide;
        EXPECT_FALSE(IsUtf8(std::error_code(ERROR_ACCESS_DENIED, std::system_category()).message(), wide));
    }
}

TEST(SystemErrorText, IsTheSystemsTextInUtf8WithoutTrailingPeriodOrLineBreak) {
    const DWORD errors[] = {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_SHARING_VIOLATION,
                            ERROR_WRITE_PROTECT, ERROR_DISK_FULL};
    for (DWORD error : errors) {
        const std::error_code code(static_cast<int>(error), std::system_category());
        const std::string text = SystemErrorText(code);
        std::wstring wide;
        ASSERT_TRUE(IsUtf8(text, wide)) << error;
        ASSERT_FALSE(wide.empty()) << error;
        EXPECT_EQ(wide.find(L'\xFFFD'), std::wstring::npos) << error;
        EXPECT_NE(wide.back(), L'.') << error;
        EXPECT_EQ(wide.find_first_of(L"\r\n"), std::wstring::npos) << error;
        // The same message the runtime gives, but not mangled on the way.
        EXPECT_EQ(wide, RuntimeTextReadInTheAnsiPage(code)) << error;
        if (ExpectedCodePage() == 1251) {
            EXPECT_TRUE(HasCyrillic(wide)) << error << ": the user's language is Russian";
        }
    }
}

TEST(SystemErrorText, AnUnknownSystemErrorStillNamesItsNumber) {
    const std::string text = SystemErrorText(std::error_code(0x2FFFFFFF, std::system_category()));
    EXPECT_NE(text.find(std::to_string(0x2FFFFFFF)), std::string::npos) << text;
}

TEST(SystemErrorText, TheCLibrarysTextsAreUtf8Too) {
    for (std::errc e :
         {std::errc::no_such_file_or_directory, std::errc::invalid_argument, std::errc::permission_denied}) {
        const std::string text = SystemErrorText(std::make_error_code(e));
        std::wstring wide;
        ASSERT_TRUE(IsUtf8(text, wide)) << static_cast<int>(e);
        EXPECT_FALSE(wide.empty()) << static_cast<int>(e);
        EXPECT_NE(wide.back(), L'.') << static_cast<int>(e);
    }
}

// The text of the box shown when the work folder cannot be removed: a
// read-only file with a Cyrillic name refuses the delete.
TEST(SystemErrorText, TheCannotDeleteTextNamesTheFileAndTheSystemsReasonInUtf8) {
    const test::TempFolder tmp("galyx-error-text-");
    const std::filesystem::path folder = tmp.path() / "work";
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / L"\u041E\u0442\u0447\u0451\u0442.bin";  // Отчёт.bin
    { std::ofstream(file) << "x"; }
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));

    std::string what;
    std::error_code code;
    try {
        DeleteFolderTree(folder, true);
    } catch (const FileError& e) {
        what = e.what();
        code = e.code();
    }
    SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
    ASSERT_FALSE(what.empty()) << "the read-only file was deleted";
    EXPECT_EQ(code, std::error_code(ERROR_ACCESS_DENIED, std::system_category()));

    std::wstring wide;
    ASSERT_TRUE(IsUtf8(what, wide)) << what;
    EXPECT_EQ(wide.find(L'\xFFFD'), std::wstring::npos);
    EXPECT_EQ(wide.rfind(L"Cannot delete ", 0), 0u);
    EXPECT_NE(wide.find(file.wstring()), std::wstring::npos);
    const std::wstring reason = L": " + RuntimeTextReadInTheAnsiPage(code);
    ASSERT_GE(wide.size(), reason.size());
    EXPECT_EQ(wide.substr(wide.size() - reason.size()), reason);
    if (ExpectedCodePage() == 1251) {
        EXPECT_TRUE(HasCyrillic(reason));
    }
}

}  // namespace
}  // namespace galyx
