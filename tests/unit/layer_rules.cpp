// Layers that only look down: a module of a lower layer never includes one of
// a higher layer, so the base libraries and the platform layer can be read,
// built and tested without the session or the shell above them. Where a lower
// module needs to reach up, it takes a callback or an interface of its own
// (json/event_sink.hpp, platform/input_engine.hpp).
//
// Every folder of src/ sits in one layer of the table below. Siblings in one
// layer may include each other one way only: two folders that include each
// other are one tangle, and what joins them belongs a layer up. A new folder
// has to be placed in the table, and nothing but main.cpp (the top) lies
// loose in src/.
//
// Inside a folder the same holds for its modules (a module: the files of one
// stem, a.hpp and a.cpp): two modules that include each other are one tangle,
// and what both need goes to a header of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
  std::string_view folder;
  int level;
};

// Lowest first; one line per layer.
// clang-format off
constexpr Layer kLayers[] = {
    {"rt", 0}, {"json", 0}, {"log", 0}, {"text", 0},
    {"platform", 1},
    {"net", 2},
    {"media", 3}, {"input", 3}, {"peer", 3}, {"files", 3},
    {"session", 4}, {"unattended", 4},
    {"shell", 5}, {"app", 5},
    {"helper", 6},
};
// clang-format on

constexpr std::string_view kTop = "main.cpp";

std::optional<int> level_of(std::string_view folder) {
  for (const Layer& layer : kLayers) {
    if (layer.folder == folder) return layer.level;
  }
  return std::nullopt;
}

std::string first_component(const fs::path& relative) { return relative.begin()->string(); }

// Problems found under root/src, each naming the file (relative to src/) and,
// for an include, its line.
std::vector<std::string> scan_layers(const fs::path& root) {
  const fs::path src = root / "src";
  const std::regex include_line(R"(^\s*#\s*include\s*"([^"]+)\")");
  std::vector<std::string> found;
  // Includes between siblings, each with its first "file:line".
  std::map<std::pair<std::string, std::string>, std::string> sideways;
  // Includes between two modules of one folder, each with its first
  // "file:line includes file".
  std::map<std::pair<std::string, std::string>, std::string> within;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (entry.is_regular_file()) files.push_back(fs::relative(entry.path(), src));
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    const std::string name = file.generic_string();
    std::optional<int> level;
    if (name == kTop) {
      level = 99;
    } else if (++file.begin() == file.end()) {
      found.push_back(name + ": lies loose in src/; put it in the folder of its subsystem");
      continue;
    } else if (level = level_of(first_component(file)); !level) {
      found.push_back(name + ": folder " + first_component(file) +
                      "/ is in no layer; add it to the table in tests/unit/layer_rules.cpp");
      continue;
    }
    std::ifstream in(src / file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include_line)) continue;
      const fs::path included(m[1].str());
      if (++included.begin() == included.end()) continue;  // beside the file itself
      std::optional<int> target = level_of(first_component(included));
      const std::string where = name + ":" + std::to_string(number);
      if (target && *target > *level) {
        found.push_back(where + ": includes " + included.generic_string() + " (layer " +
                        std::to_string(*target) + ") from layer " + std::to_string(*level));
      } else if (target && *target == *level && first_component(included) != first_component(file)) {
        sideways.emplace(std::pair(first_component(file), first_component(included)), where);
      }
      const std::string module = (file.parent_path() / file.stem()).generic_string();
      const std::string other = (included.parent_path() / included.stem()).generic_string();
      if (included.parent_path() == file.parent_path() && other != module) {
        within.emplace(std::pair(module, other), where + " includes " + included.generic_string());
      }
    }
  }
  for (const auto& [edge, where] : sideways) {
    const auto& [from, to] = edge;
    auto back = sideways.find(std::pair(to, from));
    if (from < to && back != sideways.end()) {
      found.push_back(from + "/ and " + to + "/ include each other: " + where + " and " + back->second);
    }
  }
  for (const auto& [edge, where] : within) {
    const auto& [from, to] = edge;
    auto back = within.find(std::pair(to, from));
    if (from < to && back != within.end()) {
      found.push_back(from + " and " + to + " include each other: " + where + "; " + back->second);
    }
  }
  return found;
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(LayerRules, ScannerFlagsUpwardIncludesTanglesAndUnplacedFilesOnly) {
  auto dir = fs::temp_directory_path() / ("layer-rules-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path src = dir / "src";
  write_file(src / "net" / "client.cpp",
             "#include \"net/client.hpp\"\n"        // same folder
             "#include \"rt/runtime.hpp\"\n"        // down
             "#include <session/system.hpp>\n"      // not ours
             "#include \"session/states.hpp\"\n"    // up: line 4
             "// #include \"app/run.hpp\"\n"        // a comment
             "#  include \"shell/bridge.hpp\"\n");  // up: line 6
  write_file(src / "media" / "loop.hpp",
             "#include \"input/controller_state.hpp\"\n"                              // sibling
             "#include \"platform/x11_screen.hpp\"\n");                               // down
  write_file(src / "input" / "task.hpp", "#include \"media/loop.hpp\"\n");            // and back
  write_file(src / "platform" / "x11_input.hpp", "#include \"input/engine.hpp\"\n");  // up: line 1
  write_file(src / "session" / "states.hpp", "#include \"unattended/state.hpp\"\n");  // one way
  // Modules of one folder: a file and its own header, one way, and both ways.
  write_file(src / "session" / "signaling.hpp", "#include \"session/frames.hpp\"\n");
  write_file(src / "session" / "signaling.cpp",
             "#include \"session/signaling.hpp\"\n"   // its own
             "#include \"session/outbound.hpp\"\n");  // line 2
  write_file(src / "session" / "outbound.hpp",
             "#include \"session/frames.hpp\"\n"       // one way
             "#include \"session/signaling.hpp\"\n"    // and back: line 2
             "#include \"session/signaling.hpp\"\n");  // only the first is named
  write_file(src / "shell" / "icons" / "tray.png", "");
  write_file(src / "main.cpp", "#include \"app/run.hpp\"\n#include \"helper/service.hpp\"\n");
  write_file(src / "loose.hpp", "");
  write_file(src / "lib" / "misc.hpp", "#include \"rt/runtime.hpp\"\n");
  auto found = scan_layers(dir);
  fs::remove_all(dir);
  const std::vector<std::string> expected = {
      "lib/misc.hpp: folder lib/ is in no layer; add it to the table in tests/unit/layer_rules.cpp",
      "loose.hpp: lies loose in src/; put it in the folder of its subsystem",
      "net/client.cpp:4: includes session/states.hpp (layer 4) from layer 2",
      "net/client.cpp:6: includes shell/bridge.hpp (layer 5) from layer 2",
      "platform/x11_input.hpp:1: includes input/engine.hpp (layer 3) from layer 1",
      "input/ and media/ include each other: input/task.hpp:1 and media/loop.hpp:1",
      "session/outbound and session/signaling include each other: session/outbound.hpp:2 includes "
      "session/signaling.hpp; session/signaling.cpp:2 includes session/outbound.hpp",
  };
  EXPECT_EQ(found, expected);
}

TEST(LayerRules, SourcesIncludeNoHigherLayerAndNoSiblingBack) {
  const char* root = std::getenv("TUVRA_SOURCE_DIR");
  ASSERT_NE(root, nullptr) << "run through ctest, which sets TUVRA_SOURCE_DIR";
  auto found = scan_layers(root);
  std::string report;
  for (const auto& f : found) report += "  " + f + "\n";
  EXPECT_TRUE(found.empty()) << "a lower layer must not depend on a higher one, nor two siblings or two "
                                "modules of one folder on each other; pass what it needs in (a callback "
                                "or an interface of its own), move what joins two siblings a layer up, "
                                "or what two modules share to a header of its own. Under src/:\n"
                             << report;
}

}  // namespace
