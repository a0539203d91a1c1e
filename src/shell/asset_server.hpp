// Answers the web view's requests for page files from the embedded table:
// content, content type and the page's content security policy. The HTML
// page gets a fresh style nonce on every load, written both into the page (in
// place of kStyleNoncePlaceholder) and into the policy's style-src.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/embedded.hpp"

namespace tuvra::shell {

// The page writes <style nonce="__TUVRA_STYLE_NONCE__">; every occurrence is replaced.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TUVRA_STYLE_NONCE__";

struct AssetResponse {
  int status = 200;          // 200, 404, or 500 for a damaged embedded file
  std::string content_type;  // empty for an error
  std::string body;
  std::string policy;  // the Content-Security-Policy header value
};

// The page's policy; with a nonce, style-src also allows 'nonce-<nonce>'.
std::string content_security_policy(std::string_view style_nonce = {});
// 128 random bits in base64.
std::string new_style_nonce();
// By file name extension; unknown extensions are application/octet-stream.
std::string_view content_type_for(std::string_view path);

class AssetServer {
 public:
  using NonceSource = std::function<std::string()>;
  explicit AssetServer(EmbeddedTable table, NonceSource nonces = new_style_nonce);
  // path is the request path; "/" means "/index.html". Query and fragment are not part of it.
  AssetResponse serve(std::string_view path) const;

 private:
  EmbeddedTable table_;
  NonceSource nonces_;
};

}  // namespace tuvra::shell
