#pragma once

// The one JSON record mapping. A record lists its fields once, in declaration order:
//
//   struct Settings {
//     bool Enabled = false;
//     int64_t Port = 0;
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::Field{"enabled", &Settings::Enabled},
//                              json::Field{"port", &Settings::Port});
//     }
//   };
//
// Writing: declaration order, no spaces (or config.json's indented form), <, > and &
// escaped, doubles in shortest round-trip form, non-finite doubles refused.
// Reading: keys matched without regard to case, unknown keys ignored, absent keys and null
// leave the field as it was, a value of the wrong type is an error for that field while the
// other fields are still taken (the first error is returned), invalid JSON or a top level
// that is neither an object nor null changes nothing.

#include <boost/json/value.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quillport::json {

template <typename R, typename T>
struct Field {
  const char* key;
  T R::*member;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <typename R, typename T>
Field(const char*, T R::*) -> Field<R, T>;

template <typename T>
concept Record = requires {
  T::JsonFields();
};

// ---- writing: the non-template pieces ----

// Appends `text` as a JSON string (Go-style escapes; invalid UTF-8 becomes U+FFFD).
void AppendString(std::string& out, std::string_view text);
// Appends the shortest round-trip form; false (nothing appended) for NaN or infinity.
bool AppendDouble(std::string& out, double value);
// Appends any parsed JSON value with the same rules.
Error AppendValue(std::string& out, const boost::json::value& value, int indent, int depth);
void AppendNewline(std::string& out, int indent, int depth);

Error UnsupportedValue(double value);

namespace detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
Error write(std::string& out, const T& value, int indent, int depth);

template <Record R>
Error writeRecord(std::string& out, const R& record, int indent, int depth) {
  Error err;
  bool first = true;
  out += '{';
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          if (err) return;
          if (!first) out += ',';
          first = false;
          AppendNewline(out, indent, depth + 1);
          AppendString(out, f.key);
          out += indent > 0 ? ": " : ":";
          err = write(out, record.*(f.member), indent, depth + 1);
        };
        (one(field), ...);
      },
      R::JsonFields());
  if (!first) AppendNewline(out, indent, depth);
  out += '}';
  return err;
}

template <typename T>
Error write(std::string& out, const T& value, int indent, int depth) {
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!AppendDouble(out, static_cast<double>(value))) return UnsupportedValue(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendString(out, value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    return AppendValue(out, value, indent, depth);
  } else if constexpr (Record<T>) {
    return writeRecord(out, value, indent, depth);
  } else if constexpr (IsOptional<T>::value) {
    if (!value) {
      out += "null";
      return {};
    }
    return write(out, *value, indent, depth);
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      AppendNewline(out, indent, depth + 1);
      if (Error err = write(out, value[i], indent, depth + 1)) return err;
    }
    if (!value.empty()) AppendNewline(out, indent, depth);
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON mapping");
  }
  return {};
}

// ---- reading ----

std::string_view KindName(const boost::json::value& value);
Error TypeError(const boost::json::value& value, std::string_view key, std::string_view type);
bool KeyEqualFold(std::string_view a, std::string_view b);

template <typename T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else {
    return "object";
  }
}

template <typename T>
Error read(const boost::json::value& v, T& out, std::string_view key);

template <Record R>
Error readRecord(const boost::json::object& object, R& record) {
  constexpr auto fields = R::JsonFields();
  Error first_error;
  for (const auto& member : object) {
    const std::string_view key = member.key();
    // An exact key wins; otherwise the first field whose key matches without regard to case.
    bool done = false;
    auto apply_if = [&](const auto& f, bool exact) {
      if (done) return;
      if (exact ? key != f.key : !KeyEqualFold(key, f.key)) return;
      done = true;
      Error err = read(member.value(), record.*(f.member), f.key);
      if (err && !first_error) first_error = err;
    };
    std::apply([&](const auto&... f) { (apply_if(f, true), ...); }, fields);
    std::apply([&](const auto&... f) { (apply_if(f, false), ...); }, fields);
  }
  return first_error;
}

template <typename T>
Error read(const boost::json::value& v, T& out, std::string_view key) {
  if (v.is_null()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return TypeError(v, key, typeName<T>());
    out = v.get_bool();
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_int64()) {
      const std::int64_t n = v.get_int64();
      if constexpr (std::is_signed_v<T>) {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
          return TypeError(v, key, typeName<T>());
        }
      } else {
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) {
          return TypeError(v, key, typeName<T>());
        }
      }
      out = static_cast<T>(n);
    } else if (v.is_uint64()) {
      const std::uint64_t n = v.get_uint64();
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return TypeError(v, key, typeName<T>());
      }
      out = static_cast<T>(n);
    } else {
      return TypeError(v, key, typeName<T>());
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return TypeError(v, key, typeName<T>());
    out = static_cast<T>(v.to_number<double>());
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return TypeError(v, key, typeName<T>());
    out.assign(v.get_string().data(), v.get_string().size());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = v;
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return TypeError(v, key, typeName<T>());
    return readRecord(v.get_object(), out);
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type value{};
    if (out) value = *out;
    Error err = read(v, value, key);
    if (!err) out = std::move(value);
    return err;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return TypeError(v, key, typeName<T>());
    Error first_error;
    out.clear();
    for (const auto& item : v.get_array()) {
      out.emplace_back();
      Error err = read(item, out.back(), key);
      if (err && !first_error) first_error = err;
    }
    return first_error;
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the JSON mapping");
  }
  return {};
}

Error notAnObject(const boost::json::value& value);

}  // namespace detail

// Parses `text` into a generic value (for callers that look at a member before choosing a
// record type).
Result<boost::json::value> Parse(std::string_view text);

// Compact JSON of a record, a vector or any supported value.
template <typename T>
Result<std::string> Encode(const T& value) {
  std::string out;
  if (Error err = detail::write(out, value, 0, 0)) return err;
  return out;
}

// The indented form: one member per line, two spaces per level, "key": value.
template <typename T>
Result<std::string> EncodeIndented(const T& value) {
  std::string out;
  if (Error err = detail::write(out, value, 2, 0)) return err;
  return out;
}

// Reads a parsed value over `record`.
template <Record R>
Error DecodeValue(const boost::json::value& value, R& record) {
  if (value.is_null()) return {};
  if (!value.is_object()) return detail::notAnObject(value);
  return detail::readRecord(value.get_object(), record);
}

// The member of `object` named `key`, else the first whose name matches it without regard to
// case; null when there is none.
const boost::json::value* FindMember(const boost::json::object& object, std::string_view key);

// Parses `text` and reads it over `record`.
template <Record R>
Error Decode(std::string_view text, R& record) {
  auto parsed = Parse(text);
  if (!parsed.ok()) return parsed.error();
  return DecodeValue(parsed.value(), record);
}

}  // namespace quillport::json
