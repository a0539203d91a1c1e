// The one FIFO of page events. Any thread pushes; the main thread drains and
// hands each event to the page, so events reach the page in push order.
//
// The page receives only the events it listens for. An event whose name the
// current page load has not listened for yet is held, because the page
// installs its listeners one by one after it loads; when the page listens for
// that name, its held events follow in their order. At most hold_limit events
// are held (the oldest goes first when more arrive). A name that the page
// listened for and then gave up gets no more events and nothing is held for it.
// A new page load starts again with no listeners; held events stay.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>

namespace tuvra::shell {

struct PageEvent {
  std::string name;
  std::string payload_json;
};

class EventQueue {
 public:
  // Asks the main thread to call drain() soon; called from any thread.
  using Wake = std::function<void()>;
  // Gives one event to the page; called on the main thread only.
  using Deliver = std::function<void(const PageEvent&)>;

  static constexpr std::size_t kDefaultHoldLimit = 256;

  EventQueue(Wake wake, Deliver deliver, std::size_t hold_limit = kDefaultHoldLimit);

  // Any thread; never waits for the main thread.
  void push(std::string name, std::string payload_json);

  // Main thread only.
  void drain();
  void listen(const std::string& name);
  void unlisten(const std::string& name);
  void page_reset();
  std::size_t held() const { return held_.size(); }
  std::size_t dropped() const { return dropped_; }

 private:
  void route(PageEvent event);

  Wake wake_;
  Deliver deliver_;
  std::size_t hold_limit_;

  std::mutex mutex_;
  std::deque<PageEvent> inbox_;  // guarded by mutex_
  bool wake_pending_ = false;    // guarded by mutex_

  std::set<std::string> listening_;
  std::set<std::string> given_up_;
  std::deque<PageEvent> held_;
  std::size_t dropped_ = 0;
};

}  // namespace tuvra::shell
