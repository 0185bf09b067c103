#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace testsupport {

// A private directory under TMPDIR (or /tmp), removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Writes a file below the directory and gives its full path.
    std::string write(std::string_view name, std::string_view content) const;

  private:
    std::string path_;
};

// The whole file, or an empty text when it cannot be read.
std::string readFile(const std::string& path);

// Polls the condition every few milliseconds until it holds or the bound has passed.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound);

}  // namespace testsupport
