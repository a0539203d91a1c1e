// ctest-timeout: 300
// The tray icon beside a StatusNotifier watcher on a private session bus: the
// icon becomes an indicator once the watcher says a host is registered, and
// whether the host is still there follows the watcher's news. Closing the
// window in unattended mode asks nothing of the bus: with a watcher that holds
// every answer, the close still hides the window to the indicator, which it
// could not while the close waited for that answer and gave up.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/context.hpp"
#include "shell/lifecycle.hpp"
#include "shell/tray_icon.hpp"
#include "support/fake_app.hpp"
#include "support/private_bus.hpp"
#include "support/web_view.hpp"
#include "support/xvfb.hpp"

namespace fs = std::filesystem;
using namespace tuvra;
using namespace std::chrono_literals;

namespace {

// Introspection data for the fake watcher; only its one interface is registered, so the two
// Register methods and any other call on it get an empty reply from on_call.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
</node>)";

// A StatusNotifier watcher on a connection and a thread of its own. While it
// holds, it keeps every question about a host unanswered.
class FakeWatcher {
 public:
  // Blocks until run() has set ready_, so loop_, bus_ and the name request exist before any
  // on_thread call reaches loop_.
  explicit FakeWatcher(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return ready_; });
  }
  // Quitting goes through on_thread so the loop is stopped on its own thread; run() then frees
  // everything, held invocations included, before join returns.
  ~FakeWatcher() {
    on_thread([this] { g_main_loop_quit(loop_); });
    thread_.join();
  }

  // Follows the name-acquired and name-lost callbacks, which run on the watcher's thread, hence
  // the lock.
  bool owns_name() {
    std::lock_guard lock(mutex_);
    return owned_;
  }
  // Only changes later answers; nothing is sent, so the test emits a signal afterwards to make the
  // tray ask again.
  void set_host(bool registered) {
    std::lock_guard lock(mutex_);
    host_ = registered;
  }
  // Affects only Get of IsStatusNotifierHostRegistered arriving after the call; GetAll is still
  // answered, and questions already held stay in held_.
  void hold(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
  }
  // The number of host questions held since construction; it never goes down, as held_ is only
  // emptied in run() after the loop ends.
  std::size_t held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // A broadcast with no destination and no arguments, emitted on the watcher's own thread so bus_
  // is only used there.
  void emit(const char* signal) {
    on_thread([this, signal] {
      g_dbus_connection_emit_signal(bus_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    signal, nullptr, nullptr);
    });
  }
  // Releasing the name fires the name-lost callback, which clears owned_; the connection itself
  // stays open.
  void leave_bus() {
    on_thread([this] { g_bus_unown_name(name_); });
  }

 private:
  // A fresh context made thread-default before connecting makes the connection and the name
  // callbacks dispatch to this thread's loop, not to the test's main context.
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // MESSAGE_BUS_CONNECTION makes this a client of the bus daemon at address, so names can be
    // owned on it.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    // No property handlers: property questions come to method_call, where they can be held.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // this is user data with no free function, so the watcher must outlive the ownership, which
    // ends when the loop stops.
    name_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          std::lock_guard lock(self->mutex_);
          self->owned_ = true;
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          std::lock_guard lock(self->mutex_);
          self->owned_ = false;
        },
        this, nullptr);
    {
      // Set only after the object and the name request exist; the notify happens outside the lock
      // so the woken constructor can take it at once.
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    // Runs until the destructor's quit; every callback and on_thread job of this class runs inside
    // this call.
    g_main_loop_run(loop_);
    // Held invocations are dropped without a reply.
    for (GDBusMethodInvocation* invocation : held_) g_object_unref(invocation);
    g_dbus_node_info_unref(node);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Three cases: non-Properties calls get an empty reply, GetAll gets all three properties, and
  // Get is answered from host_ unless it is the host question while holding_. With host_ false and
  // not holding, Get of IsStatusNotifierHostRegistered replies (v) with false.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* interface,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::lock_guard lock(self->mutex_);
    if (g_strcmp0(interface, "org.freedesktop.DBus.Properties") != 0) {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    if (g_strcmp0(method, "GetAll") == 0) {
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&all, "{sv}", "IsStatusNotifierHostRegistered",
                            g_variant_new_boolean(self->host_));
      g_variant_builder_add(&all, "{sv}", "ProtocolVersion", g_variant_new_int32(0));
      g_variant_builder_add(&all, "{sv}", "RegisteredStatusNotifierItems", g_variant_new_strv(nullptr, 0));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
      return;
    }
    const gchar* property = nullptr;
    // Borrows the property name from parameters; the interface name is skipped.
    g_variant_get(parameters, "(&s&s)", nullptr, &property);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0 && self->holding_) {
      self->held_.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
      return;
    }
    // Any property other than the two named ones gets an empty string array.
    GVariant* value = g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0
                          ? g_variant_new_boolean(self->host_)
                      : g_strcmp0(property, "ProtocolVersion") == 0 ? g_variant_new_int32(0)
                                                                    : g_variant_new_strv(nullptr, 0);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  // Hands a heap copy of f to the loop's context; the destroy notify deletes it after it has run
  // once, and the caller does not wait for it.
  template <class F>
  void on_thread(F f) {
    g_main_context_invoke_full(
        g_main_loop_get_context(loop_), G_PRIORITY_DEFAULT,
        +[](gpointer data) {
          (*static_cast<F*>(data))();
          return G_SOURCE_REMOVE;
        },
        new F(std::move(f)), +[](gpointer data) { delete static_cast<F*>(data); });
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint name_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  bool owned_ = false;
  // True by default, so the tray sees a registered host until set_host(false).
  bool host_ = true;
  bool holding_ = false;
  // Referenced invocations that never get a reply; they exist so the test can count questions the
  // bus received.
  std::vector<GDBusMethodInvocation*> held_;
};

// One bus, X server and GTK set-up are shared by the whole suite, made once in SetUpTestSuite and
// torn down after the last test.
class ShellTrayHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = test::make_private_home("tuvra-tray-host");
    // Before GTK: everything in this process talks to the private bus.
    bus_ = new test::PrivateBus();
    xvfb_ = new test::Xvfb();
    // Exported so gtk_init_check below opens the private X server.
    xvfb_->export_display();
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Kept rather than asserted here, so SetUp fails each test cleanly when GTK could not start.
    gtk_ok_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete bus_;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    ASSERT_TRUE(bus_->error().empty()) << bus_->error();
    ASSERT_TRUE(gtk_ok_);
  }

  static inline fs::path root_;
  static inline test::PrivateBus* bus_ = nullptr;
  static inline test::Xvfb* xvfb_ = nullptr;
  static inline bool gtk_ok_ = false;
};

}  // namespace

TEST_F(ShellTrayHost, TheIndicatorFollowsTheWatcherAndACloseNeverWaitsForIt) {
  FakeWatcher watcher(bus_->address());
  // The tray must find the watcher's name on the bus before it is built.
  ASSERT_TRUE(test::spin_until([&] { return watcher.owns_name(); }, 20s));
  auto context = shell::generate_context();
  ASSERT_TRUE(context) << context.error();
  fs::create_directories(root_ / "data");
  std::ofstream(root_ / "data" / "mode.txt") << "unattended\n";
  auto app = std::make_shared<test::FakeApp>(root_ / "data");

  auto built = shell::build_tray_icon(app, context->tray_png, context->identifier);
  ASSERT_TRUE(built) << built.error();
  std::unique_ptr<shell::TrayIcon> tray = std::move(*built);
  // shown() becomes true once the watcher's answer (host_ true) has reached the tray.
  ASSERT_TRUE(test::spin_until([&] { return tray->shown(); }, 30s)) << "the registered host was never seen";

  // From now on the watcher answers no question about a host.
  watcher.hold(true);
  auto tray_shown = [&] { return tray->shown(); };
  // Holding makes any bus question visible in held(), so zero held below shows the close decided
  // from cached state alone.
  EXPECT_EQ(shell::close_action(*app, "main", tray_shown), shell::CloseAction::Hide)
      << "the close hides the window to the indicator without waiting for the bus";
  EXPECT_EQ(watcher.held(), 0u) << "the close asked the bus";

  // A host leaves: the watch asks, and the answer (given once released) counts.
  watcher.set_host(false);
  watcher.emit("StatusNotifierHostUnregistered");
  // The signal makes the tray ask; the question is held, so the tray still has only its earlier
  // true answer.
  ASSERT_TRUE(test::spin_until([&] { return watcher.held() == 1; }, 20s));
  EXPECT_TRUE(tray->shown()) << "nothing known yet but the last answer";
  watcher.hold(false);
  // The second signal's question is answered at once with false.
  watcher.emit("StatusNotifierHostUnregistered");
  EXPECT_TRUE(test::spin_until([&] { return !tray->shown(); }, 20s)) << "the host left";
  EXPECT_EQ(shell::close_action(*app, "main", tray_shown), shell::CloseAction::Minimize);

  // A host comes back; then the watcher leaves the bus.
  watcher.set_host(true);
  watcher.emit("StatusNotifierHostRegistered");
  EXPECT_TRUE(test::spin_until([&] { return tray->shown(); }, 20s)) << "a host registered";
  // With no owner of the watcher name, shown() turns false without any property answer.
  watcher.leave_bus();
  EXPECT_TRUE(test::spin_until([&] { return !tray->shown(); }, 20s)) << "no watcher, no host";
  tray.reset();
}
