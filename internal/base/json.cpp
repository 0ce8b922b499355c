#include "internal/base/json.h"

#include <boost/json/parse.hpp>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>

#include "internal/base/utf8.h"

namespace quillport::json {

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        default:
          // Control characters, and <, > and & so the text is safe inside HTML.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      text.remove_prefix(1);
      continue;
    }
    char32_t rune = 0;
    const std::size_t len = utf8::DecodeRune(text, rune);
    if (len == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      text.remove_prefix(len);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  out += '"';
}

bool AppendDouble(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  // Plain notation between 1e-6 and 1e21, exponent notation outside, the shortest digits
  // that read back to the same value, and a two-digit exponent shortened ("1e-7").
  const double magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  std::array<char, 64> buf{};
  auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value,
                    exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf.data(), end);
  if (exponent) {
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return true;
}

void AppendNewline(std::string& out, int indent, int depth) {
  if (indent <= 0) return;
  out += '\n';
  out.append(static_cast<std::size_t>(indent * depth), ' ');
}

Error UnsupportedValue(double value) {
  return Error::New(fmt::format("json: unsupported value: {}", value));
}

Error AppendValue(std::string& out, const boost::json::value& value, int indent, int depth) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case boost::json::kind::double_:
      if (!AppendDouble(out, value.get_double())) return UnsupportedValue(value.get_double());
      break;
    case boost::json::kind::string:
      AppendString(out, value.get_string());
      break;
    case boost::json::kind::array: {
      const auto& array = value.get_array();
      out += '[';
      for (std::size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ',';
        AppendNewline(out, indent, depth + 1);
        if (Error err = AppendValue(out, array[i], indent, depth + 1)) return err;
      }
      if (!array.empty()) AppendNewline(out, indent, depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      out += '{';
      bool first = true;
      for (const auto& member : object) {
        if (!first) out += ',';
        first = false;
        AppendNewline(out, indent, depth + 1);
        AppendString(out, member.key());
        out += indent > 0 ? ": " : ":";
        if (Error err = AppendValue(out, member.value(), indent, depth + 1)) return err;
      }
      if (!first) AppendNewline(out, indent, depth);
      out += '}';
      break;
    }
  }
  return {};
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return Error::New("json: " + ec.message());
  return value;
}

const boost::json::value* FindMember(const boost::json::object& object, std::string_view key) {
  if (const boost::json::value* exact = object.if_contains(key)) return exact;
  for (const auto& member : object) {
    if (detail::KeyEqualFold(member.key(), key)) return &member.value();
  }
  return nullptr;
}

namespace detail {

std::string_view KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error TypeError(const boost::json::value& value, std::string_view key, std::string_view type) {
  std::string kind(KindName(value));
  if (kind == "number") {
    std::string text;
    (void)AppendValue(text, value, 0, 0);
    kind += " " + text;
  }
  return Error::New(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", kind, key, type));
}

bool KeyEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Error notAnObject(const boost::json::value& value) {
  return Error::New(fmt::format("json: cannot unmarshal {} into an object", KindName(value)));
}

}  // namespace detail
}  // namespace quillport::json
