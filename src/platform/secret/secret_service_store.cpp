// The credential store over the freedesktop Secret Service (gnome-keyring, KWallet), through
// libsecret's synchronous calls. Entries carry the attributes "service" and "account", so
// `secret-tool lookup service S account A` finds them too.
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

class SecretServiceStore final : public CredentialStore {
 public:
  std::optional<std::string> read_secret(std::string_view service, std::string_view account) override {
    auto found = lookup_secret(service, account);
    if (!found) return std::nullopt;
    return std::move(*found);
  }

  Result<std::optional<std::string>> lookup_secret(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* raw_error = nullptr;
    std::unique_ptr<gchar, SecretFree> secret(secret_password_lookup_sync(
        credential_schema(), nullptr, &raw_error, "service", s.c_str(), "account", a.c_str(), nullptr));
    ErrorPtr error(raw_error);
    // NULL without an error is the store's "no such entry".
    if (error) return fail(error_text(error, "The credential store could not be read"));
    if (!secret) return std::optional<std::string>();
    return std::optional<std::string>(std::string(secret.get()));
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
    if (!stored || error) return fail(error_text(error, "The credential store refused the secret"));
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
