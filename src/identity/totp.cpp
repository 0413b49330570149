/*
 * Computes and checks six-digit one-time codes, issues their base32 secrets and enrolment URIs,
 * and encrypts those secrets for storage. openTOTPSecret turns a stored value back into base32
 * text, the form validTOTP takes; validTOTP decodes it to raw bytes and has totpCode compute the
 * codes of three neighbouring steps. Sealing and opening both get their key from loadKey, which
 * holds key_mu while it looks in the process-wide cache and then at the key file. Sealing may
 * create that file, opening may not. Checking a code touches neither files nor the cache.
 */
#include "src/identity/totp.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "src/base/files.h"
#include "src/base/ids.h"
#include "src/base/strings.h"
#include "src/identity/password.h"

namespace tarnwick::identity {

namespace {

// Index 0 to 25 gives a letter and 26 to 31 a digit from 2 to 7. base32Decode derives the same
// values by arithmetic, so the two must change together.
constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kSealedPrefix = "enc:v1:";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Sealing and opening must build exactly the same bytes here. Changing this text would make every
// secret already sealed fail its tag check.
std::string associatedData(std::string_view identity_id) {
  return "tarnwick totp secret:" + std::string(identity_id);
}

// Keys already read, by path; a key file never changes once written.
std::mutex key_mu;
// Callers must hold key_mu for as long as they use the returned reference.
std::map<std::string, std::string, std::less<>>& keyCache() {
  static std::map<std::string, std::string, std::less<>> cache;
  return cache;
}

base::Result<std::string> readKey(const std::string& path) {
  auto data = base::ReadFile(path, 4096);
  if (!data) return base::wrap("read one-time-code key", std::move(data).error());
  if (data->size() != kKeyBytes)
    return base::Error("one-time-code key " + path + " must contain exactly 32 bytes",
                       base::ErrorKind::kInvalid);
  return std::move(*data);
}

// Whether the key file is absent or empty. An empty file is what a crash between creating and
// writing a key leaves; no secret can have been sealed with it, so it counts as absent.
bool keyAbsent(const std::string& path) {
  struct stat st {};
  // Only a missing file counts as absent. Another stat failure, such as a denied directory,
  // reports the key as present, so readKey returns the error and no second key is made.
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_size == 0;
}

// Writes a new key through a temporary file in the same directory (mode 0600 from the start,
// flushed), then puts it in place: over an empty file by a rename, else by a link that fails
// when another process created the key meanwhile, so an existing key is never replaced.
base::Result<std::string> createKey(const std::string& path) {
  const std::string dir = base::DirName(path);
  TW_CHECK(base::MakeDirs(dir, 0700));
  // The temporary file sits beside the key because neither a rename nor a hard link can cross file
  // systems.
  const std::string tmp = dir + "/." + std::filesystem::path(path).filename().string() + "." +
                          base::RandomHex(8) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::wrap("create one-time-code key", base::PathError("open", tmp, errno));
  std::string key = base::RandomBytes(kKeyBytes);
  // The chain stops at the first failing step. fchmod makes the mode exactly 0600 whatever the
  // umask is, and a short write counts as a failure.
  bool ok = ::fchmod(fd, 0600) == 0 &&
            ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            base::FileSyscallsInUse().fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return base::wrap("write one-time-code key", base::PathError("write", tmp, e));
  }
  const bool replace_empty = base::FileExists(path);
  const base::FileSyscalls& sys = base::FileSyscallsInUse();
  int placed =
      replace_empty ? sys.rename(tmp.c_str(), path.c_str()) : sys.link(tmp.c_str(), path.c_str());
  // errno is saved before unlink can overwrite it. After a link the unlink drops the second name;
  // after a rename that name is already gone and the failed unlink does no harm.
  e = errno;
  ::unlink(tmp.c_str());
  if (placed != 0) {
    // The key made here is dropped in favour of the one on disk. Returning it would seal secrets
    // under bytes that no file holds.
    if (e == EEXIST) return readKey(path);  // another process created it in the meantime
    return base::wrap("create one-time-code key", base::PathError("link", path, e));
  }
  // The key itself is flushed and in place; refusing over the directory's flush would not help,
  // since the next call finds the key and uses it all the same.
  base::Discard(
      base::SyncDir(dir),
      "the key itself is flushed and in place; the next call finds it and uses it all the same");
  return key;
}

// The key of `path`, created when `create` is set and the file is absent (or empty).
base::Result<std::string> loadKey(const std::string& path, bool create) {
  // The lock is held across the file work too, so two threads that need a new key cannot both
  // create one. The second finds the first one's key in the cache.
  std::lock_guard lock(key_mu);
  if (auto it = keyCache().find(path); it != keyCache().end()) return it->second;
  std::string key;
  if (keyAbsent(path)) {
    if (!create) return base::Error("one-time-code key is missing", base::ErrorKind::kNotFound);
    TW_TRY(key, createKey(path));
  } else {
    TW_TRY(key, readKey(path));
  }
  // Reached only on success: a missing or refused key is not remembered, and the next call looks
  // at the file again.
  keyCache()[path] = key;
  return key;
}

// Owns one cipher context and frees it on every return path. The allocation may fail, so users
// test p first; freeing null is harmless. It must not be copied, or p would be freed twice.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

}  // namespace

std::string totpCode(std::string_view key, uint64_t step) {
  unsigned char msg[8];
  // Writes the counter big-endian, the low byte last, as HMAC input.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<unsigned char>(step & 0xFF);
    step >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  size_t len = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), msg, sizeof msg,
                 digest, sizeof digest, &len) ||
      len < 20)
    return {};
  // The low four bits of the last byte choose where to read four bytes. A last byte of 0x5A gives
  // offset 10 and bytes 10 to 13; the largest offset, 15, ends at byte 18, inside the 20-byte
  // digest. The top bit is masked off to keep the value in 31 bits.
  unsigned offset = digest[len - 1] & 0x0F;
  uint32_t value = (uint32_t(digest[offset] & 0x7F) << 24) | (uint32_t(digest[offset + 1]) << 16) |
                   (uint32_t(digest[offset + 2]) << 8) | uint32_t(digest[offset + 3]);
  char text[8];
  // Leading zeros are part of the code: 5924 becomes "005924".
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1000000));
  return text;
}

bool validTOTP(std::string_view secret, std::string_view code, base::Time at) {
  std::string cleaned;
  // Blanks inside the secret are dropped, but an inner tab stays and makes the decoding fail.
  for (char c : base::TrimSpace(secret))
    if (c != ' ') cleaned.push_back(c);
  auto key = base32Decode(base::ToUpper(cleaned));
  if (!key || key->empty()) return false;
  // This also keeps the empty string that totpCode returns on failure from ever matching.
  if (code.size() != 6) return false;
  // For example, -1 gives -((1 + 29) / 30) = -1, where plain division would give 0; -31 gives -2.
  int64_t unix = at.Unix();
  // Floor division, so times before 1970 still land on the right step.
  int64_t current = unix >= 0 ? unix / 30 : -((-unix + 29) / 30);
  bool match = false;
  for (int64_t step = current - 1; step <= current + 1; ++step) {
    // Compare every candidate, so the time taken does not tell which step matched.
    match |= constantTimeEqual(totpCode(*key, static_cast<uint64_t>(step)), code);
  }
  return match;
}

base::Result<std::string> newTOTPSecret() { return base32Encode(base::RandomBytes(20)); }

std::string base32Encode(std::string_view bytes) {
  std::string out;
  // At most 12 bits are pending at once, so older bits shifted off the top of acc do not matter.
  uint64_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32[(acc >> bits) & 31];
    }
  }
  // Leftover bits are filled with zeros on the right. The byte 0xFF gives 11111, "7", then 111
  // filled to 11100, "4", so "74".
  if (bits > 0) out += kBase32[(acc << (5 - bits)) & 31];
  return out;
}

base::Result<std::string> base32Decode(std::string_view text) {
  // A final group of 1, 3 or 6 characters cannot come from whole bytes.
  size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6)
    return base::Invalid("illegal base32 data: impossible length");
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return base::Invalid("illegal base32 data at input byte " + std::to_string(i));
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    // "74" brings in 31 and 28, ten bits in all: the upper eight give 0xFF and two remain. Up to
    // four such filler bits can be left at the end and are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps c >> 4 within 0 to 15 for bytes above 0x7F. UTF-8 text is escaped byte
  // by byte.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string otpauthURI(std::string_view email, std::string_view secret) {
  const std::string issuer = queryEscape(kTOTPIssuer);
  // The secret goes in unescaped because base32 letters and digits need no escaping. The digits
  // and period must agree with totpCode and validTOTP.
  return "otpauth://totp/" + issuer + ":" + queryEscape(email) + "?secret=" + std::string(secret) +
         "&issuer=" + issuer + "&digits=6&period=30";
}

base::Result<std::string> sealTOTPSecret(const std::string& key_path, std::string_view secret,
                                         std::string_view identity_id) {
  TW_TRY(std::string key, loadKey(key_path, true));
  // GCM must not see the same nonce twice under one key, so each call draws a new one. Twelve
  // bytes is GCM's default length, which is why no call sets it.
  const std::string nonce = base::RandomBytes(kNonceBytes);
  const std::string aad = associatedData(identity_id);
  // The ciphertext is as long as the secret: 32 characters give 12 + 32 + 16 = 60 bytes, or 80
  // base64 characters after the prefix.
  std::string out(kNonceBytes + secret.size() + kTagBytes, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx ctx;
  int n = 0, m = 0;
  // The order matters: associated data goes in first, with a null output, then the secret, and the
  // tag can be read only after the final step.
  if (!ctx.p ||
      EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.p, dst + kNonceBytes, &n,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, dst + kNonceBytes + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagBytes,
                          dst + kNonceBytes + secret.size()) != 1)
    return base::Error("seal one-time-code secret: encryption failed");
  return std::string(kSealedPrefix) + base64RawEncode(out);
}

base::Result<std::string> openTOTPSecret(const std::string& key_path, std::string_view stored,
                                         std::string_view identity_id) {
  if (!base::HasPrefix(stored, kSealedPrefix)) return std::string(stored);
  auto raw = base64RawDecode(stored.substr(kSealedPrefix.size()));
  // The size test also keeps len below from wrapping around.
  if (!raw || raw->size() < kNonceBytes + kTagBytes)
    return base::Invalid("stored one-time-code secret is malformed");
  // A missing key is an error here, since a newly made one could not open anything sealed earlier.
  TW_TRY(std::string key, loadKey(key_path, false));
  const std::string aad = associatedData(identity_id);
  const size_t len = raw->size() - kNonceBytes - kTagBytes;
  const auto* src = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(len, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx;
  int n = 0, m = 0;
  std::string tag = raw->substr(kNonceBytes + len);
  // Until the final step has checked the tag, plain holds unverified bytes, so it is returned only
  // after that step succeeds.
  if (!ctx.p ||
      EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), src) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                        static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.p, dst, &n, src + kNonceBytes, static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.p, dst + n, &m) != 1)
    return base::Invalid("stored one-time-code secret does not open with the key");
  return plain;
}

}  // namespace tarnwick::identity
