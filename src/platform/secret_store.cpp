/*
 * Keeps secrets in the Secret Service through libsecret's blocking calls. Each operation first
 * checks that a desktop session bus is known, then gets the service, builds the two-attribute
 * table for the coordinates and makes one call. RAII deleters release every GLib and libsecret
 * reference on each return path. GError texts become the error strings.
 */
#include "platform/secret_store.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace tuvra::platform {
namespace {

// The schema's name and its two string attributes, service and user, decide which items lookup,
// store and clear match.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {TUVRA_APP_IDENTIFIER ".Credential",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Deleters for unique_ptr, so errors, the service, attribute tables and secret values are released
// on every early return.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Takes ownership of the error and frees it; a null error, or one without a message, gives
// "unknown error".
std::string take_message(GError* error) {
  ErrorPtr owned(error);
  return owned && owned->message ? std::string(owned->message) : std::string("unknown error");
}

std::unique_ptr<GHashTable, HashUnref> attributes(const SecretCoordinates& at) {
  // The table is built without key or value destroy functions and keeps pointers into `at`'s
  // strings, so it must not outlive `at`; every caller drops it before returning.
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(at.service.c_str()));
  g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(at.user.c_str()));
  return std::unique_ptr<GHashTable, HashUnref>(table);
}

// The session bus of the desktop: the announced address, or the standard
// socket in the runtime folder. Never a bus started by autolaunch, which
// would hold no keyring of the person's.
bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  // A file named "bus" that is not a socket does not count as a bus.
  return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
         S_ISSOCK(st.st_mode);
}

// The Secret Service itself, never a local file backend.
std::expected<std::unique_ptr<SecretService, ObjectUnref>, std::string> service() {
  if (!session_bus_known()) return std::unexpected(std::string("no D-Bus session bus"));
  GError* error = nullptr;
  // SECRET_SERVICE_OPEN_SESSION also opens the session needed to pass secret values, so lookup and
  // store can use the service right away.
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!s) return std::unexpected(take_message(error));
  return std::unique_ptr<SecretService, ObjectUnref>(s);
}

}  // namespace

std::expected<std::optional<std::string>, std::string> secret_lookup(const SecretCoordinates& at) {
  auto s = service();
  if (!s) return std::unexpected(s.error());
  auto attrs = attributes(at);
  GError* error = nullptr;
  SecretValue* raw = secret_service_lookup_sync(s->get(), schema(), attrs.get(), nullptr, &error);
  // Failure is judged by `error`, not by a null result: null with no error means no item matched.
  if (error) return std::unexpected(take_message(error));
  if (!raw) return std::optional<std::string>();
  std::unique_ptr<SecretValue, ValueUnref> value(raw);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The copy uses the returned length, so zero bytes inside the secret are kept.
  return std::optional<std::string>(std::string(bytes, length));
}

std::expected<void, std::string> secret_store(const SecretCoordinates& at, std::string_view label,
                                              std::string_view secret) {
  auto s = service();
  if (!s) return std::unexpected(s.error());
  auto attrs = attributes(at);
  std::string label_text(label);
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* error = nullptr;
  // SECRET_COLLECTION_DEFAULT puts the item into the default collection.
  gboolean ok = secret_service_store_sync(s->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                          label_text.c_str(), value.get(), nullptr, &error);
  // When the call fails without setting an error, take_message gives "unknown error".
  if (!ok) return std::unexpected(take_message(error));
  return {};
}

std::expected<bool, std::string> secret_clear(const SecretCoordinates& at) {
  auto s = service();
  if (!s) return std::unexpected(s.error());
  auto attrs = attributes(at);
  GError* error = nullptr;
  gboolean removed = secret_service_clear_sync(s->get(), schema(), attrs.get(), nullptr, &error);
  if (error) return std::unexpected(take_message(error));
  // FALSE with no error means no item matched.
  return removed != FALSE;
}

}  // namespace tuvra::platform
