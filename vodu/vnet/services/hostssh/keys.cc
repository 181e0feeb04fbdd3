#include "vodu/vnet/services/hostssh/keys.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/fd.h"

namespace vodu::vnet::services::hostssh {
namespace {

base::Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::Error::FromErrno(errno, "open " + path);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "read " + path);
    if (n == 0) break;
    out.append(buf, size_t(n));
    if (out.size() > limit) {
      return base::MakeError(base::ErrorKind::kInvalidArgument, "read ", path, ": larger than ",
                             limit, " bytes");
    }
  }
  return out;
}

base::Status WriteFileAtomic(const std::string& path, const std::string& data) {
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  base::UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::Error::FromErrno(errno, "create " + tmp);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "write " + tmp);
    off += size_t(n);
  }
  if (fsync(fd.get()) != 0) return base::Error::FromErrno(errno, "sync " + tmp);
  if (int err = fd.close_checked(); err != 0) return base::Error::FromErrno(err, "close " + tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) return base::Error::FromErrno(errno, "rename " + tmp);
  return base::Ok();
}

// The private key file as PEM text, made when missing.
base::Result<std::string> EnsurePrivateKey(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return base::MakeError(base::ErrorKind::kInvalidArgument, path, ": not a regular file");
    }
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0600) != 0) {
      return base::Error::FromErrno(errno, "chmod " + path);
    }
    return ReadSmallFile(path, kMaxAuthorizedKeysSize);
  }
  if (errno != ENOENT) return base::Error::FromErrno(errno, "stat " + path);
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) {
    return base::Error(base::ErrorKind::kInternal, "generate ed25519 key");
  }
  char* pem = nullptr;
  int rc = ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &pem);
  ssh_key_free(key);
  if (rc != SSH_OK || pem == nullptr) {
    return base::Error(base::ErrorKind::kInternal, "export ed25519 key");
  }
  std::string text = pem;
  ssh_string_free_char(pem);
  TAMS_RETURN_IF_ERROR(WriteFileAtomic(path, text));
  return text;
}

// "type base64" of a private key's public half.
base::Result<std::string> PublicLine(const std::string& pem) {
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return base::Error(base::ErrorKind::kInvalidArgument, "parse guest key");
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  std::string type = ssh_key_type_to_char(ssh_key_type(key));
  ssh_key_free(key);
  if (rc != SSH_OK || b64 == nullptr) {
    return base::Error(base::ErrorKind::kInternal, "export guest public key");
  }
  std::string line = type + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

}  // namespace

base::Result<std::string> EnsureHostKey(const std::string& dir) {
  return EnsurePrivateKey(dir + "/" + kHostKeyFile);
}

base::Result<std::string> EnsureGuestKey(const std::string& dir) {
  TAMS_ASSIGN_OR_RETURN(std::string pem, EnsurePrivateKey(dir + "/" + kGuestKeyFile));
  TAMS_ASSIGN_OR_RETURN(std::string line, PublicLine(pem));
  const std::string own = dir + "/" + kGuestAuthorizedKeysFile;
  const std::string want = line + " tamsider-guest\n";
  auto current = ReadSmallFile(own, kMaxAuthorizedKeysSize);
  if (!current || *current != want || !ReadAuthorizedKeys(own)) {
    TAMS_RETURN_IF_ERROR(WriteFileAtomic(own, want));
  }
  // Earlier versions listed the guest key among the machine-login keys.
  const std::string logins = dir + "/" + kAuthorizedKeysFile;
  if (access(logins.c_str(), F_OK) == 0) {
    TAMS_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(logins, kMaxAuthorizedKeysSize));
    std::string kept;
    bool dropped = false;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
      if (l == line + " tamsider-guest" || l == line) {
        dropped = true;
        continue;
      }
      kept += l + "\n";
    }
    if (dropped) TAMS_RETURN_IF_ERROR(WriteFileAtomic(logins, kept));
  }
  return line;
}

base::Result<std::set<std::string>> ReadAuthorizedKeys(const std::string& path) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::Error::FromErrno(errno, "open " + path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return base::MakeError(base::ErrorKind::kPermissionDenied, path,
                           ": must be a regular file of this user that only it may write");
  }
  TAMS_ASSIGN_OR_RETURN(std::string text, ReadSmallFile(path, kMaxAuthorizedKeysSize));
  std::set<std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string type, b64;
    if (!(words >> type) || type.starts_with("#") || !(words >> b64)) continue;
    keys.insert(type + " " + b64);
  }
  return keys;
}

}  // namespace vodu::vnet::services::hostssh
