/*
 * Parses JSON through an nlohmann SAX builder that rejects duplicate members, nesting past a limit
 * and trailing text, each reported with a byte offset, and offers typed readers over the result.
 * parse runs sax_parse over a counting iterator whose count the builder reads when it fails inside
 * a callback that receives no position. The builder keeps a stack of pointers into the tree it is
 * filling. The as_* converters, tag_of and Fields produce error texts in one style, such as
 * "invalid type: X, expected Y" and "missing field `name`".
 */
#include "json/strict.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace tuvra::json {
namespace {

// Counts the bytes the lexer has taken, so errors found in callbacks that get
// no position (a duplicate member, the depth limit) still name one.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  // The counter is shared by both range ends and the builder, so every copy the lexer makes
  // advances the same count.
  std::size_t* count = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    ++*count;
    return *this;
  }
  CountingIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  // Equality compares only positions, so the end iterator may share the counter without affecting
  // the comparison.
  bool operator==(const CountingIterator& other) const { return p == other.p; }
};

// Returning false from any callback stops the parse; error_ then holds the reason.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Builder(std::size_t max_depth, const std::size_t* consumed) : max_depth_(max_depth), consumed_(consumed) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail(ErrorKind::Syntax); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  // Only called inside an object, so the stack is non-empty; a key already present fails as a
  // duplicate at the current byte count, e.g. the second "a" in {"a":1,"a":2}.
  bool key(string_t& k) override {
    if (stack_.back()->contains(k)) return fail(ErrorKind::DuplicateMember);
    key_ = std::move(k);
    return true;
  }

  // done_ tells whether a complete value was already built: an error after it means trailing text
  // such as "{} x", and one before it is a syntax error. Only the first such error is kept.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    if (!error_) {
      error_ = ParseError{done_ ? ErrorKind::TrailingCharacters : ErrorKind::Syntax, position};
    }
    return false;
  }

  Json take() { return std::move(root_); }
  const std::optional<ParseError>& error() const { return error_; }

 private:
  // Returning false makes sax_parse stop, so nothing later overwrites this error.
  bool fail(ErrorKind kind) {
    error_ = ParseError{kind, *consumed_};
    return false;
  }

  // Places a value at the root, at the end of the open array, or under the last key of the open
  // object, and returns where it now lives so open() can push it as the new top.
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      // Pointers on the stack stay valid: only the innermost open container grows, and the
      // parents' elements that hold open containers are not moved while they are open.
      return &top.back();
    }
    Json& slot = top[key_];
    slot = std::move(v);
    return &slot;
  }

  bool put(Json v) {
    place(std::move(v));
    // A scalar with no container open is the whole document.
    if (stack_.empty()) done_ = true;
    return true;
  }

  bool open(Json container) {
    // Depth counts open containers: with max_depth 64, the 65th nested [ or { fails.
    if (stack_.size() + 1 > max_depth_) return fail(ErrorKind::TooDeep);
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    // Closing the outermost container completes the document, so any later input counts as
    // trailing characters.
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::size_t max_depth_;
  const std::size_t* consumed_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_;
  bool done_ = false;
  std::optional<ParseError> error_;
};

ValueError wrong_type(const Json& v, std::string_view expected) {
  return ValueError{ValueError::WrongType, std::string(kind_of(v)), std::string(expected)};
}

template <class Int>
std::expected<Int, ValueError> as_integer(const Json& v, std::string_view name) {
  // Floats are rejected even when whole, e.g. 3.0 for a u16.
  if (!v.is_number_integer()) return std::unexpected(wrong_type(v, name));
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Values the parser stored as unsigned are non-negative, so only the top needs checking: 70000
    // as u16 exceeds 65535 and is out of range.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      return std::unexpected(ValueError{ValueError::OutOfRange, "integer", std::string(name)});
    }
    return static_cast<Int>(u);
  }
  auto s = v.get<std::int64_t>();
  // Signed values are checked against both bounds; the upper check goes through uint64 so it holds
  // when Int is unsigned, and -1 as u32 fails the lower bound of 0.
  if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
      (s > 0 &&
       static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
    return std::unexpected(ValueError{ValueError::OutOfRange, "integer", std::string(name)});
  }
  return static_cast<Int>(s);
}

}  // namespace

std::string ParseError::message() const {
  std::string_view what;
  switch (kind) {
    case ErrorKind::Syntax:
      what = "syntax error";
      break;
    case ErrorKind::DuplicateMember:
      what = "duplicate member";
      break;
    case ErrorKind::TooDeep:
      what = "nesting too deep";
      break;
    case ErrorKind::TrailingCharacters:
      what = "trailing characters";
      break;
  }
  return fmt::format("{} at byte {}", what, offset);
}

std::expected<Json, ParseError> parse(std::string_view text, std::size_t max_depth) {
  std::size_t consumed = 0;
  Builder builder(max_depth, &consumed);
  // Both ends share consumed; the end iterator is never advanced.
  CountingIterator first{text.data(), &consumed};
  CountingIterator last{text.data() + text.size(), &consumed};
  // strict=true makes the parser require end of input after the value; the last argument keeps
  // comments as errors.
  bool ok = Json::sax_parse(first, last, &builder, nlohmann::detail::input_format_t::json, true, false);
  if (!ok || builder.error()) {
    // A failure with no recorded error is reported as a syntax error at the current count.
    return std::unexpected(builder.error().value_or(ParseError{ErrorKind::Syntax, consumed}));
  }
  return builder.take();
}

std::string_view kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string ValueError::message() const {
  if (kind == OutOfRange) return fmt::format("invalid value: integer out of range, expected {}", expected);
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::expected<std::uint16_t, ValueError> as_u16(const Json& v) { return as_integer<std::uint16_t>(v, "u16"); }
std::expected<std::uint32_t, ValueError> as_u32(const Json& v) { return as_integer<std::uint32_t>(v, "u32"); }
std::expected<std::uint64_t, ValueError> as_u64(const Json& v) { return as_integer<std::uint64_t>(v, "u64"); }
std::expected<std::int32_t, ValueError> as_i32(const Json& v) { return as_integer<std::int32_t>(v, "i32"); }
std::expected<std::int64_t, ValueError> as_i64(const Json& v) { return as_integer<std::int64_t>(v, "i64"); }

// Integers of either sign are accepted and converted to double.
std::expected<double, ValueError> as_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(wrong_type(v, "f64"));
  return v.get<double>();
}

std::expected<bool, ValueError> as_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, ValueError> as_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
  return v.get<std::string>();
}

std::expected<std::string, std::string> tag_of(const Json& v, std::string_view tag) {
  if (!v.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected a tagged object", kind_of(v)));
  auto it = v.find(tag);
  if (it == v.end()) return std::unexpected(Fields::missing_field(tag));
  if (!it->is_string())
    return std::unexpected(fmt::format("invalid type: {}, expected a string tag", kind_of(*it)));
  return it->get<std::string>();
}

// In array form the tag is the first element, which must be a string; an empty array reports the
// tag as missing.
std::expected<std::string, std::string> tag_of(const Json& v, std::string_view tag, bool allow_array) {
  if (!allow_array || !v.is_array()) return tag_of(v, tag);
  if (v.empty()) return std::unexpected(Fields::missing_field(tag));
  auto value = as_string(v[0]);
  if (!value) return std::unexpected(value.error().message());
  return std::move(*value);
}

std::expected<Fields, std::string> Fields::of(const Json& v, std::span<const std::string_view> names,
                                              bool allow_array) {
  // An array is accepted when it has no more elements than names; a shorter one leaves the
  // trailing fields absent, so ["key","KeyA"] has no key and no pressed.
  if (v.is_object() || (allow_array && v.is_array() && v.size() <= names.size())) {
    Fields f;
    f.value_ = &v;
    f.names_ = names;
    return f;
  }
  if (allow_array && v.is_array()) {
    return std::unexpected(
        fmt::format("invalid length {}, expected at most {} elements", v.size(), names.size()));
  }
  return std::unexpected(fmt::format("invalid type: {}, expected a map", kind_of(v)));
}

std::string Fields::missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

const Json* Fields::get(std::string_view name) const {
  if (value_->is_object()) {
    auto it = value_->find(name);
    return it == value_->end() ? nullptr : &*it;
  }
  // In array form a field's index in names is its position, and a name not listed, or past the
  // array's end, is absent.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return i < value_->size() ? &(*value_)[i] : nullptr;
  }
  return nullptr;
}

}  // namespace tuvra::json
