// A network exchange that must answer within a limit whatever its peer, the
// name service or the kernel does. The job runs as a task of its own on a
// given strand; the caller waits for its result at most `limit`. When the
// limit passes, or the waiting caller is itself cancelled, abort() is posted
// to the job's strand and the caller goes on at once: the job is expected to
// close what it holds so that its task ends soon after. A result that comes
// after the caller has gone is dropped, so it must release what it holds when
// destroyed.
//
// Job: rt::Task<T> perform(), and void abort() (called on the job's strand).
// `name` (a literal) names the task in the line that logs what it throws.
#pragma once

#include <boost/asio/post.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "rt/oneshot.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn_on.hpp"
#include "rt/timeout.hpp"

namespace tuvra::net {

namespace detail {

template <class T, class Job>
rt::Task<void> perform_and_answer(std::shared_ptr<Job> job, rt::OneshotSender<T> answer) {
  T outcome = co_await job->perform();
  (void)std::move(answer).send(std::move(outcome));
}

template <class Job>
struct AbortUnlessAnswered {
  std::shared_ptr<Job> job;
  rt::Executor strand;
  bool answered = false;
  ~AbortUnlessAnswered() {
    if (!answered) boost::asio::post(strand, [job = std::move(job)] { job->abort(); });
  }
};

}  // namespace detail

// The job's result, or nullopt when the limit passed (or the job ended
// without one).
template <class T, class Job>
rt::Task<std::optional<T>> run_bounded(std::shared_ptr<Job> job, rt::Executor strand, rt::Duration limit,
                                       const char* name) {
  auto [answer_tx, answer_rx] = rt::oneshot<T>();
  rt::spawn_on(strand, detail::perform_and_answer<T>(job, std::move(answer_tx)), name);
  detail::AbortUnlessAnswered<Job> guard{job, strand};
  auto answer = co_await rt::timeout(limit, answer_rx.recv());
  if (!answer || !*answer) co_return std::nullopt;
  guard.answered = true;
  co_return std::move(**answer);
}

}  // namespace tuvra::net
