#include "platform/keychain.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>

#include "base/mutex.h"
#include "base/strings.h"
#include "platform/files.h"

namespace vel::platform {
namespace {

struct GObjectFree {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectFree>;

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using HashPtr = std::unique_ptr<GHashTable, HashFree>;

struct SchemaFree {
  void operator()(SecretSchema* s) const { secret_schema_unref(s); }
};
using SchemaPtr = std::unique_ptr<SecretSchema, SchemaFree>;

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

Error FromGError(std::string_view what, GError* raw) {
  GErrorPtr e(raw);
  return Error::New(fmt::format("servicio de secretos: {}: {}", what, e ? e->message : "error desconocido"));
}

SchemaPtr SchemaOf(const KeychainItem& item) {
  GHashTable* types = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [name, value] : item.attributes) {
    g_hash_table_insert(types, const_cast<char*>(name.c_str()), GINT_TO_POINTER(SECRET_SCHEMA_ATTRIBUTE_STRING));
  }
  SchemaPtr schema(secret_schema_newv(item.schema.c_str(), SECRET_SCHEMA_NONE, types));
  g_hash_table_unref(types);
  return schema;
}

// The attributes as libsecret takes them; the table borrows the item's texts.
HashPtr AttributesOf(const KeychainItem& item) {
  HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : item.attributes) {
    g_hash_table_insert(table.get(), const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()));
  }
  return table;
}

// One call at a time: libsecret's shared service object is made and dropped around each call,
// and the scheduling loop and an unlock over the API may both reach the keychain.
Mutex callMu;

// Drops libsecret's shared connection to the service (its session, its collections) when a call
// is done: calls are rare, and the next one then finds the service as it is by then, also when
// it has been restarted or its keyring unlocked meanwhile.
class Disconnect {
 public:
  Disconnect() = default;
  ~Disconnect() { secret_service_disconnect(); }
  Disconnect(const Disconnect&) = delete;
  Disconnect& operator=(const Disconnect&) = delete;

 private:
  MutexLock lock_{callMu};
};

// The session's Secret Service with a session open for passing secrets. The bus connection is
// libsecret's shared one: when the session bus goes away, GLib would end the whole process
// unless told otherwise, and a backup service outlives the desktop session it started in.
Result<SecretService*> Service() {
  if (!HasSessionBus()) return kErrNoSessionBus;
  GError* err = nullptr;
  GPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err));
  if (!bus) return FromGError("conectar al bus de sesión", err);
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
  // The shared service object lives as long as the process; this is one more reference to it.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
  if (service == nullptr) return FromGError("abrir", err);
  return service;
}

}  // namespace

bool HasSessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && runtime[0] != '\0' && Exists(std::string(runtime) + "/bus");
}

Error KeychainStore(const KeychainItem& item, std::string_view secret) {
  Disconnect afterwards;
  VEL_ASSIGN_OR_RETURN(SecretService * raw, Service());
  GPtr<SecretService> service(raw);
  GError* err = nullptr;
  GPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                     SECRET_COLLECTION_NONE, nullptr, &err));
  if (err != nullptr) return FromGError("colección por defecto", err);
  if (!collection) return Error::New("servicio de secretos: no hay colección por defecto", ErrKind::kNotFound);
  // Storing into a locked collection would ask the user to unlock it.
  if (secret_collection_get_locked(collection.get())) return kErrKeychainLocked;
  SchemaPtr schema = SchemaOf(item);
  HashPtr attributes = AttributesOf(item);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GPtr<SecretItem> stored(secret_item_create_sync(collection.get(), schema.get(), attributes.get(), item.label.c_str(),
                                                  value.get(), SECRET_ITEM_CREATE_REPLACE, nullptr, &err));
  if (!stored) return FromGError("guardar", err);
  return {};
}

Result<std::string> KeychainLookup(const KeychainItem& item) {
  Disconnect afterwards;
  VEL_ASSIGN_OR_RETURN(SecretService * raw, Service());
  GPtr<SecretService> service(raw);
  SchemaPtr schema = SchemaOf(item);
  HashPtr attributes = AttributesOf(item);
  GError* err = nullptr;
  // Locked items are found too, but never unlocked: that would ask the user.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS);
  ItemList found(secret_service_search_sync(service.get(), schema.get(), attributes.get(), flags, nullptr, &err));
  if (err != nullptr) return FromGError("buscar", err);
  if (!found) return kErrNoKeychainItem;
  for (GList* l = found.get(); l != nullptr; l = l->next) {
    auto* it = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(it)) continue;
    ValuePtr value(secret_item_get_secret(it));
    if (!value) continue;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::string(bytes, length);
  }
  return kErrKeychainLocked;
}

}  // namespace vel::platform
