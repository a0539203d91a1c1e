// The update check: always answers that the running version is the latest,
// pointing to the service's viewer page. No network, no files.
#pragma once

#include <string>

#include "json/strict.hpp"

namespace tuvra {

struct UpdateInfo {
  bool available = false;
  std::string current;
  std::string latest;
  std::string download_url;
};

UpdateInfo check_for_update();
// {"available","current","latest","download_url"} in that order.
json::OrderedJson to_json(const UpdateInfo& info);

}  // namespace tuvra
