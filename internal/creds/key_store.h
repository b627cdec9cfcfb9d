// Linux only: where the per-user sealing key lives, and sealing with explicit stores so that
// tests can choose them. Not part of the module's interface for other modules.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/core/error.h"

namespace creds {

using Key = std::array<uint8_t, 32>;

// One place that can keep the key. Implementations are safe to call from several threads.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The stored key; none when the store answers but holds no key; an error when the store
  // cannot be reached or holds something that is not a key.
  virtual core::Result<std::optional<Key>> load() = 0;
  // Keeps key when none is stored yet and gives back the key that is stored afterwards
  // (another caller's key when it won a race).
  virtual core::Result<Key> keep(const Key& key) = 0;
  virtual std::string name() const = 0;
};

// A store that runs but is locked (a keyring not unlocked, as after an automatic login).
// Sealing then fails: the key is never kept in a weaker store instead.
extern const core::Error errKeyringLocked;

// The Secret Service of the desktop session, through libsecret. Never prompts: a locked
// keyring fails with errKeyringLocked.
std::unique_ptr<KeyStore> secretServiceStore();

// An owner-only file "sealing-key" in dir; an empty dir means the state folder.
std::unique_ptr<KeyStore> fileStore(std::string dir = {});

// Seal uses the first key that any store holds, in order; when none holds one it makes a key
// and keeps it in the first store that accepts it. A store that is locked fails the seal
// (stores after it are not used). Open tries every key the stores hold.
core::Result<std::string> sealWith(std::span<KeyStore* const> stores, std::string_view password);
core::Result<std::string> openWith(std::span<KeyStore* const> stores, std::string_view sealed);

}  // namespace creds
