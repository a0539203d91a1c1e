// The blocking pool: plain threads for work that blocks, at most `ceiling` of
// them. Work that may hang (a call into the X server or the screen helper, a
// GStreamer state change, a file on a disk that may stop answering) says so
// and may hold only the threads beyond `kept_for_ordinary`; further such jobs
// wait in the queue. So a stuck peer, X server, helper or disk never takes the
// threads the streaming loop or a password hash needs.
//
// A thread counts as idle again before the job's `then` runs, so a task that
// awaits the job and at once posts the next one finds that thread ready for
// it. When no thread can be made (the starter throws) the job stays queued
// for the threads there are; with none at all it is not run: its `then` runs
// in its place, on the posting thread, and the failure is logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace rt {

// The most threads the blocking pool runs at once. Beyond it, jobs wait in the
// pool's queue for a thread to come free, so a job must never wait for a job
// posted after it.
inline constexpr unsigned kBlockingPoolCeiling = 64;
// Threads of the pool that work which may hang can never hold.
inline constexpr unsigned kBlockingPoolKeptForOrdinary = 16;

// Ordinary blocking work ends by itself (the streaming loop, a password
// hash). Work that may hang waits on something outside that can stop
// answering: the X server, the screen helper's socket, a GStreamer state
// change, a disk. It may hold only
// kBlockingPoolCeiling - kBlockingPoolKeptForOrdinary threads; beyond that it
// waits in the queue, so callers that must not wait for ever bound their wait
// (rt::call_may_hang_within).
enum class BlockingKind { Ordinary, MayHang };

// Runs job on a thread of the process's pool. An idle thread takes it; a new
// thread starts only when every thread is busy and the ceiling allows one.
void post_blocking(std::move_only_function<void()> job);
// As post_blocking, and then runs then (which must not block) on the same
// thread after that thread counts as free again: a task that awaits the job
// and at once posts the next one finds that thread ready for it. When the
// pool has no thread and can make none, job is dropped, the failure logged,
// and then runs in its place.
void post_blocking(std::move_only_function<void()> job, std::move_only_function<void()> then);
void post_may_hang(std::move_only_function<void()> job);
void post_may_hang(std::move_only_function<void()> job, std::move_only_function<void()> then);
void post_blocking(BlockingKind kind, std::move_only_function<void()> job,
                   std::move_only_function<void()> then);

struct BlockingPoolLimits {
  unsigned ceiling = kBlockingPoolCeiling;
  unsigned kept_for_ordinary = kBlockingPoolKeptForOrdinary;
  // An idle thread ends after this long without a job.
  std::chrono::steady_clock::duration idle = std::chrono::seconds(10);
};

class BlockingPool {
 public:
  // Runs body on a new thread, or throws (std::system_error, as std::thread
  // does) when none can be made.
  using ThreadStarter = std::function<void(std::move_only_function<void()> body)>;
  static void start_detached(std::move_only_function<void()> body);

  explicit BlockingPool(BlockingPoolLimits limits = {}, ThreadStarter start = start_detached);
  // Idle threads end at once; running jobs finish on their threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(BlockingKind kind, std::move_only_function<void()> job, std::move_only_function<void()> then);

  struct Counts {
    unsigned threads = 0;
    unsigned idle = 0;
    unsigned may_hang_running = 0;
    std::size_t queued = 0;
  };
  Counts counts() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

// The process's pool, behind post_blocking and spawn_blocking.
BlockingPool& blocking_pool();

}  // namespace rt
