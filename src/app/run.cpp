#include "app/run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <string_view>
#include <thread>

#include "app/early_work.hpp"
#include "input/self_test.hpp"
#include "log/debug_log.hpp"
#include "session/dispatcher.hpp"
#include "session/outbound.hpp"
#include "session/states.hpp"
#include "shell/context.hpp"
#include "shell/lifecycle.hpp"
#include "shell/main_thread.hpp"
#include "shell/tray_icon.hpp"
#include "shell/web_shell.hpp"
#include "unattended/start.hpp"
#include "unattended/state.hpp"

namespace tuvra {

namespace {

constexpr std::size_t kContextStack = 8u << 20;

// Start-up failures end the process the way an unrecoverable error does.
[[noreturn]] void startup_panic(std::string_view message) {
  std::fprintf(stderr, "tuvra_sharer: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(101);
}

struct ContextJob {
  std::expected<shell::AppContext, std::string> result = std::unexpected(std::string("not built"));
};

void* build_context(void* data) {
  pthread_setname_np(pthread_self(), "app-context");
  try {
    static_cast<ContextJob*>(data)->result = shell::generate_context();
  } catch (const std::exception& e) {
    startup_panic(std::string("the generated application context panicked during creation: ") + e.what());
  } catch (...) {
    startup_panic("the generated application context panicked during creation");
  }
  return nullptr;
}

// The context is built on its own thread with a large stack, then joined.
shell::AppContext generate_context_on_big_stack() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int err = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "tuvra_sharer: unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.result) startup_panic("application could not be built: " + job.result.error());
  return std::move(*job.result);
}

// The release of held input at exit waits for the controller's lock; a holder
// that never lets go (an injection into an X server that stopped answering)
// must not keep the process from ending, as SIGTERM once could not.
constexpr auto kExitReleaseLimit = std::chrono::seconds(5);

void release_input_at_exit(const ManagedStates& states) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([states, done] {
    pthread_setname_np(pthread_self(), "exit-release");
    shell::on_exit_event(states);
    done->set_value();
  }).detach();
  if (finished.wait_for(kExitReleaseLimit) != std::future_status::ready) {
    debug_log("[exit] held input could not be released in time; quitting without it");
  }
}

gboolean on_exit_signal(gpointer data) {
  // SIGTERM and SIGINT leave like "tray-quit", so held input is released.
  static_cast<AppHandle*>(data)->exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void limit_malloc_arenas() { mallopt(M_ARENA_MAX, 2); }

int program_main(int argc, char** argv) {
  limit_malloc_arenas();
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == kInputSelfTestSwitch) {
      run_input_self_test();
      return 0;
    }
  }
  return run(argc, argv);
}

int run(int argc, char** argv) {
  // --debug anywhere on the command line opens the diagnostic log before the
  // first line is written.
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--debug") {
      debug_gate.store(1);
      debug_log("[startup] --debug flag present — diagnostic logging enabled");
      break;
    }
  }
  install_debug_logger();

  // The shell hands every page command to the dispatcher together with the
  // managed states, and asks the close rule what the window's close does.
  ManagedStates states = make_managed_states();
  auto app_slot = std::make_shared<App>();
  // Built by the setup hook; the close rule asks it whether it can be seen.
  auto tray = std::make_shared<std::unique_ptr<shell::TrayIcon>>();
  shell::ShellHooks hooks;
  hooks.dispatch = [app_slot, states](std::string_view name, const json::Json& args, Reply reply) {
    dispatch(CommandContext{*app_slot, states}, name, args, std::move(reply));
  };
  hooks.close_rule = [tray](const AppHandle& app, std::string_view label) {
    return shell::close_action(app, label, [&tray] { return *tray && (*tray)->shown(); });
  };

  shell::AppContext context = generate_context_on_big_stack();

  shell::mark_main_thread();
  // Capture, input and hotkeys work on the X server; under Wayland with
  // Xwayland the window must live there too, not on the compositor.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr))
    startup_panic("application could not be built: cannot open the display");
  auto built = shell::Shell::create(context, std::move(hooks));
  if (!built) startup_panic("application could not be built: " + built.error());
  std::unique_ptr<shell::Shell> shell = std::move(*built);
  App app = shell->app();
  *app_slot = app;

  guint sigterm = g_unix_signal_add(SIGTERM, on_exit_signal, app.get());
  guint sigint = g_unix_signal_add(SIGINT, on_exit_signal, app.get());

  // The setup hook, once the loop runs: tray first, then unattended resume.
  shell::post_to_main([&] {
    // A window hidden to a tray that then went away comes back, minimized.
    auto unseen = [running = shell.get()] {
      GtkWindow* window = running->window();
      if (!window || gtk_widget_get_visible(GTK_WIDGET(window))) return;
      debug_log(std::string(shell::kTrayGoneLine));
      gtk_window_iconify(window);
      gtk_widget_show(GTK_WIDGET(window));
    };
    auto built_tray = shell::build_tray_icon(app, context.tray_png, context.identifier, unseen);
    if (!built_tray) startup_panic("setup hook failed: " + built_tray.error());
    *tray = std::move(*built_tray);
    // The window shows: the work ahead of the first stream may compete with it now.
    start_early_work();
    maybe_resume_on_launch(app, *states.unattended, states.outbound);
  });

  int code = shell->run();

  g_source_remove(sigterm);
  g_source_remove(sigint);
  release_input_at_exit(states);
  tray->reset();
  shell.reset();
  return code;
}

}  // namespace tuvra
