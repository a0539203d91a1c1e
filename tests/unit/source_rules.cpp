// Rules about our own sources that the compiler does not enforce.
//
// g++ 12 destroys an aggregate temporary twice when it is created inside a
// co_await expression: a lambda with by-value captures, or a braced object
// with members, passed straight into an awaited call. Such code compiles and
// then frees memory twice at run time. Build the object as a named local
// first and move it in:
//     auto job = [p] { ... };            co_await rt::spawn_blocking(std::move(job));
//     HeartbeatOutbound item{...};       co_await tx.send(std::move(item));
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Blanks out comments and the contents of string and character literals,
// keeping line breaks so positions still map to lines.
std::string strip(const std::string& s) {
  std::string out = s;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      std::size_t end = out.find("*/", i + 2);
      end = end == std::string::npos ? out.size() : end + 2;
      for (; i < end; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
      --i;
    } else if (out.compare(i, 2, "R\"") == 0) {
      std::size_t open = out.find('(', i);
      std::string close = ")" + out.substr(i + 2, open - i - 2) + "\"";
      std::size_t end = out.find(close, open);
      end = end == std::string::npos ? out.size() : end + close.size();
      for (std::size_t k = i + 1; k < end; ++k) {
        if (out[k] != '\n') out[k] = ' ';
      }
      i = end - 1;
    } else if (out[i] == '"' || (out[i] == '\'' && !(i > 0 && std::isxdigit(static_cast<unsigned char>(out[i - 1]))))) {
      char q = out[i];
      std::size_t k = i + 1;
      while (k < out.size() && out[k] != q && out[k] != '\n') {
        if (out[k] == '\\') out[k++] = ' ';
        if (k < out.size()) out[k++] = ' ';
      }
      i = k;
    }
  }
  return out;
}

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

char previous_token_char(const std::string& t, std::size_t i) {
  while (i > 0 && std::isspace(static_cast<unsigned char>(t[i - 1]))) --i;
  return i == 0 ? '\0' : t[i - 1];
}

bool captures_only_references(const std::string& captures) {
  std::stringstream ss(captures);
  for (std::string c; std::getline(ss, c, ',');) {
    auto b = c.find_first_not_of(" \t\n");
    if (b == std::string::npos) continue;
    c = c.substr(b);
    if (c[0] != '&' && c.rfind("this", 0) != 0) return false;
  }
  return true;
}

// Problems found in one awaited expression [begin, end).
std::vector<std::string> check_expression(const std::string& t, std::size_t begin, std::size_t end) {
  std::vector<std::string> problems;
  for (std::size_t i = begin; i < end; ++i) {
    char c = t[i];
    if (c == '[') {
      char prev = previous_token_char(t, i);
      bool lambda = prev == '(' || prev == ',' || prev == '=' || prev == '{';
      std::size_t close = match_close(t, i);
      if (!lambda) continue;
      if (!captures_only_references(t.substr(i + 1, close - i - 1))) {
        problems.push_back("a lambda with by-value captures");
      }
      // Skip the lambda's parameters, specifiers and body: they are not part of
      // the awaited expression's temporaries.
      std::size_t body = t.find('{', close);
      if (body == std::string::npos || body >= end) continue;
      i = match_close(t, body);
    } else if (c == '{') {
      std::size_t close = match_close(t, i);
      bool empty = t.find_first_not_of(" \t\n", i + 1) == close;
      char prev = previous_token_char(t, i);
      bool temporary = std::isalnum(static_cast<unsigned char>(prev)) || prev == '_' || prev == '>' ||
                       prev == '(' || prev == ',';
      if (temporary && !empty) problems.push_back("a braced temporary");
      i = close;
    }
  }
  return problems;
}

std::vector<std::string> scan_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string t = strip(buf.str());
  std::vector<std::string> found;
  for (std::size_t pos = t.find("co_await"); pos != std::string::npos; pos = t.find("co_await", pos + 8)) {
    bool word = (pos == 0 || !(std::isalnum(static_cast<unsigned char>(t[pos - 1])) || t[pos - 1] == '_')) &&
                !(std::isalnum(static_cast<unsigned char>(t[pos + 8])) || t[pos + 8] == '_');
    if (!word) continue;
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
    for (const auto& problem : check_expression(t, pos + 8, end)) {
      auto line = std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(pos), '\n') + 1;
      found.push_back(path.string() + ":" + std::to_string(line) + ": " + problem + " inside co_await");
    }
  }
  return found;
}

std::vector<std::string> scan_tree(const fs::path& root) {
  std::vector<std::string> found;
  for (const char* dir : {"src", "tests", "bench"}) {
    if (!fs::exists(root / dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
      auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp") &&
          entry.path().filename() != "source_rules.cpp") {
        auto f = scan_file(entry.path());
        found.insert(found.end(), f.begin(), f.end());
      }
    }
  }
  return found;
}

TEST(SourceRules, ScannerFlagsTheDoubleFreePatternsOnly) {
  auto dir = fs::temp_directory_path() / ("source-rules-" + std::to_string(::getpid()));
  fs::create_directories(dir / "src");
  {
    std::ofstream(dir / "src" / "sample.cpp") << R"(
      Task<void> f() {
        co_await rt::spawn_blocking([p] { return p->size(); });          // flagged: line 3
        co_await tx.send(Item{std::move(x)});                            // flagged: line 4
        co_await tx.send({std::string("a")});                            // flagged: line 5
        co_await rt::spawn_blocking([&] { return Item{1}; });            // fine: reference capture, body skipped
        auto job = [p] { return p->size(); };
        co_await rt::spawn_blocking(std::move(job));                     // fine: named local
        co_await ws->ping({});                                           // fine: empty braces
        co_await sleep(d); { int x{1}; }                                 // fine: block after the statement
        co_await rt::timeout(1s, [](int a) -> Task<int> { co_return Item{a}.v; }(1));  // fine: no captures
        co_await call(f, "[p] {x}");                                     // fine: inside a string
      }
    )";
  }
  auto found = scan_tree(dir);
  fs::remove_all(dir);
  ASSERT_EQ(found.size(), 3u) << ::testing::PrintToString(found);
  EXPECT_NE(found[0].find(":3: a lambda with by-value captures"), std::string::npos) << found[0];
  EXPECT_NE(found[1].find(":4: a braced temporary"), std::string::npos) << found[1];
  EXPECT_NE(found[2].find(":5: a braced temporary"), std::string::npos) << found[2];
}

TEST(SourceRules, NoAggregateTemporaryInsideCoAwait) {
  const char* root = std::getenv("TUVRA_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "run through ctest, which sets TUVRA_SOURCE_DIR";
  auto found = scan_tree(root);
  std::string report;
  for (auto& f : found) report += "  " + f + "\n";
  EXPECT_TRUE(found.empty()) << "g++ 12 frees these temporaries twice; build them as named locals first "
                                "(see the comment at the top of tests/unit/source_rules.cpp):\n"
                             << report;
}

}  // namespace
