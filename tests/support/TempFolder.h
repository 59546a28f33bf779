#pragma once
// A fresh, uniquely named folder under the system's temporary folder, removed
// again when the object goes (portable stand-in for mkdtemp).
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace galyx::test {

class TempFolder {
public:
    explicit TempFolder(const std::string& prefix = "galyx-") {
        std::random_device seed;
        std::mt19937_64 rng(seed());
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ = base / (prefix + std::to_string(rng() % 1000000000000ULL));
            std::error_code ec;
            if (std::filesystem::create_directory(path_, ec)) break;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace galyx::test
