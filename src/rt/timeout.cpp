#include "rt/timeout.hpp"

#include <boost/asio/strand.hpp>

namespace rt::detail {

Executor race_strand(const Executor& caller) {
  using IoExecutor = boost::asio::io_context::executor_type;
  if (caller.target<boost::asio::strand<IoExecutor>>() || caller.target<boost::asio::strand<Executor>>()) {
    return caller;
  }
  // A strand over the io_context's own executor fits inside an Executor; one
  // over an Executor would be shared by reference count.
  if (const auto* io = caller.target<IoExecutor>()) return boost::asio::make_strand(io->context());
  return boost::asio::make_strand(caller);
}

}  // namespace rt::detail
