#include "internal/base/file.h"

#include <algorithm>
#include <system_error>

namespace quillport::file {
namespace {

constexpr std::string_view kTempPrefix = ".tmp-";

}  // namespace

std::string TempName(std::uint64_t number) {
  return std::string(kTempPrefix) + std::to_string(number);
}

bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix)) return false;
  name.remove_prefix(kTempPrefix.size());
  return !name.empty() && name.size() <= 20 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void RemoveTemps(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    if (IsTempName(it->path().filename().string()) && it->is_regular_file(ignored)) {
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace quillport::file
