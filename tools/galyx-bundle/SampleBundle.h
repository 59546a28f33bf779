#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace galyx::tool {

// The files of a sample bundle, by relative path ('/' separated): version.txt,
// firmware.hex and about a hundred display-data files under gaLyxFiles/, all
// derived from `seed` alone.
std::map<std::string, std::vector<std::uint8_t>> MakeSampleFiles(std::uint64_t seed);

// Writes MakeSampleFiles(seed) below `dir`. False (with `error` set) on a write failure.
bool WriteSample(std::uint64_t seed, const std::filesystem::path& dir, std::string* error);

// Packs the tree below `dir` into a ZIP archive: per folder, entries sorted by
// name, a folder entry before its contents. Plain files and folders only.
bool BuildBundleArchive(const std::filesystem::path& dir, std::vector<std::uint8_t>& archive, std::string* error);

}  // namespace galyx::tool
