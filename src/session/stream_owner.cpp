/*
 * Stamps starts, teardowns and steps in increasing order under one mutex. A teardown's stamp voids
 * every start stamped below it. Teardowns and steps wait in an ordered map where the lowest stamp
 * holds the turn, and each leaving head sends a oneshot signal to the next. The owner also holds
 * the published session and the ids of sessions still being ended.
 */
#include "session/stream_owner.hpp"

#include "rt/timeout.hpp"
#include "session/stream_session.hpp"

namespace tuvra {

StreamOwner::Admission::Admission(std::shared_ptr<StreamOwner> owner, std::uint64_t stamp, Kind kind,
                                  std::optional<rt::OneshotReceiver<std::monostate>> turn)
    : owner_(std::move(owner)), stamp_(stamp), kind_(kind), turn_(std::move(turn)) {}

StreamOwner::Admission::~Admission() { leave(); }

void StreamOwner::Admission::leave() {
  // left_ makes leaving happen once, so the destructor after an explicit leave() does nothing;
  // starts hold no turn and never touch the line.
  if (turn_.has_value() && !left_.exchange(true)) owner_->leave(stamp_);
}

std::shared_ptr<StreamOwner> StreamOwner::make() {
  std::shared_ptr<StreamOwner> owner(new StreamOwner());
  // Each admission keeps the owner alive through a strong pointer locked from this weak
  // self-reference.
  owner->self_ = owner;
  return owner;
}

std::shared_ptr<StreamOwner::Admission> StreamOwner::admit(Kind kind) {
  std::lock_guard lock(mutex_);
  const std::uint64_t stamp = ++next_stamp_;
  // Example: starts stamped 1 and 2, then a teardown stamped 3, sets voided_below_ to 3, so
  // valid() is false for both starts.
  if (kind == Kind::Teardown) voided_below_ = stamp;
  std::optional<rt::OneshotReceiver<std::monostate>> turn;
  if (kind != Kind::Start) {
    auto [tx, rx] = rt::oneshot<std::monostate>();
    // With nobody in line, this place has its turn at once: its signal is sent now and no sender
    // is stored.
    if (line_.empty()) {
      (void)std::move(tx).send(std::monostate{});
      line_.emplace(stamp, std::nullopt);
    } else {
      line_.emplace(stamp, std::move(tx));
    }
    turn.emplace(std::move(rx));
  }
  return std::shared_ptr<Admission>(new Admission(self_.lock(), stamp, kind, std::move(turn)));
}

bool StreamOwner::valid(const Admission& admission) const {
  if (admission.kind() == Kind::Teardown) return true;
  std::lock_guard lock(mutex_);
  return admission.stamp() >= voided_below_;
}

rt::Task<bool> StreamOwner::wait_turn(std::shared_ptr<Admission> admission, rt::Duration limit) {
  if (!admission->turn_) co_return true;
  auto turn = co_await rt::timeout(limit, admission->turn_->recv());
  co_return turn.has_value();
}

void StreamOwner::leave(std::uint64_t stamp) {
  std::optional<rt::OneshotSender<std::monostate>> next;
  {
    std::lock_guard lock(mutex_);
    auto it = line_.find(stamp);
    if (it == line_.end()) return;
    const bool had_turn = it == line_.begin();
    line_.erase(it);
    // Only the head's departure wakes the next place; one leaving from mid-line just drops out.
    // The signal is sent after the mutex is released.
    if (had_turn && !line_.empty()) next = std::exchange(line_.begin()->second, std::nullopt);
  }
  if (next) (void)std::move(*next).send(std::monostate{});
}

std::uint64_t StreamOwner::new_session_id() {
  std::lock_guard lock(mutex_);
  return ++next_session_;
}

std::shared_ptr<StreamSession> StreamOwner::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void StreamOwner::set_current(std::shared_ptr<StreamSession> session) {
  std::lock_guard lock(mutex_);
  current_ = std::move(session);
}

std::shared_ptr<StreamSession> StreamOwner::take_current() {
  std::lock_guard lock(mutex_);
  // The session counts as ending until ended() erases its id, so session_alive() stays true
  // meanwhile.
  if (current_) ending_.insert(current_->id);
  return std::exchange(current_, nullptr);
}

void StreamOwner::ended(std::uint64_t session_id) {
  std::lock_guard lock(mutex_);
  ending_.erase(session_id);
}

bool StreamOwner::session_alive() const {
  std::lock_guard lock(mutex_);
  return current_ || !ending_.empty();
}

}  // namespace tuvra
