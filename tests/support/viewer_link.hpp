// A peer and the viewer page joined directly, without signalling: the page's
// offer is answered by the peer, then candidates go both ways until the test
// says the link is ready. Call it from a plain thread, never from the runtime.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer/webrtc_peer.hpp"
#include "support/chromium.hpp"
#include "support/loopback_peer.hpp"
#include "support/viewer_page.hpp"

namespace tuvra::test {

class ViewerLink {
 public:
  ViewerLink(Chromium& browser, std::string page)
      : browser_(browser), page_(std::move(page)), ours_(std::make_shared<Candidates>()) {}

  // The local-candidate handler to make the peer with: it keeps the peer's
  // candidates for connect() to hand to the page.
  LocalCandidateCallback candidate_handler() const {
    return [ours = ours_](json::Json payload) {
      std::lock_guard lock(ours->mutex);
      ours->unsent.push_back(std::move(payload));
    };
  }

  json::Json eval(const std::string& js, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eval_in_page(browser_, page_, js, limit);
  }

  // Each offer of the page as connect() gives it to the peer.
  void edit_offers(std::function<std::string(std::string)> edit) { edit_ = std::move(edit); }

  // viewer.start(options), the answer of the peer made with
  // candidate_handler(), then candidates both ways until ready() holds or the
  // limit has passed.
  bool connect(WebRtcPeer& peer, const std::string& start_options, const std::function<bool()>& ready,
               std::chrono::milliseconds limit = kPatience) {
    std::string offer = eval("viewer.start(" + start_options + ")");
    if (edit_) offer = edit_(std::move(offer));
    auto answer = rt::block_on(peer.set_remote_offer(offer));
    if (!answer) {
      ADD_FAILURE() << answer.error();
      return false;
    }
    eval("viewer.answer(" + json::Json(*answer).dump() + ")");
    return eventually(
        [&] {
          std::vector<json::Json> ours;
          {
            std::lock_guard lock(ours_->mutex);
            ours.swap(ours_->unsent);
          }
          for (auto& p : ours) eval("viewer.addCandidate(" + p["candidate"].dump() + ")");
          for (auto& c : eval("viewer.takeCandidates()")) {
            auto added = rt::block_on(peer.add_ice_candidate({c.value("candidate", ""), {}, {}, {}}));
            EXPECT_TRUE(added) << added.error();
          }
          return ready();
        },
        limit, std::chrono::milliseconds(50));
  }

 private:
  struct Candidates {
    std::mutex mutex;
    std::vector<json::Json> unsent;
  };
  Chromium& browser_;
  std::string page_;
  std::shared_ptr<Candidates> ours_;
  std::function<std::string(std::string)> edit_;
};

// The offer with its certificate's fingerprints no longer naming the
// browser's certificate.
inline std::string mismatched_certificate(std::string offer) {
  const std::string key = "a=fingerprint:sha-256 ";
  for (auto at = offer.find(key); at != std::string::npos; at = offer.find(key, at + 1)) {
    char& c = offer[at + key.size()];
    c = c == 'A' ? 'B' : 'A';
  }
  return offer;
}

}  // namespace tuvra::test
