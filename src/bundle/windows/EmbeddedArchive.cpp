#include "bundle/EmbeddedArchive.h"

#include <windows.h>

namespace galyx {

namespace {
constexpr int kBundleResourceId = 129;
constexpr const wchar_t* kBundleResourceType = L"GALYXDATA";
}  // namespace

std::span<const std::uint8_t> EmbeddedArchive() {
    // Resource data stays mapped for the life of the module; no copy is made.
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC info = FindResourceW(self, MAKEINTRESOURCEW(kBundleResourceId), kBundleResourceType);
    if (!info) return {};
    const DWORD size = SizeofResource(self, info);
    HGLOBAL loaded = LoadResource(self, info);
    if (!loaded || size == 0) return {};
    const void* bytes = LockResource(loaded);
    if (!bytes) return {};
    return {static_cast<const std::uint8_t*>(bytes), size};
}

}  // namespace galyx
