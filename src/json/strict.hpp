// Strict JSON reading for wire formats.
//
// Stricter than nlohmann's DOM parser: duplicate members are refused,
// integers stay apart from floats (a number with a fraction or an exponent,
// or one outside the 64-bit ranges, is a float), nesting depth is capped,
// and only white space may follow the value. Errors name a byte offset and a
// kind and never repeat the input, since passwords travel in some messages.
//
// Writing stays with nlohmann: ordered_json for frames with a fixed member
// order, the sorted json where keys go in byte order.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace tuvra::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

enum class ErrorKind { Syntax, DuplicateMember, TooDeep, TrailingCharacters };

struct ParseError {
  ErrorKind kind;
  std::size_t offset;  // bytes read when the error was found
  std::string message() const;
};

// max_depth: the deepest nesting of arrays and objects that is still accepted
// (a scalar has depth 0, "[]" depth 1).
std::expected<Json, ParseError> parse(std::string_view text, std::size_t max_depth = 128);

// ---- Reading typed values out of a parsed document ----

// A short name of what a value is ("string", "boolean", "integer", "floating point",
// "null", "map", "sequence"); never its content.
std::string_view kind_of(const Json& v);

struct ValueError {
  enum Kind { WrongType, OutOfRange } kind;
  std::string found;            // kind_of() of the value
  std::string expected;         // e.g. "u32", "a string"
  std::string message() const;  // "invalid type: string, expected u32"
};

std::expected<std::uint16_t, ValueError> as_u16(const Json& v);
std::expected<std::uint32_t, ValueError> as_u32(const Json& v);
std::expected<std::uint64_t, ValueError> as_u64(const Json& v);
std::expected<std::int32_t, ValueError> as_i32(const Json& v);
std::expected<std::int64_t, ValueError> as_i64(const Json& v);
// Integers are accepted as floats too.
std::expected<double, ValueError> as_f64(const Json& v);
std::expected<bool, ValueError> as_bool(const Json& v);
std::expected<std::string, ValueError> as_string(const Json& v);

// The tag of a tagged object: the string member `tag` in any position.
std::expected<std::string, std::string> tag_of(const Json& v, std::string_view tag);
// The same, or, with allow_array, the first item of a record's array form.
std::expected<std::string, std::string> tag_of(const Json& v, std::string_view tag, bool allow_array);

// Members of a record by name. Where a format allows it, the record may also
// come as an array holding the members in declaration order.
class Fields {
 public:
  // Fails when v is neither an object nor (with allow_array) an array of at most names.size() items.
  static std::expected<Fields, std::string> of(const Json& v, std::span<const std::string_view> names,
                                               bool allow_array);
  // nullptr when the member is absent.
  const Json* get(std::string_view name) const;
  // A member that must be there, read with one of the as_* readers above:
  // its value, the reader's message, or "missing field `name`".
  template <class T>
  std::expected<T, std::string> required(std::string_view name,
                                         std::expected<T, ValueError> (*read)(const Json&)) const {
    const Json* v = get(name);
    if (!v) return std::unexpected(missing_field(name));
    auto value = read(*v);
    if (!value) return std::unexpected(value.error().message());
    return std::move(*value);
  }
  static std::string missing_field(std::string_view name);

 private:
  const Json* value_ = nullptr;
  std::span<const std::string_view> names_;
};

}  // namespace tuvra::json
