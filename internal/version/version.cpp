/*
 * Trims the embedded text once, during static initialization, so initializers in other source
 * files cannot rely on Value being ready.
 */
#include "internal/version/version.h"

#include <string_view>

#include "internal/version/version_file.h"

namespace quillport::version {
namespace {

std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-blank text gives an empty string; substr at npos would throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

const std::string Value = trimmed(versionFile);

}  // namespace quillport::version
