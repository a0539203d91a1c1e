#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tuvra::shell {

namespace {

std::atomic<std::thread::id> main_id{};

gboolean run_job(gpointer data) {
  (*static_cast<std::move_only_function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::move_only_function<void()>*>(data); }

}  // namespace

void post_to_main(std::move_only_function<void()> job) {
  // An idle source of default priority, so redraws cannot starve it; sources of
  // equal priority run in the order they were attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new std::move_only_function<void()>(std::move(job)), free_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void mark_main_thread() { main_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_id.load() == std::this_thread::get_id(); }

}  // namespace tuvra::shell
