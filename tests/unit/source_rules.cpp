// Rules about our own sources that the compiler does not enforce: the forms
// of docs/coroutines.md that the compiler builds wrongly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/whole_file.hpp"

namespace fs = std::filesystem;

namespace {

// Blanks out comments and the contents of string and character literals,
// keeping line breaks so positions still map to lines.
std::string strip(const std::string& s) {
  // Works on a copy and only overwrites characters with blanks, so the length and newlines stay
  // and every offset keeps its line number.
  std::string out = s;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A line comment is blanked up to its newline; the loop's own increment then steps over the
    // newline.
    if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      std::size_t end = out.find("*/", i + 2);
      // An unterminated block comment runs to the end of the text.
      end = end == std::string::npos ? out.size() : end + 2;
      for (; i < end; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      // Steps back one so the loop's increment lands on the character right after the comment.
      --i;
    } else if (out.compare(i, 2, "R\"") == 0) {
      std::size_t open = out.find('(', i);
      // The delimiter sits between R" and the '(': R"x(...)x" closes at )x".
      std::string close = ")" + out.substr(i + 2, open - i - 2) + "\"";
      std::size_t end = out.find(close, open);
      end = end == std::string::npos ? out.size() : end + close.size();
      // Blanks from the opening quote through the closing delimiter, keeping the R and any
      // newline; an unterminated raw string runs to the end.
      for (std::size_t k = i + 1; k < end; ++k) {
        if (out[k] != '\n') out[k] = ' ';
      }
      i = end - 1;
    } else if (out[i] == '"' ||
               (out[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1]))))) {
      char q = out[i];
      std::size_t k = i + 1;
      // The literal also ends at a newline, so an unmatched quote blanks no more than the rest of
      // its line.
      while (k < out.size() && out[k] != q && out[k] != '\n') {
        // An escape blanks the backslash and the character after it, so \" does not end the
        // literal.
        if (out[k] == '\\') out[k++] = ' ';
        if (k < out.size()) out[k++] = ' ';
      }
      // i stops on the closing quote, which is kept, and the loop's increment moves past it.
      i = k;
    }
  }
  return out;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Only spaces, tabs and newlines are trimmed.
std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\n");
  return std::string(s.substr(b, e - b + 1));
}

// All three bracket kinds share one depth counter; open must be an opening bracket, and an
// unbalanced text returns t.size().
std::size_t match_close(const std::string& t, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < t.size(); ++i) {
    if (t[i] == '(' || t[i] == '[' || t[i] == '{') ++depth;
    if (t[i] == ')' || t[i] == ']' || t[i] == '}') {
      if (--depth == 0) return i;
    }
  }
  return t.size();
}

// The top-level items of a parameter or argument list, brackets and template
// argument lists kept whole ('<' right after a name opens one).
std::vector<std::string> split_top_level(std::string_view list) {
  std::vector<std::string> items;
  // An empty or blank list has no items, so f() counts zero arguments while f(x) counts one.
  if (trim(list).empty()) return items;
  int depth = 0;
  int angles = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    // '<' only after a name opens an argument list, so "std::map<int, int> m, int n" splits into
    // two items.
    if (c == '<' && i > 0 && word_char(list[i - 1])) ++angles;
    // A '>' after '-' is an arrow, not a closing angle.
    if (c == '>' && angles > 0 && list[i - 1] != '-') --angles;
    if (c == ',' && depth == 0 && angles == 0) {
      items.push_back(trim(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  items.push_back(trim(list.substr(start)));
  return items;
}

char previous_token_char(const std::string& t, std::size_t i) {
  while (i > 0 && std::isspace(static_cast<unsigned char>(t[i - 1]))) --i;
  // Returns the last non-blank character before i, or '\0' when there is none.
  return i == 0 ? '\0' : t[i - 1];
}

// Every capture must start with '&' or with this; "=", plain names and init-captures fail, so
// "this, &p" passes and "p = std::move(p)" does not, and an empty list passes.
bool captures_only_references(const std::string& captures) {
  std::stringstream ss(captures);
  for (std::string c; std::getline(ss, c, ',');) {
    c = trim(c);
    if (c.empty()) continue;
    if (c[0] != '&' && c.rfind("this", 0) != 0) return false;
  }
  return true;
}

// ---- Functions with defaulted parameters of class type ----

struct Source {
  std::string path;  // relative to the tree's root
  std::string text;  // stripped
};

// "src/net/conn.hpp" gives "src"; a path without '/' is returned whole.
std::string top_folder(const std::string& path) { return path.substr(0, path.find('/')); }

// A function of `params` parameters whose trailing ones from `required` on
// have defaults, the last of class type at `built_until` - 1 (0: none): a call
// inside a co_await with fewer than built_until arguments has that default
// built there.
struct DefaultedCall {
  std::string file;  // where it is declared
  // Index of the first defaulted parameter, so the fewest arguments a call may give.
  std::size_t required;
  // One past the last defaulted parameter not trivially destroyed; join(Room, Timings = {}, bool =
  // false) has required 1, built_until 2, params 3.
  std::size_t built_until;
  std::size_t params;
  // True when the call leaves a non-trivial default to be built: join(room) gives 1, inside [1,
  // 2), while join(room, t) gives 2 and is not.
  bool builds_default(std::size_t given) const { return given >= required && given < built_until; }
  // Whether the argument count is one this declaration accepts at all.
  bool takes(std::size_t given) const { return given >= required && given <= params; }
  // A source file sees its own declarations, the headers of src/ and those
  // of its own top folder.
  bool visible_from(const std::string& caller) const {
    // A non-header file other than the caller's own is never visible.
    return file == caller ||
           (file.ends_with(".hpp") && (top_folder(file) == "src" || top_folder(file) == top_folder(caller)));
  }
};
using DefaultedCalls = std::multimap<std::string, DefaultedCall>;

// Types whose default the compiler builds without a destructor to run twice.
bool trivially_destroyed(std::string type, const std::set<std::string>& enums) {
  // Qualifiers and references are dropped first, so "const Duration&" becomes Duration.
  for (std::string_view drop : {"const ", "volatile ", "&"}) {
    for (auto at = type.find(drop); at != std::string::npos; at = type.find(drop))
      type.erase(at, drop.size());
  }
  type = trim(type);
  // Any pointer type counts as trivially destroyed.
  if (type.find('*') != std::string::npos) return true;
  // clang-format off
  static const std::set<std::string> plain = {
      "bool", "char", "int", "unsigned", "long", "short", "float", "double", "size_t", "std::size_t",
      "std::int8_t", "std::uint8_t", "std::int16_t", "std::uint16_t", "std::int32_t", "std::uint32_t",
      "std::int64_t", "std::uint64_t", "std::nullptr_t", "std::string_view", "rt::Duration", "Duration"};
  // clang-format on
  if (plain.contains(type) || type.starts_with("std::chrono::") || type.starts_with("unsigned ")) return true;
  // Enums match by their last name component, so ns::Kind counts when any source declares enum
  // Kind.
  auto last = type.rfind("::");
  return enums.contains(last == std::string::npos ? type : type.substr(last + 2));
}

// Collects the name after each "enum", "enum class" or "enum struct" across all texts; an unnamed
// enum adds nothing.
std::set<std::string> enum_names(const std::vector<std::string>& texts) {
  std::set<std::string> names;
  for (const auto& t : texts) {
    for (auto pos = t.find("enum "); pos != std::string::npos; pos = t.find("enum ", pos + 5)) {
      // "enum " at the end of a longer word is skipped.
      if (pos > 0 && word_char(t[pos - 1])) continue;
      std::size_t i = pos + 5;
      for (std::string_view key : {"class ", "struct "}) {
        if (t.compare(i, key.size(), key) == 0) i += key.size();
      }
      std::size_t end = i;
      while (end < t.size() && word_char(t[end])) ++end;
      if (end > i) names.insert(t.substr(i, end - i));
    }
  }
  return names;
}

// The name called or declared with the parenthesis at `open`, or "".
std::string name_before(const std::string& t, std::size_t open) {
  // "Conn::connect(" gives "connect": only the last name before the parenthesis, without its
  // qualifier.
  std::size_t end = open;
  while (end > 0 && std::isspace(static_cast<unsigned char>(t[end - 1]))) --end;
  std::size_t begin = end;
  while (begin > 0 && word_char(t[begin - 1])) --begin;
  std::string name = t.substr(begin, end - begin);
  static const std::set<std::string> keywords = {"if",     "for",      "while",     "switch",
                                                 "catch",  "return",   "co_return", "co_await",
                                                 "sizeof", "decltype", "alignof",   "noexcept"};
  // Keywords and numbers are not names, so "if (" or "sizeof(" yield "".
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])) || keywords.contains(name)) return {};
  return name;
}

// The position of the first '=' of `item` outside brackets that is an
// assignment or a default, not a comparison; npos when there is none.
std::size_t top_level_assignment(std::string_view item) {
  // "Options options = {}" gives the index of its '=', while "a == b" gives npos.
  int depth = 0;
  for (std::size_t i = 0; i < item.size(); ++i) {
    char c = item[i];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c != '=' || depth != 0) continue;
    // A '==' ends the search for the whole item rather than being skipped.
    if (i + 1 < item.size() && item[i + 1] == '=') return std::string_view::npos;
    // An '=' after another operator character belongs to <=, >=, !=, += and the like, so it is
    // skipped.
    if (i > 0 && std::string_view("=!<>+-*/%&|^").find(item[i - 1]) != std::string_view::npos) continue;
    return i;
  }
  return std::string_view::npos;
}

// Every function declared with defaulted parameters, by name.
DefaultedCalls defaulted_calls(const std::vector<Source>& sources) {
  // Enum names are gathered from every source first, so an enum declared in one file counts in
  // all.
  std::vector<std::string> texts;
  for (const auto& s : sources) texts.push_back(s.text);
  auto enums = enum_names(texts);
  DefaultedCalls calls;
  for (const auto& [path, t] : sources) {
    // Every parenthesis is tried, calls and control statements included; calls drop out below
    // because their items have no type.
    for (auto open = t.find('('); open != std::string::npos; open = t.find('(', open + 1)) {
      std::string name = name_before(t, open);
      if (name.empty()) continue;
      // The items between this parenthesis and its match are the parameters when it is a
      // declaration.
      auto params = split_top_level(std::string_view(t).substr(open + 1, match_close(t, open) - open - 1));
      std::size_t required = params.size();
      std::size_t built_until = 0;
      for (std::size_t k = 0; k < params.size(); ++k) {
        auto eq = top_level_assignment(params[k]);
        if (eq == std::string_view::npos) continue;
        // A parameter has its type before its name; an assignment in a call has no type.
        std::string declared = trim(std::string_view(params[k]).substr(0, eq));
        // n backs over the trailing name, leaving the type before it.
        std::size_t n = declared.size();
        while (n > 0 && word_char(declared[n - 1])) --n;
        std::string type = trim(std::string_view(declared).substr(0, n));
        // "x = 1" has no type and "a[i] = 1" ends in no name, so neither is taken as a parameter.
        if (type.empty() || n == declared.size()) continue;
        // required becomes the first defaulted index.
        required = std::min(required, k);
        // built_until becomes one past the last default whose type is not in the trivially
        // destroyed set.
        if (!trivially_destroyed(type, enums)) built_until = k + 1;
      }
      // Only functions with a default are recorded; the multimap keeps overloads of one name side
      // by side.
      if (required < params.size())
        calls.emplace(name, DefaultedCall{path, required, built_until, params.size()});
    }
  }
  return calls;
}

// ---- The awaited expression ----

// Problems found in one awaited expression [begin, end).
std::vector<std::string> check_expression(const Source& source, std::size_t begin, std::size_t end,
                                          const DefaultedCalls& defaulted) {
  const std::string& t = source.text;
  std::vector<std::string> problems;
  for (std::size_t i = begin; i < end; ++i) {
    char c = t[i];
    if (c == '[') {
      char prev = previous_token_char(t, i);
      // A '[' after '(', ',', '=' or '{' opens a lambda; any other, such as a[i], is a subscript
      // whose inside is scanned on.
      bool lambda = prev == '(' || prev == ',' || prev == '=' || prev == '{';
      std::size_t close = match_close(t, i);
      if (!lambda) continue;
      if (!captures_only_references(t.substr(i + 1, close - i - 1))) {
        problems.push_back("a lambda with by-value captures");
      }
      // Skip the lambda's parameters, specifiers and body: they are not part of
      // the awaited expression's temporaries.
      std::size_t body = t.find('{', close);
      // A body not found inside the expression is left to the ordinary scan.
      if (body == std::string::npos || body >= end) continue;
      i = match_close(t, body);
    } else if (c == '{') {
      char prev = previous_token_char(t, i);
      // A brace after a name, a '>', a '(' or a ',' builds a temporary, as in Item{},
      // vector<int>{} or f({a, b}); the braced part is skipped either way.
      if (word_char(prev) || prev == '>' || prev == '(' || prev == ',')
        problems.push_back("a braced temporary");
      i = match_close(t, i);
    } else if (word_char(c) && (i == 0 || !word_char(t[i - 1]))) {
      std::size_t name_end = i;
      while (name_end < end && word_char(t[name_end])) ++name_end;
      std::size_t open = t.find_first_not_of(" \t\n", name_end);
      // Only a name followed by '(' is a call; in Conn::connect the Conn part is passed over this
      // way.
      if (open >= end || t[open] != '(') continue;
      // given is the argument count of the call.
      std::size_t given =
          split_top_level(std::string_view(t).substr(open + 1, match_close(t, open) - open - 1)).size();
      // A name declared more than once is given the benefit of the doubt: the
      // call may be to a declaration it leaves no class-type default of.
      auto [first, last] = defaulted.equal_range(t.substr(i, name_end - i));
      auto builds = [&](const auto& d) {
        return d.second.visible_from(source.path) && d.second.builds_default(given);
      };
      auto complete = [&](const auto& d) {
        return d.second.visible_from(source.path) && d.second.takes(given) && !d.second.builds_default(given);
      };
      // Reported only when some visible declaration would build a default and none takes this
      // count whole. start(1, std::move(config)) gives 2: start(int, Config = {}) takes 2 without
      // building, so nothing is reported although the three-parameter start would build its
      // Config.
      if (std::any_of(first, last, builds) && std::none_of(first, last, complete)) {
        problems.push_back("a default argument of " + t.substr(i, name_end - i) + " built");
      }
      // Resumes after the name, so the arguments are scanned next.
      i = name_end - 1;
    }
  }
  return problems;
}

// One plus the newlines before pos.
std::size_t line_of(const std::string& t, std::size_t pos) {
  return static_cast<std::size_t>(std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(pos), '\n')) +
         1;
}

// A whole word only: co_await_x or my_co_await do not match.
bool co_await_at(const std::string& t, std::size_t pos) {
  return t.compare(pos, 8, "co_await") == 0 && (pos == 0 || !word_char(t[pos - 1])) &&
         !(pos + 8 < t.size() && word_char(t[pos + 8]));
}

// Whether the condition before the '?' at `q` has a co_await: back to what
// binds looser than ?: (an assignment, a comma) or an open bracket.
bool awaiting_condition(const std::string& t, std::size_t q) {
  int depth = 0;
  // Walks backward from the character before '?' down to the first.
  for (std::size_t i = q; i-- > 0;) {
    char c = t[i];
    if (c == ')' || c == ']' || c == '}') ++depth;
    // An unmatched opening bracket means the condition starts just inside it, as in pick(co_await
    // ready() ? a : b).
    if ((c == '(' || c == '[' || c == '{') && --depth < 0) return false;
    if (depth > 0) continue;
    if (c == ';' || c == ',') return false;
    // A plain '=' ends the condition; the '=' characters of ==, !=, <= and >= do not. In "auto y =
    // a == b ? c : d" both '=' of == are passed and the walk stops at the assignment, having found
    // no co_await.
    if (c == '=' && t[i + 1] != '=' &&
        (i == 0 || std::string_view("=!<>").find(t[i - 1]) == std::string_view::npos))
      return false;
    if (co_await_at(t, i)) return true;
  }
  return false;
}

// Where a conditional expression has a co_await in it: the position of its '?'.
std::vector<std::size_t> awaiting_conditionals(const std::string& t) {
  std::vector<std::size_t> found;
  for (auto q = t.find('?'); q != std::string::npos; q = t.find('?', q + 1)) {
    if (awaiting_condition(t, q)) {
      found.push_back(q);
      continue;
    }
    // Otherwise both branches are searched forward: the first branch may hold top-level commas,
    // while the second ends at a comma, a ';' or a closing bracket opened before the '?'.
    bool past_colon = false;
    int depth = 0;
    for (std::size_t i = q + 1; i < t.size(); ++i) {
      char c = t[i];
      if (c == '(' || c == '[' || c == '{') ++depth;
      if ((c == ')' || c == ']' || c == '}') && --depth < 0) break;
      if (depth == 0 && (c == ';' || (c == ',' && past_colon))) break;
      // A single ':' is the conditional's colon, not part of '::'.
      if (depth == 0 && c == ':' && t[i + 1] != ':' && t[i - 1] != ':') past_colon = true;
      if (co_await_at(t, i)) {
        found.push_back(q);
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> scan(const std::vector<Source>& sources) {
  const DefaultedCalls defaulted = defaulted_calls(sources);
  std::vector<std::string> found;
  for (const auto& source : sources) {
    const auto& [path, t] = source;
    auto report = [&](std::size_t pos, const std::string& problem) {
      found.push_back(path + ":" + std::to_string(line_of(t, pos)) + ": " + problem + " inside co_await");
    };
    // The expression runs from after co_await to the ';' at depth 0 or to a closing bracket opened
    // before it, as the ')' of pick in pick(co_await x).
    for (auto pos = t.find("co_await"); pos != std::string::npos; pos = t.find("co_await", pos + 8)) {
      if (!co_await_at(t, pos)) continue;
      std::size_t end = pos + 8;
      for (int depth = 0; end < t.size(); ++end) {
        char c = t[end];
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') {
          if (depth == 0) break;
          --depth;
        }
        if (c == ';' && depth == 0) break;
      }
      // Problems are reported at the co_await, so the line is the co_await's even for a multi-line
      // expression.
      for (const auto& problem : check_expression(source, pos + 8, end, defaulted)) report(pos, problem);
    }
    // Conditionals are reported at their '?'.
    for (auto q : awaiting_conditionals(t)) report(q, "a conditional expression with a co_await");
  }
  return found;
}

std::vector<Source> tree_sources(const fs::path& root) {
  std::vector<Source> sources;
  // Only these three folders are scanned; a missing one is skipped.
  for (const char* dir : {"src", "tests", "bench"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp") &&
          entry.path().filename() != "source_rules.cpp") {
        // Paths are relative to the root so top_folder gives src, tests or bench, which
        // visible_from relies on.
        sources.push_back(
            {entry.path().lexically_relative(root).string(), strip(tuvra::test::read_file(entry.path()))});
      }
    }
  }
  // Sorting by path fixes the order of reports from run to run.
  std::sort(sources.begin(), sources.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  return sources;
}

// Declarations the snippets below call.
constexpr std::string_view kDeclarations = R"(
  enum class Kind { Fast, Slow };
  struct Conn {
    static rt::Task<std::expected<int, std::string>> connect(Target target, std::optional<std::string> origin,
        std::vector<std::pair<std::string, std::string>> headers = {});
  };
  rt::Task<void> wait_for(int n, std::chrono::milliseconds limit = 5ms, Kind kind = Kind::Fast,
                          const char* why = nullptr);
  boost::asio::awaitable<int> join(Room room, Timings timings = {}, bool quiet = false);
  rt::Task<void> send(Item item);
  Item make_item(int n, Options options = {});
  rt::Task<void> start(int id, Config config = {});
  rt::Task<void> start(int id, std::string url, Config config = {});
)";

struct Snippet {
  const char* code;
  const char* problem;  // "" when the snippet is safe
};

TEST(SourceRules, ScannerFindsEachFormAndLetsTheSafeOnesBe) {
  const Snippet cases[] = {
      {"co_await rt::spawn_blocking([p] { return p->size(); });", "a lambda with by-value captures"},
      {"co_await rt::spawn_blocking([p = std::move(p)] { return p; });", "a lambda with by-value captures"},
      {"co_await rt::spawn_blocking([=] { return p; });", "a lambda with by-value captures"},
      {"co_await run(std::function<int()>([s] { return s.size(); }));", "a lambda with by-value captures"},
      {"co_await send(Item{std::move(x)});", "a braced temporary"},
      {"co_await send({std::string(\"a\"), 1});", "a braced temporary"},
      {"co_await send(Item{.text = t});", "a braced temporary"},
      {"co_await send(Item{});", "a braced temporary"},
      {"co_await ws->ping({});", "a braced temporary"},
      {"co_await Conn::connect(std::move(t), origin);", "a default argument of connect built"},
      {"auto r = co_await (Conn::connect(t, o) || q.abandoned());", "a default argument of connect built"},
      {"co_await join(room);", "a default argument of join built"},
      {"co_await send(make_item(1));", "a default argument of make_item built"},
      {"co_await start(1);", "a default argument of start built"},
      {"auto x = ready ? co_await a() : co_await b();", "a conditional expression with a co_await"},
      {"auto x = ready ? co_await a() : Item();", "a conditional expression with a co_await"},
      {"auto x = ready ? Item() : co_await b();", "a conditional expression with a co_await"},
      {"Item x = co_await ready() ? Item() : Item();", "a conditional expression with a co_await"},
      {"x = pick(co_await ready() ? a : b);", "a conditional expression with a co_await"},
      // Safe forms.
      {"co_await rt::spawn_blocking([&] { return Item{1}; });", ""},
      {"co_await rt::spawn_blocking([this, &p] { return p; });", ""},
      {"auto job = [p] { return p->size(); }; co_await rt::spawn_blocking(std::move(job));", ""},
      {"co_await rt::spawn_blocking(make_job(std::move(p)));", ""},
      {"co_await rt::timeout(1s, [](int a) -> Task<int> { co_return Item{a}.v; }(1));", ""},
      {"Item item{std::move(x)}; co_await send(std::move(item));", ""},
      {"co_await sleep(d); { int x{1}; }", ""},
      {"co_await call(f, \"[p] {x} ? a : b\");", ""},
      {"std::vector<std::pair<std::string, std::string>> h; co_await Conn::connect(t, o, std::move(h));", ""},
      {"auto task = join(room); co_await std::move(task);", ""},
      {"co_await wait_for(1);", ""},
      {"co_await wait_for(1, 2ms, Kind::Slow);", ""},
      {"co_await other.connect_to(t);", ""},
      {"co_await send(make_item(1, std::move(options)));", ""},
      {"co_await start(1, std::move(config));", ""},  // may be the other start's url
      {"co_await send(pick(ready ? a : b));", ""},
      {"auto x = co_await a(); auto y = ready ? x : Item();", ""},
      {"int n = ready ? 1 : 2; co_await wait_for(n);", ""},
      {"bool b = co_await ready(); Item x = b ? Item() : Item();", ""},
      {"co_await send(std::move(x)); auto y = a ? b : c;", ""},
      {"auto y = a == b ? c : d; co_await send(std::move(y));", ""},
  };
  // With n newlines in kDeclarations, f() is on line n + 1 and the one-line snippet on n + 2,
  // where every report for it lands.
  const auto line = std::to_string(std::count(kDeclarations.begin(), kDeclarations.end(), '\n') + 2);
  for (const auto& c : cases) {
    std::string code = std::string(kDeclarations) + "rt::Task<void> f() {\n" + c.code + "\n}\n";
    // The snippet is stripped as tree_sources strips a file, so text inside strings such as "[p]
    // {x} ? a : b" becomes blanks.
    auto found = scan({{"sample.cpp", strip(code)}});
    // An empty problem marks a form that must pass.
    if (*c.problem == '\0') {
      EXPECT_TRUE(found.empty()) << c.code << "\n" << ::testing::PrintToString(found);
    } else {
      ASSERT_EQ(found.size(), 1u) << c.code << "\n" << ::testing::PrintToString(found);
      EXPECT_NE(found[0].find("sample.cpp:" + line + ": " + c.problem + " inside co_await"),
                std::string::npos)
          << c.code << "\n"
          << found[0];
    }
  }
}

// A call is held to the declarations its file can see: its own, the headers
// of src/ and those of its own top folder. Where it sees one declaration it
// calls in full, it is given the benefit of the doubt.
TEST(SourceRules, DefaultsAreLookedUpWhereTheCallerSeesThem) {
  // client.cpp in src sees the src header conn.hpp, so Conn::connect(t) builds the vector default;
  // link.hpp is visible to tests/net/client.cpp but its default is a chrono type; local.cpp sees
  // its own make_item; other.cpp cannot see a declaration in another .cpp.
  const std::pair<const char*, const char*> files[] = {
      {"src/net/conn.hpp",
       "struct Conn { static rt::Task<int> connect(Target t, std::vector<H> headers = {}); };"},
      {"tests/support/link.hpp", "rt::Task<int> connect(Peer& p, std::chrono::milliseconds limit = 5ms);"},
      {"src/session/client.cpp", "rt::Task<void> f() {\n  co_await Conn::connect(t);\n}"},
      {"tests/net/client.cpp", "rt::Task<void> f() {\n  co_await connect(peer);\n}"},
      {"tests/net/local.cpp",
       "Item make_item(int n, Options options = {});\n"
       "rt::Task<void> f() {\n  co_await send(make_item(1));\n}"},
      {"tests/net/other.cpp", "rt::Task<void> f() {\n  co_await send(make_item(1));\n}"},
  };
  std::vector<Source> tree;
  for (auto [path, code] : files) tree.push_back({path, strip(code)});
  EXPECT_EQ(scan(tree), (std::vector<std::string>{
                            "src/session/client.cpp:2: a default argument of connect built inside co_await",
                            "tests/net/local.cpp:3: a default argument of make_item built inside co_await",
                        }));
}

TEST(SourceRules, NoCoroutineFormTheCompilerBuildsWrongly) {
  // The tree's root comes from the environment ctest sets.
  const char* root = std::getenv("TUVRA_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "run through ctest, which sets TUVRA_SOURCE_DIR";
  // Every .cpp and .hpp under src, tests and bench except this file.
  auto found = scan(tree_sources(root));
  std::string report;
  for (auto& f : found) report += "  " + f + "\n";
  EXPECT_TRUE(found.empty())
      << "g++ 12 destroys these temporaries twice; docs/coroutines.md has the safe forms:\n"
      << report;
}

}  // namespace
