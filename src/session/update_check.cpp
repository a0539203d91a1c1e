/*
 * Answers every update check the same way: current and latest are both the build's kVersion, so
 * available is false, and the download link is the viewer page, with no lookup made.
 */
#include "session/update_check.hpp"

#include "session/app_info.hpp"

namespace tuvra {

UpdateInfo check_for_update() {
  std::string current(kVersion);
  return UpdateInfo{
      .available = false,
      .current = current,
      .latest = current,
      .download_url = std::string(kViewerPageUrl),
  };
}

json::OrderedJson to_json(const UpdateInfo& info) {
  json::OrderedJson out = json::OrderedJson::object();
  out["available"] = info.available;
  out["current"] = info.current;
  out["latest"] = info.latest;
  out["download_url"] = info.download_url;
  return out;
}

}  // namespace tuvra
