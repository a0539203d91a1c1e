// Small helpers of the peer adapter over GStreamer: owned references, the
// one-time initialisation, and awaiting a GstPromise from the runtime without
// ever blocking a GStreamer thread. Included only by the adapter's own files.
#pragma once

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API 1
#endif
#include <gst/gst.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rt/runtime.hpp"

namespace tuvra::gst {

// Initialises GStreamer once per process; the error text otherwise.
std::expected<void, std::string> ensure_initialised();

template <class T>
struct ObjectUnref {
  void operator()(T* p) const {
    if (p) gst_object_unref(p);
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s) gst_structure_free(s);
  }
};
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;

struct CapsUnref {
  void operator()(GstCaps* c) const {
    if (c) gst_caps_unref(c);
  }
};
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;

// The error carried by a promise reply ("error" member), if any.
std::optional<std::string> reply_error(const GstStructure* reply);

// Emits an action signal that takes a promise as its last argument (start
// gets the promise) and waits for the reply, at most `limit`. The reply is a
// copy (null when the stack replied without data).
rt::Task<std::expected<StructurePtr, std::string>> await_promise(std::function<void(GstPromise*)> start,
                                                                 std::chrono::milliseconds limit,
                                                                 std::string what);

}  // namespace tuvra::gst
