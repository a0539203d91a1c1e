#include "shell/tray_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "log/logger.hpp"
#include "platform/atomic_file.hpp"
#include "platform/xdg.hpp"
#include "shell/lifecycle.hpp"

namespace tuvra::shell {

namespace {

constexpr std::string_view kTrayTarget = "tuvra_sharer::shell::tray";

struct MenuAction {
  App app;
  std::string id;
};

std::expected<GdkPixbuf*, std::string> decode_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* error = nullptr;
  bool ok = loader &&
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  ok = loader && gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  GdkPixbuf* picture = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!picture) {
    std::string message = error ? error->message : "not a PNG picture";
    g_clear_error(&error);
    if (loader) g_object_unref(loader);
    return std::unexpected("tray icon decode: " + message);
  }
  g_object_ref(picture);
  g_object_unref(loader);
  return picture;
}

GtkWidget* build_menu(const App& app) {
  GtkWidget* menu = gtk_menu_new();
  struct Item {
    std::string_view id, text;
  };
  for (Item item : {Item{kTrayShowId, kTrayShowText}, Item{kTrayQuitId, kTrayQuitText}}) {
    GtkWidget* entry = gtk_menu_item_new_with_label(std::string(item.text).c_str());
    gtk_widget_set_name(entry, std::string(item.id).c_str());
    g_signal_connect_data(
        entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* action = static_cast<MenuAction*>(data);
          tray_menu_handler(*action->app, action->id);
        }),
        new MenuAction{app, std::string(item.id)},
        +[](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  return menu;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kHostProperty = "IsStatusNotifierHostRegistered";
// Nobody waits for the answer; the limit only ends a question to a watcher
// that never answers.
constexpr int kHostQuestionLimitMs = 5000;

// Whether a StatusNotifier host is registered on the session bus, kept on
// the main thread from the watcher's own news: asked when the watcher
// appears and when a host leaves it, set when a host registers, false while
// no watcher is on the bus. Reading it never waits for the bus, which a close
// of the window does. `answered` is called with every answer.
class HostWatch {
 public:
  explicit HostWatch(std::function<void(bool)> answered) : answered_(std::move(answered)) {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable_, on_bus, new Pending{this, 0, g_object_ref(cancellable_)});
  }
  ~HostWatch() {
    g_cancellable_cancel(cancellable_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    if (bus_) g_object_unref(bus_);
    g_object_unref(cancellable_);
  }
  HostWatch(const HostWatch&) = delete;
  HostWatch& operator=(const HostWatch&) = delete;

  bool present() const { return present_; }

 private:
  // A call on its way; after the watch is gone only its cancellable is left.
  struct Pending {
    HostWatch* watch;
    std::uint64_t question;
    GCancellable* cancellable;
    ~Pending() { g_object_unref(cancellable); }
  };

  static void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    g_clear_error(&error);
    if (g_cancellable_is_cancelled(pending->cancellable)) {
      if (bus) g_object_unref(bus);
      return;
    }
    HostWatch* self = pending->watch;
    if (!bus) {
      self->settle(false);
      return;
    }
    self->bus_ = bus;
    self->subscription_ =
        g_dbus_connection_signal_subscribe(bus, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self, nullptr);
    self->watch_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  on_appeared, on_vanished, self, nullptr);
  }

  static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<HostWatch*>(data)->ask();
  }
  static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<HostWatch*>(data);
    ++self->question_;
    self->settle(false);
  }
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                        GVariant*, gpointer data) {
    auto* self = static_cast<HostWatch*>(data);
    if (g_strcmp0(member, "StatusNotifierHostRegistered") == 0) {
      ++self->question_;
      self->settle(true);
    } else if (g_strcmp0(member, "StatusNotifierHostUnregistered") == 0) {
      // Another host may still be registered.
      self->ask();
    }
  }

  void ask() {
    g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcherName, kHostProperty), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostQuestionLimitMs, cancellable_, on_answer,
                           new Pending{this, ++question_, g_object_ref(cancellable_)});
  }

  static void on_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    g_clear_error(&error);
    bool present = false;
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      present = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner);
      if (inner) g_variant_unref(inner);
      g_variant_unref(reply);
    }
    if (g_cancellable_is_cancelled(pending->cancellable)) return;
    // An answer to an older question says nothing about now.
    if (pending->question != pending->watch->question_) return;
    pending->watch->settle(present);
  }

  void settle(bool present) {
    present_ = present;
    if (answered_) answered_(present);
  }

  std::function<void(bool)> answered_;
  GCancellable* cancellable_ = g_cancellable_new();
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  guint subscription_ = 0;
  std::uint64_t question_ = 0;
  bool present_ = false;
};

// GtkStatusIcon is GTK3's only X11 system-tray icon; GTK marks it deprecated
// in favour of StatusNotifier hosts, which this class is the fallback for.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
class StatusIconTray final {
 public:
  StatusIconTray(App app, GdkPixbuf* picture, std::function<void()> unseen)
      : app_(std::move(app)), unseen_(std::move(unseen)), menu_(build_menu(app_)) {
    g_object_ref_sink(menu_);
    icon_ = gtk_status_icon_new_from_pixbuf(picture);
    gtk_status_icon_set_name(icon_, std::string(kTrayId).c_str());
    gtk_status_icon_set_title(icon_, std::string(kTrayTooltip).c_str());
    gtk_status_icon_set_tooltip_text(icon_, std::string(kTrayTooltip).c_str());
    g_signal_connect(icon_, "button-release-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "button-press-event", G_CALLBACK(on_button), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded_changed), this);
    gtk_status_icon_set_visible(icon_, TRUE);
  }
  ~StatusIconTray() {
    g_signal_handlers_disconnect_by_data(icon_, this);
    g_object_unref(icon_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

 private:
  static gboolean on_button(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    MouseButton button = event->button == 1   ? MouseButton::Left
                         : event->button == 3 ? MouseButton::Right
                         : event->button == 2 ? MouseButton::Middle
                                              : MouseButton::Other;
    if (event->type == GDK_BUTTON_PRESS || event->type == GDK_BUTTON_RELEASE) {
      tray_icon_click_handler(
          *self->app_,
          {button, event->type == GDK_BUTTON_RELEASE ? ButtonState::Released : ButtonState::Pressed});
    }
    return FALSE;  // the right button still raises popup-menu
  }
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    gtk_menu_popup_at_pointer(GTK_MENU(self->menu_), nullptr);
  }
  static void on_embedded_changed(GtkStatusIcon* icon, GParamSpec*, gpointer data) {
    auto* self = static_cast<StatusIconTray*>(data);
    if (!gtk_status_icon_is_embedded(icon) && self->unseen_) self->unseen_();
  }

 public:
  // Without a system tray on the screen the icon exists but nobody sees it.
  bool shown() const { return gtk_status_icon_is_embedded(icon_); }

 private:
  App app_;
  std::function<void()> unseen_;
  GtkWidget* menu_;
  GtkStatusIcon* icon_ = nullptr;
};
G_GNUC_END_IGNORE_DEPRECATIONS

class IndicatorTray final {
 public:
  IndicatorTray(App app, const std::filesystem::path& icon_dir)
      : app_(std::move(app)), menu_(build_menu(app_)) {
    g_object_ref_sink(menu_);
    indicator_ = app_indicator_new_with_path(std::string(kTrayId).c_str(), std::string(kTrayId).c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    app_indicator_set_title(indicator_, std::string(kTrayTooltip).c_str());
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    GList* items = gtk_container_get_children(GTK_CONTAINER(menu_));
    if (items) app_indicator_set_secondary_activate_target(indicator_, GTK_WIDGET(items->data));
    g_list_free(items);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~IndicatorTray() {
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

 private:
  App app_;
  GtkWidget* menu_;
  AppIndicator* indicator_ = nullptr;
};

// The indicator host loads the picture by name from a folder: the embedded
// PNG is written to the user's cache for it.
std::expected<std::filesystem::path, std::string> write_indicator_icon(std::string_view png,
                                                                       std::string_view identifier) {
  auto cache = platform::cache_home();
  if (!cache) return std::unexpected(cache.error());
  auto dir = *cache / identifier / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto ok = platform::write_file_atomically(dir / (std::string(kTrayId) + ".png"), png, 0644); !ok) {
    return std::unexpected(ok.error());
  }
  return dir;
}

// The icon is chosen by the first answer about a host: an indicator where a
// host shows it, else the X11 system-tray icon. Until that answer there is no
// icon, and a closed window is minimized rather than hidden.
class ChosenTray final : public TrayIcon {
 public:
  ChosenTray(App app, GdkPixbuf* picture, std::string_view png, std::string_view identifier,
             std::function<void()> unseen)
      : app_(std::move(app)),
        picture_(picture),
        png_(png),
        identifier_(identifier),
        unseen_(std::move(unseen)) {
    // Without a session bus address nothing is asked, so no bus gets started on our behalf.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
      choose(false);
      return;
    }
    watch_ = std::make_unique<HostWatch>([this](bool present) { choose(present); });
  }
  ~ChosenTray() override {
    status_icon_.reset();
    indicator_.reset();
    watch_.reset();
    if (picture_) g_object_unref(picture_);
  }

  // The host may have left since (its panel ended).
  bool shown() const override {
    if (indicator_) return watch_->present();
    return status_icon_ && status_icon_->shown();
  }

 private:
  void choose(bool host_present) {
    if (indicator_ || status_icon_) return;
    if (host_present) {
      if (auto dir = write_indicator_icon(png_, identifier_)) {
        indicator_ = std::make_unique<IndicatorTray>(app_, *dir);
      } else {
        TLOG_WARN(kTrayTarget, "tray picture for the indicator host cannot be written: {}", dir.error());
      }
    }
    if (!indicator_) status_icon_ = std::make_unique<StatusIconTray>(app_, picture_, std::move(unseen_));
    g_object_unref(picture_);
    picture_ = nullptr;
  }

  App app_;
  GdkPixbuf* picture_;
  std::string png_;
  std::string identifier_;
  std::function<void()> unseen_;
  std::unique_ptr<HostWatch> watch_;
  std::unique_ptr<IndicatorTray> indicator_;
  std::unique_ptr<StatusIconTray> status_icon_;
};

}  // namespace

std::expected<std::unique_ptr<TrayIcon>, std::string> build_tray_icon(App app, std::string_view png,
                                                                      std::string_view identifier,
                                                                      std::function<void()> unseen) {
  auto picture = decode_png(png);
  if (!picture) return std::unexpected(picture.error());
  return std::make_unique<ChosenTray>(std::move(app), *picture, png, identifier, std::move(unseen));
}

}  // namespace tuvra::shell
