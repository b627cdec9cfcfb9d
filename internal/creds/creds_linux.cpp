/*
 * Encrypts a password with AES-256-GCM and looks after the key that does it, which lives in the
 * Secret Service or in a key file. sealWith asks the stores in order for an existing key and makes
 * a new one only when none has any; encrypt then produces the Base64 text. openWith decodes such
 * text and tries the key of each store until decrypt accepts one. Both stores keep the key as
 * Base64 and read it through keyFromText, and a store that answers without a key is kept distinct
 * from one that fails.
 */
#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/core/codec.h"
#include "internal/creds/creds.h"
#include "internal/creds/key_store.h"
#include "internal/state/state.h"

namespace creds {

namespace {

// Sealed layout: version byte, 12-byte nonce, ciphertext, 16-byte tag.
constexpr uint8_t kVersion = 1;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;
// Bound into the tag but not stored in the sealed text, so encrypt and decrypt must pass the same
// bytes. Changing them makes all text sealed earlier fail to open.
constexpr std::string_view kAad = "brackenlow sealed password";

const core::Error kDataInvalid("the data is invalid");

// Clears a key when it goes out of scope.
struct KeyGuard {
  // A reference, so the guard must be declared after its key: it is then destroyed first, while
  // the key still exists.
  Key& k;
  ~KeyGuard() { OPENSSL_cleanse(k.data(), k.size()); }
};

// Reports the oldest error in this thread's OpenSSL queue and drops the rest, so that they cannot
// be taken for the cause of a later failure. With an empty queue the text is just what.
core::Error opensslError(const char* what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return core::Error(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return core::Error(std::string(what) + ": " + buf);
}

// Lowers the first letter of the system text so that it reads on after the colon, as in "open
// <path>: permission denied". Callers pass errno as a value because later calls may change it.
core::Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return core::Error(std::string(op) + " " + path + ": " + msg);
}

// Trailing line ends and spaces are dropped because the key file ends in a newline. Bad Base64 and
// a wrong length both give none, so the stores treat a damaged key as no key at all.
std::optional<Key> keyFromText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  auto raw = core::base64Decode(text);
  if (!raw || raw->size() != Key{}.size()) return std::nullopt;
  Key k;
  std::copy(raw->begin(), raw->end(), k.begin());
  OPENSSL_cleanse(raw->data(), raw->size());
  return k;
}

core::Result<std::string> encrypt(const Key& key, std::string_view plain) {
  // A 5-byte password takes 1 + 12 + 5 + 16 = 34 bytes before Base64. GCM adds no padding, so the
  // ciphertext is as long as the password.
  std::vector<uint8_t> out(1 + kNonceLen + plain.size() + kTagLen);
  out[0] = kVersion;
  uint8_t* nonce = out.data() + 1;
  uint8_t* ct = nonce + kNonceLen;
  // A fresh nonce for each call: using one twice under the same key breaks GCM. It is also why
  // sealing the same password twice gives different text.
  if (RAND_bytes(nonce, kNonceLen) != 1) return core::fail(opensslError("no random bytes"));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return core::fail(opensslError("cipher"));
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce; the associated data (null output)
  // before the password; the tag only after the final step. The first failing call stops the
  // chain.
  bool good = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_EncryptInit_ex(c, nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1 &&
              EVP_EncryptUpdate(c, ct, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                                static_cast<int>(plain.size())) == 1 &&
              EVP_EncryptFinal_ex(c, ct + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, kTagLen, ct + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!good) return core::fail(opensslError("encryption failed"));
  return core::base64Encode(core::ByteSpan(out));
}

// The plain text, or none when key does not open data.
std::optional<std::string> decrypt(const Key& key, core::ByteSpan data) {
  // The shortest valid input is 1 + 12 + 16 = 29 bytes, an empty password. Without this test the
  // subtraction for ctLen below would wrap round on shorter data.
  if (data.size() < 1 + kNonceLen + kTagLen || data[0] != kVersion) return std::nullopt;
  const uint8_t* nonce = data.data() + 1;
  const uint8_t* ct = nonce + kNonceLen;
  size_t ctLen = data.size() - 1 - kNonceLen - kTagLen;
  std::string plain(ctLen, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return std::nullopt;
  int len = 0;
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  // The final step compares the tag, so it must be set before then. Until that step succeeds the
  // bytes in plain are unverified and must not be used.
  bool good = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
              EVP_DecryptInit_ex(c, nullptr, nullptr, key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const uint8_t*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1 &&
              EVP_DecryptUpdate(c, out, &len, ct, static_cast<int>(ctLen)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, kTagLen,
                                  const_cast<uint8_t*>(ct + ctLen)) == 1 &&
              EVP_DecryptFinal_ex(c, out + len, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  // A key that does not fit is an ordinary outcome when openWith tries several, so errors left in
  // the queue must not turn up in a later opensslError.
  ERR_clear_error();
  if (!good) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// ---- Secret Service ----

const SecretSchema kSchema = {
    "com.brackenlow.Client",
    SECRET_SCHEMA_NONE,
    {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// Takes ownership of e and frees it once the message has been copied; e may be null.
core::Error gerror(GError* e, const char* what) {
  std::string text = std::string(what) + ": " + (e && e->message ? e->message : "unknown failure");
  if (e) g_error_free(e);
  return core::Error(text);
}

// Each call takes its own reference to the service and releases it after the helper has returned,
// whether that succeeded or not.
class SecretServiceStore final : public KeyStore {
 public:
  std::string name() const override { return "Secret Service"; }

  core::Result<std::optional<Key>> load() override {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!svc) return core::fail(gerror(err, "no Secret Service"));
    auto r = find(svc);
    g_object_unref(svc);
    return r;
  }

  core::Result<Key> keep(const Key& key) override {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err);
    if (!svc) return core::fail(gerror(err, "no Secret Service"));
    auto r = store(svc, key);
    g_object_unref(svc);
    return r;
  }

 private:
  // The caller must unref the table. It has no free functions because key and value are string
  // literals, which the casts only fit to GLib's signature.
  static GHashTable* attributes() {
    GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(a, const_cast<char*>("purpose"), const_cast<char*>("password-sealing"));
    return a;
  }

  // Searches without unlocking, so no prompt can appear.
  static core::Result<std::optional<Key>> find(SecretService* svc) {
    GError* err = nullptr;
    GHashTable* attrs = attributes();
    // SECRET_SEARCH_ALL lets the loop pass over a locked or damaged item and still find a good key
    // in a later one.
    GList* items = secret_service_search_sync(
        svc, &kSchema, attrs,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err);
    g_hash_table_unref(attrs);
    // The error is tested, not the list, because a null list is also the normal result when
    // nothing matches.
    if (err) return core::fail(gerror(err, "Secret Service search failed"));
    std::optional<Key> found;
    bool locked = false;
    for (GList* l = items; l && !found; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* v = secret_item_get_secret(item);
      if (!v) continue;
      found = keyFromText(secret_value_get_text(v) ? secret_value_get_text(v) : "");
      secret_value_unref(v);
    }
    g_list_free_full(items, g_object_unref);
    // A locked item counts only if no unlocked one gave a key. Reporting it as a failure, not as
    // "no key", keeps sealWith from making a second key beside the locked one.
    if (!found && locked) return core::fail(errKeyringLocked);
    return found;
  }

  static core::Result<Key> store(SecretService* svc, const Key& key) {
    // Only into an existing, unlocked default keyring: creating or unlocking one would prompt.
    GError* err = nullptr;
    SecretCollection* coll = secret_collection_for_alias_sync(
        svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
    if (err) return core::fail(gerror(err, "no default keyring"));
    // A missing default keyring comes back as null without an error, so it needs its own test.
    if (!coll) return core::fail("no default keyring");
    if (secret_collection_get_locked(coll)) {
      g_object_unref(coll);
      return core::fail(errKeyringLocked);
    }
    // Copied, since the proxy owns the path and is released on the next line.
    std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(coll));
    g_object_unref(coll);

    std::string text = core::base64Encode(core::ByteSpan(key));
    // The length -1 means the text ends at its NUL. libsecret keeps its own copy, so the local
    // text can be wiped at once.
    SecretValue* value = secret_value_new(text.c_str(), -1, "text/plain");
    OPENSSL_cleanse(text.data(), text.size());
    GHashTable* attrs = attributes();
    gboolean stored =
        secret_service_store_sync(svc, &kSchema, attrs, path.c_str(),
                                  "Brackenlow Client password sealing key", value, nullptr, &err);
    g_hash_table_unref(attrs);
    secret_value_unref(value);
    if (!stored) return core::fail(gerror(err, "could not store the sealing key"));
    // Searches again and returns what is found, so the password is sealed under a key that a later
    // load can find, even if that is not the one passed in.
    auto back = find(svc);
    if (!back) return core::fail(back.error());
    if (!*back) return core::fail("the stored sealing key cannot be read back");
    return **back;
  }
};

// ---- key file ----

class FileStore final : public KeyStore {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}
  std::string name() const override { return "key file"; }

  core::Result<std::optional<Key>> load() override {
    auto p = path();
    if (!p) return core::fail(p.error());
    return read(*p);
  }

  // Writes the key to a temporary file and then gives it its final name, so no reader sees a
  // half-written key. The temporary file sits in the same folder because link and rename do not
  // work across file systems. The key returned is the one in the file, which may be another
  // caller's.
  core::Result<Key> keep(const Key& key) override {
    auto p = path();
    if (!p) return core::fail(p.error());
    std::string tmp = *p + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 600
    if (fd < 0) return core::fail(sysError("open", tmp, errno));
    std::string text = core::base64Encode(core::ByteSpan(key)) + "\n";
    bool wrote = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd) == 0;
    // Saved before the wipe and close, which could change errno.
    int werr = errno;
    OPENSSL_cleanse(text.data(), text.size());
    ::close(fd);
    if (!wrote) {
      ::unlink(tmp.c_str());
      return core::fail(sysError("write", tmp, werr));
    }
    // link() never replaces: when two callers race, the first file stays and both use it.
    if (::link(tmp.c_str(), p->c_str()) == 0) {
      ::unlink(tmp.c_str());
      return key;
    }
    int lerr = errno;
    if (lerr == EEXIST) {
      // The name is taken. A readable key there wins over the one passed in, which is dropped.
      auto existing = read(*p);
      if (existing && *existing) {
        ::unlink(tmp.c_str());
        return **existing;
      }
      // A damaged key file opens nothing; it is replaced.
      if (::rename(tmp.c_str(), p->c_str()) == 0) return key;
      lerr = errno;
    }
    ::unlink(tmp.c_str());
    return core::fail(sysError("link", *p, lerr));
  }

 private:
  core::Result<std::string> path() const {
    if (!dir_.empty()) return dir_ + "/sealing-key";
    auto d = state::Dir();
    if (!d) return d;
    return *d + "/sealing-key";
  }

  static core::Result<std::optional<Key>> read(const std::string& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // No file means no key yet, which lets sealWith offer this store a new one. Other errors are
      // failures, and sealWith then passes the store over.
      if (errno == ENOENT) return std::optional<Key>();
      return core::fail(sysError("open", p, errno));
    }
    // A 32-byte key is 44 Base64 characters plus a newline, 45 bytes, so it fits with room to
    // spare.
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    int rerr = errno;
    ::close(fd);
    if (n < 0) return core::fail(sysError("read", p, rerr));
    auto k = keyFromText(std::string_view(buf, static_cast<size_t>(n)));
    OPENSSL_cleanse(buf, sizeof buf);
    return k;  // damaged content reads as no key
  }

  // When empty, path() asks state::Dir() on each call.
  std::string dir_;
};

// Serialises get-or-create of the key within the process.
std::mutex keyMu;

std::string joinErrors(const std::vector<std::string>& errs) {
  std::string out;
  for (const auto& e : errs) {
    if (!out.empty()) out += "; ";
    out += e;
  }
  return out;
}

core::Result<std::string> protectFail(const std::string& why) {
  return core::fail("could not protect the password: " + why);
}
core::Result<std::string> readFail(const std::string& why) {
  return core::fail("could not read the saved password: " + why);
}

core::Result<std::string> sealed(const Key& key, std::string_view password) {
  auto r = encrypt(key, password);
  if (!r) return protectFail(r.error().text());
  return r;
}

}  // namespace

// A marker that sealWith recognises through core::is, to stop there and not move on to the next
// store.
const core::Error errKeyringLocked = core::Error::named("the keyring is locked");

std::unique_ptr<KeyStore> secretServiceStore() { return std::make_unique<SecretServiceStore>(); }
std::unique_ptr<KeyStore> fileStore(std::string dir) {
  return std::make_unique<FileStore>(std::move(dir));
}

// Asks every store for a key before offering a new one to any. If the service is empty and the
// file holds a key, the file's key is used and the service is not given one, so text sealed
// earlier and later shares a key.
core::Result<std::string> sealWith(std::span<KeyStore* const> stores, std::string_view password) {
  // Held from the first load to the last keep; otherwise two threads could both find no key and
  // each make one. Between processes, the key file relies on link() instead.
  std::lock_guard lock(keyMu);
  std::vector<std::string> errs;
  std::vector<KeyStore*> answering;
  for (KeyStore* s : stores) {
    auto k = s->load();
    if (!k && core::is(k.error(), errKeyringLocked)) {
      return protectFail(s->name() + ": " + k.error().text() + " (unlock it to save the password)");
    }
    if (!k) {
      errs.push_back(s->name() + ": " + k.error().text());
      continue;
    }
    if (*k) {
      Key key = **k;
      KeyGuard g{key};
      return sealed(key, password);
    }
    // Only stores that answered and had no key are offered the new one; those whose load failed
    // are left out.
    answering.push_back(s);
  }
  Key fresh;
  KeyGuard g{fresh};
  if (RAND_bytes(fresh.data(), fresh.size()) != 1)
    return protectFail(opensslError("no random bytes").text());
  for (KeyStore* s : answering) {
    auto kept = s->keep(fresh);
    if (!kept && core::is(kept.error(), errKeyringLocked)) {
      return protectFail(s->name() + ": " + kept.error().text() + " (unlock it to save the password)");
    }
    if (!kept) {
      errs.push_back(s->name() + ": " + kept.error().text());
      continue;
    }
    // The store's answer is used, not fresh, since keep may return a key that was already there.
    Key key = *kept;
    KeyGuard g2{key};
    return sealed(key, password);
  }
  // Reached with no errors only when stores is empty, as each store otherwise returns or adds one.
  if (errs.empty()) errs.push_back("no place to keep the sealing key");
  return protectFail(joinErrors(errs));
}

// Tries each store's key in turn, because text may have been sealed while another store was in
// use. Takes no lock, as it creates no key.
core::Result<std::string> openWith(std::span<KeyStore* const> stores, std::string_view sealed) {
  auto data = core::base64Decode(sealed);
  if (!data) return core::fail(data.error());
  std::vector<std::string> errs;
  bool anyKey = false;
  for (KeyStore* s : stores) {
    auto k = s->load();
    if (!k) {
      // Unlike in sealWith, a locked keyring is just noted here, as a later store may still hold
      // the right key.
      errs.push_back(s->name() + ": " + k.error().text());
      continue;
    }
    if (!*k) continue;
    anyKey = true;
    Key key = **k;
    KeyGuard g{key};
    if (auto plain = decrypt(key, core::asBytes(*data))) return std::move(*plain);
  }
  // Once a key has been tried, the data is blamed and errors from other stores are dropped: with
  // the service down and a file key that does not fit, the text is "the data is invalid".
  if (anyKey) return readFail(kDataInvalid.text());
  if (errs.empty()) return readFail("no sealing key is stored for this user");
  return readFail(joinErrors(errs));
}

core::Result<std::string> Seal(std::string_view password) {
  auto service = secretServiceStore();
  auto file = fileStore();
  // The order is the preference: a new key goes to the file only if the service does not answer or
  // cannot keep it, and a locked keyring ends the attempt.
  KeyStore* stores[] = {service.get(), file.get()};
  return sealWith(stores, password);
}

core::Result<std::string> Open(std::string_view sealed) {
  auto service = secretServiceStore();
  auto file = fileStore();
  KeyStore* stores[] = {service.get(), file.get()};
  return openWith(stores, sealed);
}

}  // namespace creds
