// The credential store over the freedesktop Secret Service (gnome-keyring, KWallet), through
// libsecret's synchronous calls. Entries carry the attributes "service" and "account", so
// `secret-tool lookup service S account A` finds them too.
//
// Reads go through the service's search without SECRET_SEARCH_UNLOCK and never name a
// collection: libsecret's convenience lookup unlocks what it finds, and gnome-keyring answers
// an unlock of a locked keyring, or a missing default one, with a password dialog. A read
// happens on every status poll and sync pass, so it must never bring one up; only a save the
// user asked for may.
#include <libsecret/secret.h>

#include <memory>

#include "lib/fill.h"
#include "platform/credentials.h"

namespace tandrel {

namespace {

const SecretSchema* credential_schema() {
  // Matched by attributes only, so entries stay reachable whatever schema name wrote them.
  static const SecretSchema schema = {
      "dev.tandrel.app.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Clears the secret's memory before freeing it.
struct SecretFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};

std::string error_text(const ErrorPtr& error, std::string_view fallback) {
  return error && error->message ? std::string(error->message) : std::string(fallback);
}

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};

struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

constexpr const char* kLockedEntry = "The keyring that holds this value is locked";

// The session's Secret Service connection (libsecret shares one per process); connecting asks
// the user nothing.
Result<ObjectPtr<SecretService>> connect_service(SecretServiceFlags flags) {
  GError* raw_error = nullptr;
  ObjectPtr<SecretService> service(secret_service_get_sync(flags, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (!service) {
    return fail("No keyring service (Secret Service) answers on this desktop session: " +
                error_text(error, "the session bus could not be reached"));
  }
  return service;
}

enum class DefaultKeyring { Missing, Locked, Open };

// The state of the session's default keyring, found without unlocking or creating anything.
Result<DefaultKeyring> default_keyring_state() {
  auto connected = connect_service(SECRET_SERVICE_NONE);
  if (!connected) return fail(connected.error());
  GError* raw_error = nullptr;
  // Looks the alias up only: SECRET_COLLECTION_NONE loads no items and creates nothing.
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      connected->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (error) return fail("The keyring service could not be asked for its default keyring: " + error_text(error, ""));
  if (!collection) return DefaultKeyring::Missing;
  return secret_collection_get_locked(collection.get()) ? DefaultKeyring::Locked : DefaultKeyring::Open;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read_secret(std::string_view service, std::string_view account) override {
    auto found = lookup_secret(service, account);
    if (!found) return std::nullopt;
    return std::move(*found);
  }

  Result<std::optional<std::string>> lookup_secret(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    auto connected = connect_service(SECRET_SERVICE_OPEN_SESSION);
    if (!connected) return fail(connected.error());
    std::unique_ptr<GHashTable, HashTableUnref> attributes(
        secret_attributes_build(credential_schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
    GError* raw_error = nullptr;
    // Every match, so that an unlocked entry is found even when a locked keyring holds another;
    // secrets load only for unlocked items, and nothing is unlocked.
    ItemsPtr items(secret_service_search_sync(connected->get(), credential_schema(), attributes.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &raw_error));
    ErrorPtr error(raw_error);
    if (error) return fail(error_text(error, "The credential store could not be read"));
    bool locked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
      auto* item = static_cast<SecretItem*>(node->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      std::unique_ptr<SecretValue, ValueUnref> value(secret_item_get_secret(item));
      if (!value) continue;
      const gchar* text = secret_value_get_text(value.get());
      if (text == nullptr) continue;  // not UTF-8 text: not one of ours
      return std::optional<std::string>(std::string(text));
    }
    if (locked) return fail(kLockedEntry);
    // NULL without an error is the store's "no such entry".
    return std::optional<std::string>();
  }

  std::optional<std::string> unavailable_reason() override {
    const auto state = default_keyring_state();
    if (!state) return state.error();
    switch (*state) {
      case DefaultKeyring::Missing:
        return "This desktop session has no default keyring yet; the first value you save asks you to create one";
      case DefaultKeyring::Locked:
        return "The default keyring is locked; saving a value asks you to unlock it, and until then nothing stored in "
               "it can be read";
      case DefaultKeyring::Open:
        return std::nullopt;
    }
    return std::nullopt;
  }

  Status store_secret(std::string_view service, std::string_view account, std::string_view secret) override {
    // The text interface ends a secret at its first NUL, which would store a shortened one.
    if (secret.find('\0') != std::string_view::npos) return fail("The secret contains a NUL character");
    const std::string s(service), a(account), value(secret);
    const std::string label = fill("{} ({})", s, a);
    GError* raw_error = nullptr;
    const gboolean stored =
        secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                   nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (!stored || error) {
      // A cancelled unlock or create dialog ends here too, with the service's own terse text
      // ("Object does not exist at path …"): say first what did not happen.
      const std::string text = error_text(error, "the credential store refused the secret");
      const auto state = default_keyring_state();
      if (state && *state == DefaultKeyring::Missing) {
        return fail("The keyring did not save it: no default keyring was created (its dialog was cancelled or could "
                    "not be shown) (" + text + ")");
      }
      if (state && *state == DefaultKeyring::Locked) {
        return fail("The keyring did not save it: the keyring was not unlocked (its dialog was cancelled or could not "
                    "be shown) (" + text + ")");
      }
      return fail("The keyring did not save it: " + text);
    }
    return {};
  }

  Status delete_secret(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* raw_error = nullptr;
    // FALSE without an error means there was nothing to remove, which is what was asked.
    secret_password_clear_sync(credential_schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(),
                               nullptr);
    ErrorPtr error(raw_error);
    if (error) return fail(error_text(error, "The credential store could not remove the secret"));
    return {};
  }
};

}  // namespace

CredentialStore& system_credential_store() {
  // Holds no state of its own: every call goes to the session's Secret Service.
  static SecretServiceStore store;
  return store;
}

}  // namespace tandrel
