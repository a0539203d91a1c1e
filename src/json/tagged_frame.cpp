#include "json/tagged_frame.hpp"

namespace tuvra {
namespace {

// nlohmann's dump() of a string is already compact; appending by hand keeps
// the fixed member order without converting the value to ordered_json.
std::expected<void, std::string> append_json(std::string& out, const json::Json& value) {
  try {
    out += value.dump();
    return {};
  } catch (const json::Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

std::expected<std::string, std::string> tagged_frame(std::string_view type) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  if (auto r = append_json(out, json::Json(type)); !r) return std::unexpected(r.error());
  out += '}';
  return out;
}

std::expected<std::string, std::string> tagged_frame(std::string_view type, std::string_view field,
                                                     const json::Json& value) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  if (auto r = append_json(out, json::Json(type)); !r) return std::unexpected(r.error());
  out += ',';
  if (auto r = append_json(out, json::Json(field)); !r) return std::unexpected(r.error());
  out += ':';
  if (auto r = append_json(out, value); !r) return std::unexpected(r.error());
  out += '}';
  return out;
}

}  // namespace tuvra
