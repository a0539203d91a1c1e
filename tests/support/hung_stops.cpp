/*
 * Holds the media stack's pipeline shutdowns. A tracer hook on element state changes calls
 * HungStops::hold for each pipeline going from READY to NULL. hold counts the stop as passed, or,
 * while armed, blocks that thread until release_all ends the current round. The singleton owns the
 * mutex, the armed flag and the counters the tests read.
 */
#include "support/hung_stops.hpp"

#include <gst/gst.h>

namespace tuvra::test {

struct HungStopsTracer {
  static void on_state_change(GObject*, GstClockTime, GstElement* element, GstStateChange transition) {
    if (transition == GST_STATE_CHANGE_READY_TO_NULL && GST_IS_PIPELINE(element))
      HungStops::instance().hold();
  }
};

}  // namespace tuvra::test

typedef struct {
  GstTracer parent;
} TestStopTracer;
typedef struct {
  GstTracerClass parent_class;
} TestStopTracerClass;
G_DEFINE_TYPE(TestStopTracer, test_stop_tracer, GST_TYPE_TRACER)
static void test_stop_tracer_class_init(TestStopTracerClass*) {}
static void test_stop_tracer_init(TestStopTracer*) {}

namespace tuvra::test {

HungStops& HungStops::instance() {
  static HungStops* hung = new HungStops;  // the tracer calls it until the process ends
  return *hung;
}

HungStops::HungStops() {
  gst_init(nullptr, nullptr);
  auto* tracer = static_cast<GstTracer*>(g_object_new(test_stop_tracer_get_type(), nullptr));
  // The hook runs before each element's state change. The tracer object is never released here, so
  // the hook stays for the process's life.
  gst_tracing_register_hook(tracer, "element-change-state-pre",
                            G_CALLBACK(&HungStopsTracer::on_state_change));
}

void HungStops::arm() {
  std::lock_guard lock(mutex_);
  armed_ = true;
}

void HungStops::disarm() {
  std::lock_guard lock(mutex_);
  armed_ = false;
}

void HungStops::release_all() {
  {
    std::lock_guard lock(mutex_);
    armed_ = false;
    ++round_;
  }
  cv_.notify_all();
}

int HungStops::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

int HungStops::let_go() const {
  std::lock_guard lock(mutex_);
  return let_go_;
}

int HungStops::passed() const {
  std::lock_guard lock(mutex_);
  return passed_;
}

void HungStops::hold() {
  std::unique_lock lock(mutex_);
  if (!armed_) {
    ++passed_;
    return;
  }
  ++held_;
  const std::uint64_t round = round_;
  // Waiting for the round to change, rather than for armed_ to clear, lets disarm() leave held
  // stops held. A stop held after a later arm() waits for the next release_all.
  cv_.wait(lock, [&] { return round_ != round; });
  ++let_go_;
}

}  // namespace tuvra::test
