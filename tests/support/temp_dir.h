/*
 * Gives each test its own folder, made by mkdtemp under the system temporary directory and deleted
 * with all its contents when the TempDir goes out of scope. operator/ builds paths inside it, and
 * WriteFile and ReadAll write and read files there byte for byte.
 */
#pragma once
// A temporary folder for a test, removed with everything in it when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

class TempDir {
  public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX in place, so tmpl must be a writable buffer; if it
        // fails, path_ is left empty.
        char* made = ::mkdtemp(tmpl.data());
        path_ = made ? made : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Joins with a plain '/', so dir / "a.json" gives "<folder>/a.json" as a string, ready for the
    // file calls below.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
    // Creates any missing parent folders first, so a path such as dir / "sub/x.json" can be
    // written in one call.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace testsupport
