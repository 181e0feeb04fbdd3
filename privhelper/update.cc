// The update route: replaces the installed helper by a newer build signed with the helper's key.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "privhelper/embedded.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"

namespace privhelper {
namespace {

// The status that stands for "the signing key did not load" (errSecInternalComponent).
constexpr int32_t kInternalComponent = -2070;

struct Candidate {
  std::string bytes;
  struct stat st;
};

// The candidate is read once, through one descriptor: everything below checks and writes
// these bytes, so changing the file meanwhile changes nothing that is installed.
base::Result<Candidate> ReadCandidate(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return wire::CodeInfoError("getExternalStaticCode", errno);
  Candidate c;
  if (::fstat(fd.get(), &c.st) != 0 || !S_ISREG(c.st.st_mode)) {
    return wire::CodeInfoError("getExternalStaticCode", EINVAL);
  }
  base::Result<std::string> bytes = ReadFile("/proc/self/fd/" + std::to_string(fd.get()));
  if (!bytes) return wire::CodeInfoError("getExternalStaticCode", bytes.error().sys_errno());
  c.bytes = std::move(*bytes);
  return c;
}

std::string OtherKeyMessage(std::string_view own, std::string_view other,
                            const std::string& installed) {
  return "badSignature: the installed helper takes only builds signed with key " +
         KeyFingerprint(own) + ", and this one is signed with key " + KeyFingerprint(other) +
         "; to replace the installed helper by this build's, run `sudo " + installed +
         " uninstall` (the next start installs this build's helper)";
}

bool SameFile(const std::string& path, const struct stat& a) {
  struct stat b;
  if (::lstat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

// A key as people compare it: the first 16 hex digits of the SHA-256 of its public key
// info (what `openssl pkey -pubout -outform DER | sha256sum` prints of the key's file).
std::string KeyFingerprint(std::string_view raw) {
  static constexpr unsigned char kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                  0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  std::string spki(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
  spki.append(raw);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(spki.data(), spki.size(), md, &len, EVP_sha256(), nullptr) != 1) return "?";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

base::Status ReplaceFile(const std::string& target, const std::string& data, mode_t mode) {
  size_t slash = target.rfind('/');
  std::string dir = slash == 0 ? "/" : target.substr(0, slash);
  std::random_device rd;
  std::string tmp = dir + "/.tamsider-privhelper." + std::to_string(rd());
  base::UniqueFd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (!fd) return base::Error::FromErrno(errno, "write " + tmp);
  auto fail = [&](const char* what) {
    base::Error e = base::Error::FromErrno(errno, std::string(what) + " " + tmp);
    ::unlink(tmp.c_str());
    return e;
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::fchown(fd.get(), 0, 0) != 0) return fail("chown");
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (fd.close_checked() != 0) return fail("close");
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail("rename");
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) (void)::fsync(d.get());
  return base::Ok();
}

bool VerifySignature(std::string_view data, std::string_view signature, std::string_view key) {
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  if (pkey == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                             signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

base::Result<std::string> GetSelfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return wire::CodeInfoError("getSelfPath", errno);
  std::string p(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (p.size() > kDeleted.size() && p.ends_with(kDeleted)) p.resize(p.size() - kDeleted.size());
  return p;
}

base::Status HandleUpdate(const wire::UpdateRequest& req, const UpdateOptions& options) {
  HelperLog("req: PHUpdateRequest(helperURL: " + wire::FileUrl(req.helper_path) + ")");

  base::Result<std::string> self = ReadFile(options.self_image);
  if (!self) return wire::CodeInfoError("getSelfStaticCode", self.error().sys_errno());
  TAMS_ASSIGN_OR_RETURN(Candidate cand, ReadCandidate(req.helper_path));
  base::Result<std::string> key = ElfSectionBytes(*self, kKeySection);
  if (!key || key->size() != 32) {
    return wire::CodeInfoError("createCodeSigningRequirement", kInternalComponent);
  }

  // The signature, the machine and the identifier together stand for "signed by us, for this".
  base::Result<std::string> sig = ReadFile(req.helper_path + ".sig", 4096);
  base::Result<uint16_t> own_machine = ElfMachine(*self);
  base::Result<uint16_t> cand_machine = ElfMachine(cand.bytes);
  base::Result<std::string> cand_info_text = ElfSection(cand.bytes, kInfoSection);
  base::Result<InfoPlist> cand_info = cand_info_text
                                          ? DecodeInfoPlist(*cand_info_text)
                                          : base::Result<InfoPlist>(cand_info_text.error());
  bool signed_ok = sig && VerifySignature(cand.bytes, *sig, *key) && own_machine && cand_machine &&
                   *own_machine == *cand_machine;
  if (signed_ok && cand_info && cand_info->bundle_identifier != options.label) signed_ok = false;
  if (!signed_ok) {
    HelperLog("bad signature");
    // A build signed whole by a key of its own is another build's helper, not a damaged one:
    // say which keys meet and how the installed helper makes way.
    base::Result<std::string> cand_key = ElfSectionBytes(cand.bytes, kKeySection);
    if (sig && cand_key && *cand_key != *key && VerifySignature(cand.bytes, *sig, *cand_key)) {
      std::string text = OtherKeyMessage(*key, *cand_key, options.paths.executable);
      HelperLog(text);
      return base::Error(wire::kErrBadSignature, text);
    }
    return base::Error(wire::kErrBadSignature);
  }
  if (!cand_info) return std::move(cand_info).error();

  TAMS_ASSIGN_OR_RETURN(std::string own_info_text, ElfSection(*self, kInfoSection));
  TAMS_ASSIGN_OR_RETURN(InfoPlist own_info, DecodeInfoPlist(own_info_text));
  // The release's three numbers order builds; within one release, a build number of its own
  // (from the helper's inputs) marks a changed helper, which replaces the installed one.
  int cmp = CompareVersions(cand_info->version, own_info.version);
  if (cmp == 0 && cand_info->version.text == own_info.version.text) {
    HelperLog("same version");
    return base::Ok();
  }
  if (cmp < 0) {
    HelperLog("downgrade");
    return wire::DowngradeError(own_info.version.text, cand_info->version.text);
  }
  if (cmp == 0) HelperLog("same release, changed helper");

  // Units that changed come with the build: they are its own embedded texts, covered by the
  // signature just checked.
  TAMS_ASSIGN_OR_RETURN(std::string own_units, ElfSection(*self, kUnitSection));
  TAMS_ASSIGN_OR_RETURN(std::string cand_units, ElfSection(cand.bytes, kUnitSection));
  std::vector<std::string> new_units;
  if (own_units != cand_units) {
    size_t nul = cand_units.find('\0');
    if (nul == std::string::npos || cand_units.find('\0', nul + 1) != std::string::npos ||
        options.paths.units.size() != 2) {
      HelperLog("systemd unit files of the new build are incomplete");
      return base::Error(wire::kErrLaunchdPlistChanged);
    }
    new_units = {cand_units.substr(0, nul), cand_units.substr(nul + 1)};
  }

  base::Result<std::string> target = options.self_path ? options.self_path() : GetSelfPath();
  if (!target) return std::move(target).error();
  HelperLog("current " + wire::FileUrl(*target));

  if (options.after_checks) options.after_checks();
  // The verified bytes are what gets written; a candidate changed meanwhile stops the update
  // anyway, so that the client does not take someone else's file for the one it offered.
  if (!SameFile(req.helper_path, cand.st)) {
    return base::Error(base::ErrorKind::kFailedPrecondition,
                       "update: " + req.helper_path + " changed during the update");
  }
  TAMS_RETURN_IF_ERROR(ReplaceFile(*target, cand.bytes, 0755));
  if (!new_units.empty()) {
    // The executable first: units that name a newer helper never run the old one.
    for (size_t i = 0; i < new_units.size(); ++i) {
      TAMS_RETURN_IF_ERROR(ReplaceFile(options.paths.units[i], new_units[i], 0644));
    }
    base::Result<int> reload = RunAndWait({options.paths.systemctl, "daemon-reload"});
    if (!reload || *reload != 0) {
      HelperLog("systemctl daemon-reload failed; the new units count from the next reload");
    }
    HelperLog("systemd unit files updated");
  }
  HelperLog("updated, restarting");
  if (options.exit) {
    options.exit(0);
  } else {
    ::_exit(0);
  }
  return base::Ok();
}

}  // namespace privhelper
