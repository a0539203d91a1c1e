// The one owner of every streaming session's life.
//
// A session (stream_session.hpp) is what one successful start_streaming
// publishes: its peer, its input controller (with the person's pause), its
// file table, its switch channel, its pause hotkeys and the tasks that serve
// them, all its own. Everything that crosses a session goes through this
// owner:
// - Starts and teardowns are admitted in the order the page asked for them
//   (the dispatcher admits them on the main thread, before their tasks run).
//   A teardown voids every start admitted before it; a start admitted after a
//   teardown waits for that teardown to finish.
// - Short steps that must not overlap a teardown (a start's check, its
//   publication) and the teardowns themselves take turns in one line, in
//   admission order. Everything that holds a turn is bounded, so every wait
//   for a turn is bounded too.
// - The published session is `current()`. Its stop source ends the streaming
//   loop and any monitor switch still on its way, even while someone else
//   holds a sender of its switch channel. A teardown takes it out and it
//   counts as ending until that teardown has ended it: a start of signalling
//   is refused meanwhile, as while it is published.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <variant>

#include "rt/async_mutex.hpp"
#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

class StreamSession;  // session/stream_session.hpp

class StreamOwner {
 public:
  enum class Kind {
    Start,     // a stamp: voided by a later teardown
    Teardown,  // a stamp that voids earlier starts, and a place in line from admission on
    Step,      // a place in line for one short step
  };

  // A start's, a teardown's or a step's place in the order of admission.
  // Dropping it leaves the line and lets the next one have its turn.
  class Admission {
   public:
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;
    ~Admission();

    std::uint64_t stamp() const { return stamp_; }
    Kind kind() const { return kind_; }
    // Leaves the line now; the next one has its turn. Whoever still holds the
    // admission (a copy of the command's context) no longer blocks anyone.
    void leave();

   private:
    friend class StreamOwner;
    Admission(std::shared_ptr<StreamOwner> owner, std::uint64_t stamp, Kind kind,
              std::optional<rt::OneshotReceiver<std::monostate>> turn);
    std::shared_ptr<StreamOwner> owner_;
    std::uint64_t stamp_;
    Kind kind_;
    std::optional<rt::OneshotReceiver<std::monostate>> turn_;
    std::atomic<bool> left_{false};
  };

  static std::shared_ptr<StreamOwner> make();

  std::shared_ptr<Admission> admit(Kind kind);
  // False once a teardown was admitted after this start.
  bool valid(const Admission& admission) const;
  // Completes when every place admitted before this one has left; false when
  // that took longer than the limit (the place stays in line either way).
  rt::Task<bool> wait_turn(std::shared_ptr<Admission> admission, rt::Duration limit);

  std::uint64_t new_session_id();
  std::shared_ptr<StreamSession> current() const;
  // Only with a turn held.
  void set_current(std::shared_ptr<StreamSession> session);
  // For a teardown: the published session, which from now on counts as
  // ending until the teardown calls ended() with its identity.
  std::shared_ptr<StreamSession> take_current();
  void ended(std::uint64_t session_id);
  // A published session, or one a teardown has taken and not yet ended: its
  // peer, controller or file table may still be there.
  bool session_alive() const;

  // Starts build their parts one after the other: a second start finds the
  // first one's session and is refused, instead of both building a stream.
  rt::AsyncMutex<bool>& starts() { return starts_; }

 private:
  StreamOwner() = default;
  void leave(std::uint64_t stamp);

  std::weak_ptr<StreamOwner> self_;
  mutable std::mutex mutex_;
  std::uint64_t next_stamp_ = 0;
  // Starts stamped below this were crossed by a teardown.
  std::uint64_t voided_below_ = 0;
  // The places in line; the first one has its turn, and its sender was used.
  std::map<std::uint64_t, std::optional<rt::OneshotSender<std::monostate>>> line_;
  std::uint64_t next_session_ = 0;
  std::shared_ptr<StreamSession> current_;
  // The identities of the sessions taken by teardowns still under way.
  std::set<std::uint64_t> ending_;
  rt::AsyncMutex<bool> starts_;
};

using Admission = StreamOwner::Admission;

}  // namespace tuvra
