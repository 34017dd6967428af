// The operating system's credential store, addressed by service and account. Secrets kept
// here never touch the database or a log.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace tandrel {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // Reading never asks the user anything: a read that would need the keyring unlocked or
  // created finds nothing instead (only a save the user made may bring up a dialog).

  // The secret of the entry; any failure (no entry, no store reachable, a locked store)
  // counts as none.
  virtual std::optional<std::string> read_secret(std::string_view service, std::string_view account) = 0;

  // The secret of the entry, none when there is no entry; a store that cannot be reached or
  // refuses the lookup is an error with the store's own text. For values whose absence would
  // go unnoticed (an agent started without its keys).
  virtual Result<std::optional<std::string>> lookup_secret(std::string_view service, std::string_view account) = 0;

  // Why the store cannot be read or written without asking the user right now (no Secret
  // Service, no default keyring, a locked one), in words for the user; none when it can.
  // Asks nothing itself.
  virtual std::optional<std::string> unavailable_reason() = 0;

  // Stores the secret, replacing the entry's earlier one. This may ask the user once to unlock
  // or create the keyring. Errors carry the store's own text after a plain explanation.
  virtual Status store_secret(std::string_view service, std::string_view account, std::string_view secret) = 0;

  // Removes the entry; an entry that holds nothing counts as deleted.
  virtual Status delete_secret(std::string_view service, std::string_view account) = 0;
};

// The desktop session's store (the Secret Service, through libsecret). The calls block on
// D-Bus: run them on the blocking pool.
CredentialStore& system_credential_store();

}  // namespace tandrel
