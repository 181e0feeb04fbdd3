/*
 * Tests the helper from the inside: the configuration in its ELF sections, the idle exit, the
 * symlink and update requests, the uninstall command and the server loop. Fixtures lay out a small
 * system under a temporary folder and pass its paths in through policy and options structs, with a
 * shell script recording what systemctl is told. Process exits are callbacks that record or do
 * nothing, so the code under test returns and its effects can be inspected. The update tests make
 * variants of the built helper with objcopy and sign them with fresh Ed25519 keys. Tracker and
 * server tests move a fake clock by hand.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "privhelper/embedded.h"
#include "privhelper/routes.h"
#include "privhelper/server.h"
#include "privhelper/tracker.h"
#include "tests/support/wait.h"

namespace privhelper {
namespace {

namespace fs = std::filesystem;
using tests::support::Eventually;

std::string TempDir() {
  std::string t = "/tmp/tams-ph-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

void WriteFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next line reads or runs it. An existing file is truncated.
  std::ofstream(path, std::ios::binary) << data;
}

// ---- embedded sections and versions ----

TEST(EmbeddedTest, TheBuiltHelperCarriesItsConfiguration) {
  base::Result<std::string> elf = ReadFile(TAMS_PRIVHELPER_EXE);
  ASSERT_TRUE(elf) << elf.error().message();
  base::Result<std::string> info = ElfSection(*elf, kInfoSection);
  ASSERT_TRUE(info) << info.error().message();
  base::Result<InfoPlist> plist = DecodeInfoPlist(*info);
  ASSERT_TRUE(plist) << plist.error().message();
  // The project's release and the number of the helper's own inputs.
  EXPECT_EQ(plist->version.text, TAMS_PRIVHELPER_VERSION);
  // Reduces a release such as v1.2.3-rc1 to 1.2.3: a leading v goes, then everything from the
  // first dash. The dot added in the comparison keeps 1.2.3 from matching a helper version
  // 1.2.30.5.
  std::string release = TAMS_APP_VERSION;
  release = release.substr(release[0] == 'v' ? 1 : 0);
  release = release.substr(0, release.find('-'));
  EXPECT_TRUE(plist->version.text.starts_with(release + ".")) << plist->version.text;
  EXPECT_EQ(plist->bundle_identifier, "tamsider-privhelper");
  EXPECT_EQ(plist->authorized_clients.size(), 2u);
  base::Result<std::string> units = ElfSection(*elf, kUnitSection);
  ASSERT_TRUE(units);
  // One section holds both units: the socket's text, a NUL, then the service's. Searching for
  // ExecStart from the NUL on proves that it stands in the second.
  size_t nul = units->find('\0');
  ASSERT_NE(nul, std::string::npos);
  EXPECT_TRUE(units->starts_with("[Unit]"));
  EXPECT_NE(units->find("ListenSequentialPacket=/run/tamsider/privhelper.sock"), std::string::npos);
  EXPECT_NE(units->find("ExecStart=/opt/tamsider/libexec/tamsider-privhelper", nul),
            std::string::npos);
  // The public half of the build's signing key, whole (a zero last byte included).
  base::Result<std::string> key = ElfSectionBytes(*elf, kKeySection);
  ASSERT_TRUE(key);
  std::string hex;
  // Two hex digits per byte, high half first: 0xA3 gives a3. The unsigned type keeps bytes from
  // 0x80 up from turning into negative indexes.
  for (unsigned char c : *key) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
  EXPECT_EQ(hex, TAMS_PRIVHELPER_PUBLIC_KEY);
  EXPECT_FALSE(ElfSection(*elf, ".tamsider.nothing"));
}

TEST(EmbeddedTest, BrokenFilesAreErrorsNeverCrashes) {
  base::Result<std::string> elf = ReadFile(TAMS_PRIVHELPER_EXE);
  ASSERT_TRUE(elf);
  // Truncations and single broken bytes all over the headers.
  for (size_t n :
       {size_t{0}, size_t{4}, size_t{63}, size_t{64}, elf->size() / 2, elf->size() - 1}) {
    (void)ElfSection(std::string_view(*elf).substr(0, n), kInfoSection);
  }
  // The header of a 64-bit ELF file is 64 bytes long, so flipping one byte at a time reaches all
  // of its fields. The results are ignored, since a flip may leave the section readable; what
  // matters is that no call crashes.
  for (size_t off = 0; off < 64; ++off) {
    std::string broken = *elf;
    broken[off] = static_cast<char>(broken[off] ^ 0xff);
    (void)ElfSection(broken, kInfoSection);
  }
  // A valid magic followed by 0xff throughout: the offsets, sizes and counts in the header are as
  // large as they can be, and the reader has to turn that into an error.
  std::string garbage(4096, '\xff');
  // The literal is split because a hex escape takes every hex digit that follows it, and the E of
  // ELF is one.
  garbage.replace(0, 4,
                  "\x7f"
                  "ELF");
  EXPECT_FALSE(ElfSection(garbage, kInfoSection));
  EXPECT_FALSE(ElfSection("#!/bin/sh\n", kInfoSection));
}

TEST(EmbeddedTest, AHandMadeFileOfTheFuzzCorpusReads) {
  base::Result<std::string> elf = ReadFile(TAMS_PRIVHELPER_CORPUS "/minimal.elf");
  ASSERT_TRUE(elf) << elf.error().message();
  base::Result<std::string> info = ElfSection(*elf, kInfoSection);
  ASSERT_TRUE(info) << info.error().message();
  base::Result<InfoPlist> plist = DecodeInfoPlist(*info);
  ASSERT_TRUE(plist);
  EXPECT_EQ(plist->version.minor, 1u);
  // Unlike the truncations above, whose results are ignored, this one has to be refused.
  base::Result<std::string> cut = ReadFile(TAMS_PRIVHELPER_CORPUS "/truncated.elf");
  ASSERT_TRUE(cut);
  EXPECT_FALSE(ElfSection(*cut, kInfoSection));
}

TEST(EmbeddedTest, Versions) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;
  };
  for (const Case& c :
       {Case{"4", "3", 1}, Case{"4.1", "4", 1}, Case{"4.0.0", "4", 0}, Case{"10", "9", 1},
        Case{"4.1.2.9", "4.1.2", 0}, Case{"4.0.1", "4.1", -1}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    base::Result<BundleVersion> a = ParseBundleVersion(c.a), b = ParseBundleVersion(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(CompareVersions(*a, *b), c.cmp);
  }
  // A dot needs digits on both sides, a sign is refused, and the last text is too large a number.
  // The message repeats the text as given, even when it is empty.
  for (const char* bad : {"", ".4", "4.", "4.a", "4..1", "-1", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    base::Result<BundleVersion> v = ParseBundleVersion(bad);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), std::string(bad) + " is not a valid build number");
  }
  // One of the three keys is left out in turn, and each turns out to be required. An empty client
  // list is accepted.
  EXPECT_FALSE(DecodeInfoPlist(R"({"CFBundleVersion":"4","CFBundleIdentifier":"x"})"));
  EXPECT_FALSE(DecodeInfoPlist(R"({"SMAuthorizedClients":[],"CFBundleIdentifier":"x"})"));
  EXPECT_FALSE(DecodeInfoPlist(R"({"SMAuthorizedClients":[],"CFBundleVersion":"4"})"));
  EXPECT_TRUE(DecodeInfoPlist(
      R"({"SMAuthorizedClients":[],"CFBundleVersion":"4","CFBundleIdentifier":"x"})"));
}

// ---- idle exit ----

struct ExitRecorder {
  // Atomic because the exit callback may run on another thread while the test polls the count.
  std::atomic<int> calls{0};
  std::function<void(int)> fn() {
    // The callback holds a pointer to this recorder, so declare the recorder before the tracker
    // that uses it: locals are destroyed in reverse order.
    return [this](int) { ++calls; };
  }
};

TEST(TrackerTest, ExitsFifteenSecondsAfterStartWhenUntouched) {
  base::FakeClock clock;
  ExitRecorder exits;
  ActivityTracker t(&clock, exits.fn());
  t.Arm();
  // The idle limit is 15 s: at 14.9 s nothing may happen, and the 0.2 s added later passes it.
  clock.Advance(std::chrono::milliseconds(14900));
  // The fake clock moves in a jump, so this real pause gives a wrong early exit time to show
  // itself before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(exits.calls, 0);
  clock.Advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(Eventually([&] { return exits.calls == 1; }));
  EXPECT_FALSE(t.BeginActivity());  // nothing is accepted once the exit is decided
}

TEST(TrackerTest, ALongRequestIsNotCutOffAndTheExitFollowsItsEnd) {
  base::FakeClock clock;
  ExitRecorder exits;
  ActivityTracker t(&clock, exits.fn());
  t.Arm();
  // On the fake clock the request begins at 5 s and ends at 45 s, so the first deadline at 15 s
  // passes without an exit. The end starts a new 15 s: still nothing at 59 s, the exit at 60 s.
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(t.BeginActivity());
  clock.Advance(std::chrono::seconds(40));  // the request runs on past the deadline
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(exits.calls, 0);
  EXPECT_FALSE(t.exiting());
  t.EndActivity();
  clock.Advance(std::chrono::seconds(14));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(exits.calls, 0);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return exits.calls == 1; }));
}

// ---- symlink route ----

class SymlinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TempDir();
    // The handler takes its allowed places from this policy, so the real system folders stay out
    // of the test. bin_dir is not created here, because making it is part of what the first link
    // has to do.
    policy_.bin_dir = root_ + "/usr/local/bin";
    policy_.docker_dest = root_ + "/var/run/docker.sock";
    policy_.install_dir = root_ + "/opt/tamsider";
    fs::create_directories(root_ + "/run");
    fs::create_symlink(root_ + "/run", root_ + "/var-run-link");
    fs::create_directories(root_ + "/var");
    fs::create_symlink(root_ + "/run", root_ + "/var/run");  // as on Debian
    fs::create_directories(policy_.install_dir + "/bin");
    WriteFile(policy_.install_dir + "/bin/tamsctl", "x");
    fs::create_directories(root_ + "/home/run");
    user_sock_ = root_ + "/home/run/docker.sock";
    BindSocket(user_sock_);
    // Sockets bound by the test belong to its own user, so a caller with this uid owns user_sock_
    // and meets the ownership rule.
    caller_.uid = ::getuid();
  }
  void TearDown() override { fs::remove_all(root_); }

  void BindSocket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Binding creates the socket file, and closing the descriptor leaves it there. Nobody listens
    // on it; the tests need just the file and its owner.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
    ::close(fd);
  }
  std::string Link(const std::string& p) {
    // With ec the call does not throw: a path that is missing or is no link gives the empty
    // string.
    std::error_code ec;
    return fs::read_symlink(p, ec).string();
  }

  std::string root_;
  std::string user_sock_;
  SymlinkPolicy policy_;
  Caller caller_;
};

TEST_F(SymlinkTest, MakesAndKeepsTheCommandLinks) {
  const std::string src = policy_.install_dir + "/bin/tamsctl";
  const std::string dest = policy_.bin_dir + "/tamsctl";
  ASSERT_TRUE(HandleSymlink({src, dest}, caller_, policy_));  // folder made with its parents
  EXPECT_EQ(Link(dest), src);
  struct stat before, after;
  // lstat looks at the link itself; stat would follow it and report the source's inode whether or
  // not the link had been made anew.
  ASSERT_EQ(::lstat(dest.c_str(), &before), 0);
  ASSERT_TRUE(HandleSymlink({src, dest}, caller_, policy_));
  ASSERT_EQ(::lstat(dest.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // already in place: untouched
  // A regular file there is replaced by the link.
  WriteFile(policy_.bin_dir + "/docker", "old");
  ASSERT_TRUE(HandleSymlink({src, policy_.bin_dir + "/docker"}, caller_, policy_));
  EXPECT_EQ(Link(policy_.bin_dir + "/docker"), src);
  EXPECT_TRUE(HandleSymlink({src, policy_.bin_dir + "/docker-credential-tams"}, caller_, policy_));
}

TEST_F(SymlinkTest, RefusedDestinationsChangeNothing) {
  const std::string src = policy_.install_dir + "/bin/tamsctl";
  const std::string bin = policy_.bin_dir;
  fs::create_directories(bin + "/sub");
  fs::create_directories(bin + "/kubectl");  // a directory at the destination
  WriteFile(bin + "/kubectl/keep", "x");
  fs::create_directories(root_ + "/elsewhere");
  // This link inside bin_dir leads to a folder outside it, so a destination below it looks nested
  // in the right place but would write into elsewhere.
  fs::create_symlink(root_ + "/elsewhere", bin + "/linked");
  struct Case {
    std::string dest;
    const base::ErrorTag* tag;
  };
  // Near misses of an allowed path: bin2 shares the prefix without being inside the folder, and
  // bin/../bin/docker would be allowed if it were tidied first. Dotted and doubled forms are
  // refused as they stand.
  const Case cases[] = {
      {bin + "/", &wire::kErrPathNotAllowed},
      {bin, &wire::kErrPathNotAllowed},
      {bin + "2/docker", &wire::kErrPathNotAllowed},
      {bin + "/../bin/docker", &wire::kErrPathNotAllowed},
      {bin + "/..", &wire::kErrPathNotAllowed},
      {bin + "//docker", &wire::kErrPathNotAllowed},
      {bin + "/./docker", &wire::kErrPathNotAllowed},
      {bin + "/sub/docker", &wire::kErrPathNotAllowed},
      {bin + "/linked/docker", &wire::kErrPathNotAllowed},
      {bin + "/sudo", &wire::kErrPathNotAllowed},
      {"usr/local/bin/docker", &wire::kErrPathNotAllowed},
      {bin + "/kubectl", &wire::kErrPathNotAllowed},
      {root_ + "/run/docker.sock", &wire::kErrPathNotAllowed},  // only by its own name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    base::Status st = HandleSymlink({src, c.dest}, caller_, policy_);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*c.tag)) << st.error().message();
  }
  // An error alone would not prove that nothing happened, so the kept file and the two empty
  // folders are checked too.
  EXPECT_TRUE(fs::exists(bin + "/kubectl/keep"));
  EXPECT_TRUE(fs::is_empty(root_ + "/elsewhere"));
  EXPECT_TRUE(fs::is_empty(bin + "/sub"));
  // Sources outside the installed application, relative or missing.
  for (const std::string& s :
       {std::string("/bin/sh"), std::string("opt/tamsider/bin/tamsctl"),
        policy_.install_dir + "/bin/missing", policy_.install_dir + "/bin/../../elsewhere"}) {
    SCOPED_TRACE(s);
    base::Status st = HandleSymlink({s, bin + "/docker"}, caller_, policy_);
    EXPECT_TRUE(!st && st.error().Is(wire::kErrPathNotAllowed));
  }
  // symlink_status does not follow links, so even a dangling link left at the destination would be
  // found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(bin + "/docker")));
}

TEST_F(SymlinkTest, TheDockerSocketLinkIsTheCallersOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a socket is given to another user";
  const std::string dest = policy_.docker_dest;
  // dest passes through the link var/run to run, so the new link itself appears here. A request
  // still has to use the dest spelling: the test above shows this one refused.
  const std::string real = root_ + "/run/docker.sock";
  ASSERT_TRUE(HandleSymlink({user_sock_, dest}, caller_, policy_));
  EXPECT_EQ(Link(real), user_sock_);
  // Our own stale link (its socket gone) is replaced.
  fs::remove(real);
  fs::create_symlink(root_ + "/home/run/old.sock", real);
  ASSERT_TRUE(HandleSymlink({user_sock_, dest}, caller_, policy_));
  EXPECT_EQ(Link(real), user_sock_);

  // Another user's socket is never the source.
  Caller other = caller_;
  other.uid = caller_.uid + 1000;
  base::Status st = HandleSymlink({root_ + "/home/run/new.sock", dest}, other, policy_);
  EXPECT_TRUE(!st && st.error().Is(wire::kErrPathNotAllowed));
  // ...and a link to someone else's live socket is not replaced.
  st = HandleSymlink({user_sock_, dest}, other, policy_);
  EXPECT_TRUE(!st && st.error().Is(wire::kErrPathNotAllowed));
  BindSocket(root_ + "/home/run/other.sock");
  ASSERT_EQ(::chown((root_ + "/home/run/other.sock").c_str(), other.uid, 0), 0);
  // Now the source belongs to the uid of other, so the source rule is met and the refusal comes
  // from the link already in place, which points to another user's socket. That case has its own
  // tag.
  st = HandleSymlink({root_ + "/home/run/other.sock", dest}, other, policy_);
  EXPECT_TRUE(!st && st.error().Is(wire::kErrExistingSocketLink));
  EXPECT_EQ(Link(real), user_sock_);

  // A real socket (the host's own engine) stays.
  fs::remove(real);
  BindSocket(real);
  st = HandleSymlink({user_sock_, dest}, caller_, policy_);
  EXPECT_TRUE(!st && st.error().Is(wire::kErrExistingSocketLink));
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(real)));
}

// ---- update route ----

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    // The installed helper is given the public half of key_; wrong_key_ makes signatures that it
    // has to refuse.
    key_ = NewKey();
    wrong_key_ = NewKey();
    std::string pub = RawPublic(key_);
    installed_ = dir_ + "/installed";
    Install(pub);
    WriteFile(dir_ + "/systemctl", "#!/bin/sh\necho \"$@\" >> " + dir_ + "/calls\n");
    ::chmod((dir_ + "/systemctl").c_str(), 0755);
  }
  // The installed one: the built helper with `pub`, as release 4.0.0 of build 100.
  void Install(const std::string& pub) {
    WriteFile(dir_ + "/key.bin", pub);
    std::string built = *ReadFile(TAMS_PRIVHELPER_EXE);
    WriteFile(dir_ + "/installed.info", WithVersion(*ElfSection(built, kInfoSection), "4.0.0.100"));
    // Replaces two sections and leaves the rest as built, so the installed helper checks against a
    // key whose private half the test holds.
    Objcopy(TAMS_PRIVHELPER_EXE, installed_,
            {"--update-section", ".tamsider.key=" + dir_ + "/key.bin", "--update-section",
             ".tamsider.info=" + dir_ + "/installed.info"});
    // Kept as the bytes that a refused update must leave unchanged, and as the source of the
    // version section that Candidate edits.
    v4_bytes_ = *ReadFile(installed_);
  }
  void TearDown() override {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(wrong_key_);
    fs::remove_all(dir_);
  }

  // The caller owns the returned key and releases it with EVP_PKEY_free.
  static EVP_PKEY* NewKey() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    return k;
  }
  static std::string RawPublic(EVP_PKEY* k) {
    std::string out(32, '\0');
    // An Ed25519 public key is 32 raw bytes, and OpenSSL reads the buffer's size from len before
    // it writes the used length back.
    size_t len = out.size();
    EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data()), &len);
    return out;
  }
  static std::string Sign(EVP_PKEY* k, const std::string& data) {
    std::string sig(64, '\0');
    size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 does its own hashing, so the digest argument stays null, and the whole message is
    // signed in the one call below. The signature is 64 bytes.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  void Objcopy(const std::string& in, const std::string& out,
               const std::vector<std::string>& args) {
    std::string cmd = "objcopy";
    // Single quotes keep the shell from splitting a path at spaces, so the names passed here must
    // not contain a quote themselves.
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " '" + in + "' '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // A candidate build of `version`, optionally with other unit texts or its own key, signed
  // by `key`.
  std::string Candidate(const std::string& name, const std::string& version, EVP_PKEY* key,
                        const std::string& units = "", EVP_PKEY* own_key = nullptr) {
    std::string path = dir_ + "/" + name;
    WriteFile(dir_ + "/" + name + ".info",
              WithVersion(*ElfSection(v4_bytes_, kInfoSection), version));
    std::vector<std::string> args = {"--update-section",
                                     ".tamsider.info=" + dir_ + "/" + name + ".info"};
    if (own_key) {
      WriteFile(dir_ + "/" + name + ".key", RawPublic(own_key));
      args.push_back("--update-section");
      args.push_back(".tamsider.key=" + dir_ + "/" + name + ".key");
    }
    if (!units.empty()) {
      WriteFile(dir_ + "/" + name + ".units", units);
      args.push_back("--update-section");
      args.push_back(".tamsider.unit=" + dir_ + "/" + name + ".units");
    }
    Objcopy(installed_, path, args);
    // Signing comes last, over the finished file, since another objcopy would change the bytes
    // under the signature. A null key leaves no .sig file. The copy started from the installed
    // image, so without own_key it carries the installed key.
    if (key) WriteFile(path + ".sig", Sign(key, *ReadFile(path)));
    return path;
  }
  static std::string WithVersion(std::string info, const std::string& version) {
    const std::string key = "\"CFBundleVersion\":\"";
    size_t at = info.find(key);
    EXPECT_NE(at, std::string::npos) << info;
    size_t end = info.find('"', at + key.size());
    info.replace(at + key.size(), end - at - key.size(), version);
    return info;
  }
  UpdateOptions Options() {
    UpdateOptions o;
    o.self_image = installed_;
    o.self_path = [this]() -> base::Result<std::string> { return installed_; };
    // Recording the code instead of ending the process shows whether the update asked to exit, and
    // lets HandleUpdate return to the test.
    o.exit = [this](int code) { exit_codes_.push_back(code); };
    o.paths.units = {dir_ + "/unit.socket", dir_ + "/unit.service"};
    o.paths.systemctl = dir_ + "/systemctl";
    return o;
  }

  std::string dir_, installed_, v4_bytes_;
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY* wrong_key_ = nullptr;
  std::vector<int> exit_codes_;
};

TEST_F(UpdateTest, RefusalsLeaveTheInstalledHelper) {
  std::string units = *ElfSection(v4_bytes_, kUnitSection);
  std::string spaced = units;
  // Puts a space before the first line break, a difference in the text and nothing more.
  spaced.insert(spaced.find('\n'), " ");
  // The long text is for a candidate that carries the very key it was signed with, which is not
  // the installed one. A candidate that carries the installed key but was signed with another gets
  // the plain badSignature.
  const std::string other_key_text =
      "badSignature: the installed helper takes only builds signed with key " +
      KeyFingerprint(RawPublic(key_)) + ", and this one is signed with key " +
      KeyFingerprint(RawPublic(wrong_key_)) +
      "; to replace the installed helper by this build's, run `sudo "
      "/opt/tamsider/libexec/tamsider-privhelper uninstall` (the next start installs this "
      "build's helper)";
  struct Case {
    std::string candidate;
    const base::ErrorTag* tag;  // null: success without change
    std::string text;
  };
  const Case cases[] = {
      {Candidate("unsigned", "5", nullptr), &wire::kErrBadSignature, "badSignature"},
      {Candidate("wrongkey", "5", wrong_key_), &wire::kErrBadSignature, "badSignature"},
      // Another build's helper, whole: its own key signed it.
      {Candidate("otherkey", "5", wrong_key_, "", wrong_key_), &wire::kErrBadSignature,
       other_key_text},
      {Candidate("older", "3.9.9.100", key_), &wire::kErrDowngrade,
       R"(downgrade(from: "4.0.0.100", to: "3.9.9.100"))"},
      {Candidate("older-build", "3.9.9.300", key_), &wire::kErrDowngrade,
       R"(downgrade(from: "4.0.0.100", to: "3.9.9.300"))"},
      {Candidate("same", "4.0.0.100", key_), nullptr, ""},
      // The same inputs make the same units: a copy that differs is not taken for a change.
      {Candidate("same-units", "4.0.0.100", key_, spaced), nullptr, ""},
      {Candidate("one-unit", "5", key_, "[Unit]\n"), &wire::kErrLaunchdPlistChanged,
       "launchdPlistChanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    base::Status st = HandleUpdate({c.candidate}, Options());
    if (c.tag) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(*c.tag)) << st.error().message();
      EXPECT_EQ(st.error().message(), c.text);
    } else {
      EXPECT_TRUE(st) << st.error().message();
    }
    // Checked after the successful cases too: an identical version must not rewrite the file.
    EXPECT_EQ(*ReadFile(installed_), v4_bytes_);
    EXPECT_FALSE(fs::exists(dir_ + "/unit.service"));
  }
  // A tampered byte after signing.
  std::string v5 = Candidate("tampered", "5", key_);
  std::string bytes = *ReadFile(v5);
  // One flipped bit keeps the size and leaves the .sig file as it was, so it shows only when the
  // content is verified.
  bytes[bytes.size() / 2] ^= 1;
  WriteFile(v5, bytes);
  base::Status st = HandleUpdate({v5}, Options());
  EXPECT_TRUE(!st && st.error().Is(wire::kErrBadSignature));
  // Missing candidate.
  st = HandleUpdate({dir_ + "/nothing"}, Options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("getExternalStaticCode(")) << st.error().message();
  // Covers all the requests above: neither a refusal nor an unchanged version may end the helper.
  EXPECT_TRUE(exit_codes_.empty());
}

// A public key is 32 raw bytes, zeros at its end included (one key in 256 ends in one).
TEST_F(UpdateTest, AKeyEndingInZeroBytesStillVerifies) {
  EVP_PKEY* zero_end = nullptr;
  // About one key in 256 fits, so 100000 tries make a miss practically impossible. Keys that do
  // not fit are freed at once, and the match is kept for signing.
  for (int i = 0; i < 100000 && zero_end == nullptr; ++i) {
    EVP_PKEY* k = NewKey();
    if (RawPublic(k).back() == '\0') {
      zero_end = k;
    } else {
      EVP_PKEY_free(k);
    }
  }
  ASSERT_NE(zero_end, nullptr);
  Install(RawPublic(zero_end));
  std::string same = Candidate("same", "4.0.0.100", zero_end);
  // The counterpart of the signed copy: it has to fail under the same key, so the success of the
  // other cannot come from a skipped check.
  std::string unsigned_five = Candidate("unsigned", "5", nullptr);
  EVP_PKEY_free(zero_end);
  base::Status st = HandleUpdate({same}, Options());
  EXPECT_TRUE(st) << st.error().message();
  st = HandleUpdate({unsigned_five}, Options());
  EXPECT_TRUE(!st && st.error().Is(wire::kErrBadSignature));
  EXPECT_EQ(*ReadFile(installed_), v4_bytes_);
}

TEST_F(UpdateTest, ASwappedCandidateIsNotInstalled) {
  std::string v5 = Candidate("v5", "5", key_);
  UpdateOptions o = Options();
  // Runs after the candidate has passed its checks and before it is installed. The rename puts
  // another file under the same path, so a helper that simply copied from the path now would
  // install the script.
  o.after_checks = [&] {
    WriteFile(v5 + ".new", "#!/bin/sh\necho owned\n");
    fs::rename(v5 + ".new", v5);
  };
  base::Status st = HandleUpdate({v5}, o);
  EXPECT_FALSE(st);
  EXPECT_EQ(*ReadFile(installed_), v4_bytes_);
  EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(UpdateTest, ANewerOrChangedSignedBuildReplacesTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the replaced file is given to root";
  // A newer release, a changed helper of the same release, a newer minor release.
  for (const char* version : {"5", "4.0.0.200", "4.0.0.7", "4.1"}) {
    SCOPED_TRACE(version);
    Install(RawPublic(key_));
    exit_codes_.clear();
    std::string cand = Candidate(std::string("v") + version, version, key_);
    // A different mode beforehand shows that the update sets 0755 itself instead of inheriting
    // what was there.
    ASSERT_EQ(::chmod(installed_.c_str(), 0700), 0);
    base::Status st = HandleUpdate({cand}, Options());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(exit_codes_, std::vector<int>{0});
    EXPECT_EQ(*ReadFile(installed_), *ReadFile(cand));
    struct stat s;
    ASSERT_EQ(::stat(installed_.c_str(), &s), 0);
    // The mask 07777 takes in the setuid, setgid and sticky bits, so those have to be clear too.
    EXPECT_EQ(s.st_mode & 07777, 0755u);
    EXPECT_EQ(s.st_uid, 0u);
    EXPECT_EQ(s.st_gid, 0u);
    base::Result<InfoPlist> info =
        DecodeInfoPlist(*ElfSection(*ReadFile(installed_), kInfoSection));
    EXPECT_EQ(info->version.text, version);
    // Same units: none written, no reload.
    EXPECT_FALSE(fs::exists(dir_ + "/unit.service"));
    EXPECT_FALSE(fs::exists(dir_ + "/calls"));
  }
}

// A build whose units changed brings them: both files written from its own sections, then the
// manager reloads.
TEST_F(UpdateTest, ChangedUnitsAreWrittenAndReloaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the replaced files are given to root";
  std::string units = *ElfSection(v4_bytes_, kUnitSection);
  size_t nul = units.find('\0');
  std::string socket = units.substr(0, nul);
  std::string service = units.substr(nul + 1) + "# changed\n";
  // A string built from a count and a character can hold the NUL; appending it as a literal would
  // add nothing, because it reads as an empty C string.
  std::string cand = Candidate("v5", "4.0.0.200", key_, socket + std::string(1, '\0') + service);
  WriteFile(dir_ + "/unit.service", "old");
  base::Status st = HandleUpdate({cand}, Options());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_EQ(*ReadFile(installed_), *ReadFile(cand));
  // The socket's text is the same as in the installed image, yet it is written along with the
  // service: a changed service brings both files.
  EXPECT_EQ(*ReadFile(dir_ + "/unit.socket"), socket);
  EXPECT_EQ(*ReadFile(dir_ + "/unit.service"), service);
  struct stat s;
  ASSERT_EQ(::stat((dir_ + "/unit.service").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  EXPECT_EQ(*ReadFile(dir_ + "/calls"), "daemon-reload\n");
}

// The fingerprint that messages name is the one any tool prints of the key's public info:
// CMake hashed the DER that openssl wrote of the build's key.
TEST(KeyFingerprintTest, MatchesTheHashOfTheKeysPublicInfo) {
  std::string hex = TAMS_PRIVHELPER_PUBLIC_KEY, raw;
  // Two digits make one byte, so 64 digits give the 32 bytes checked below.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  ASSERT_EQ(raw.size(), 32u);
  EXPECT_EQ(KeyFingerprint(raw), std::string(TAMS_PRIVHELPER_KEY_FINGERPRINT).substr(0, 16));
}

// ---- uninstall command ----

TEST(UninstallTest, ProcessIds) {
  struct Case {
    const char* text;
    std::optional<int32_t> want;
  };
  // The range is that of a signed 32-bit number: 2147483647 passes, 2147483648 does not, and
  // 4294967296 must not wrap round to 0. Negative numbers parse here; the uninstall command
  // refuses -1 itself.
  for (const Case& c : {Case{"42", 42}, Case{"+42", 42}, Case{"-7", -7}, Case{"abc", std::nullopt},
                        Case{"", std::nullopt}, Case{"+", std::nullopt},
                        Case{"4294967296", std::nullopt}, Case{"2147483648", std::nullopt},
                        Case{"2147483647", 2147483647}, Case{"-2147483648", INT32_MIN},
                        Case{"12a", std::nullopt}, Case{"99999999999999999999999", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseProcessId(c.text), c.want);
  }
}

class UninstallCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    o_.paths.executable = dir_ + "/tamsider-privhelper";
    o_.paths.units = {dir_ + "/tamsider-privhelper.socket", dir_ + "/tamsider-privhelper.service"};
    o_.paths.systemctl = dir_ + "/systemctl";
    o_.exit = [](int) {};
    // The files that the uninstall should delete exist first, so their absence afterwards means
    // that it removed them.
    for (const std::string& f : {o_.paths.executable, o_.paths.units[0], o_.paths.units[1]}) {
      WriteFile(f, "x");
    }
    Recorder(0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Recorder(int status) {
    // Calls are appended, so several systemctl runs show in their order. The status is what the
    // uninstall has to react to.
    WriteFile(o_.paths.systemctl, "#!/bin/sh\necho \"$@\" >> " + dir_ + "/calls\nexit " +
                                      std::to_string(status) + "\n");
    ::chmod(o_.paths.systemctl.c_str(), 0755);
  }
  std::string Calls() {
    // A missing calls file means that systemctl was not run, which reads as empty.
    base::Result<std::string> c = ReadFile(dir_ + "/calls");
    return c ? *c : "";
  }
  std::string dir_;
  UninstallOptions o_;
};

TEST_F(UninstallCommandTest, ByHandRemovesEverything) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallFromCommandLine({"uninstall"}, o_), 0);
  std::string log = testing::internal::GetCapturedStderr();
  // One disable --now stops and disables both units; the reload comes afterwards, so that systemd
  // forgets unit files that are gone.
  EXPECT_EQ(
      Calls(),
      "disable --now tamsider-privhelper.socket tamsider-privhelper.service\ndaemon-reload\n");
  EXPECT_EQ(log, "stop and disable the systemd unit\ndelete files\nuninstalled, exiting\n");
  EXPECT_FALSE(fs::exists(o_.paths.executable));
  EXPECT_FALSE(fs::exists(o_.paths.units[0]));
}

// The executable's folder is the install's own: it goes when nothing else is left in it.
TEST_F(UninstallCommandTest, RemovesTheExecutablesFolderOnlyWhenEmpty) {
  // In the first pass the folder ends up empty and goes too. In the second an unrelated file keeps
  // it, and the uninstall still succeeds with the same log.
  for (bool other : {false, true}) {
    SCOPED_TRACE(other ? "another file in the folder" : "only the executable");
    const std::string folder = dir_ + "/libexec";
    ASSERT_TRUE(fs::create_directories(folder));
    o_.paths.executable = folder + "/tamsider-privhelper";
    WriteFile(o_.paths.executable, "x");
    if (other) WriteFile(folder + "/other", "y");
    for (const std::string& u : o_.paths.units) WriteFile(u, "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(UninstallFromCommandLine({"uninstall"}, o_), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "stop and disable the systemd unit\ndelete files\nuninstalled, exiting\n");
    EXPECT_FALSE(fs::exists(o_.paths.executable));
    EXPECT_EQ(fs::exists(folder), other);
    EXPECT_EQ(fs::exists(folder + "/other"), other);
    fs::remove_all(folder);
  }
}

TEST_F(UninstallCommandTest, ArgumentsThatAreNoProcessChangeNothing) {
  // 0, 1 and -1 parse as numbers and are still refused, with the same text as a word. An empty
  // argument is not taken for a missing one, which would uninstall at once.
  for (const char* arg : {"abc", "", "4294967296", "0", "-1", "1"}) {
    SCOPED_TRACE(arg);
    testing::internal::CaptureStderr();
    EXPECT_EQ(UninstallFromCommandLine({"uninstall", arg}, o_), 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log,
              "uninstall failed: notProcessId(invalidArgument: \"" + std::string(arg) + "\")\n");
  }
  EXPECT_EQ(Calls(), "");
  EXPECT_TRUE(fs::exists(o_.paths.executable));
}

TEST_F(UninstallCommandTest, WaitsForTheParentThenUninstalls) {
  // A child that has ended and been reaped leaves an id that names no process, so the log starts
  // with the exit line and has no waiting line before it.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallFromCommandLine({"uninstall", std::to_string(gone)}, o_), 0);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.starts_with("parent exited, uninstalling\n")) << log;

  // The first uninstall deleted these files, and the second would fail on a missing executable.
  for (const std::string& f : {o_.paths.executable, o_.paths.units[0], o_.paths.units[1]})
    WriteFile(f, "x");
  pid_t running = ::fork();
  if (running == 0) {
    ::usleep(300 * 1000);
    ::_exit(0);
  }
  // An ended child keeps its process id until its parent reaps it. The parent is this process,
  // whose main thread is waiting inside the uninstall, so another thread has to do it.
  std::thread reaper([&] { ::waitpid(running, nullptr, 0); });
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallFromCommandLine({"uninstall", "+" + std::to_string(running)}, o_), 0);
  log = testing::internal::GetCapturedStderr();
  reaper.join();
  std::string waiting = "waiting for parent " + std::to_string(running) + " to exit\n";
  EXPECT_TRUE(log.starts_with(waiting)) << log;
  EXPECT_NE(log.find("parent exited, uninstalling\n"), std::string::npos);
}

TEST_F(UninstallCommandTest, FailuresStopWhereTheyHappen) {
  // A failing systemctl ends the uninstall before anything is deleted, and its status 5 appears in
  // the message.
  Recorder(5);
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallFromCommandLine({"uninstall"}, o_), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("launchctlFailure(statusCode: 5)"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(o_.paths.units[0]));
  EXPECT_TRUE(fs::exists(o_.paths.executable));
  Recorder(0);
  // Now systemctl succeeds and the executable is what is missing. The units are deleted before it,
  // so they are gone when the failure is reported.
  fs::remove(o_.paths.executable);
  testing::internal::CaptureStderr();
  EXPECT_EQ(UninstallFromCommandLine({"uninstall"}, o_), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("remove " + o_.paths.executable),
            std::string::npos);
  EXPECT_FALSE(fs::exists(o_.paths.units[0]));  // what was done stays done
}

// ---- server ----

base::UniqueFd SeqpacketListener(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // EXPECT and not ASSERT, because gtest's fatal checks return without a value and do not compile
  // in a function that returns one.
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd.get(), 16), 0);
  return fd;
}

base::UniqueFd Connect(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

nlohmann::json Roundtrip(int fd, const std::string& frame) {
  // One send is one whole frame on a SOCK_SEQPACKET socket. Without a reply the result is a null
  // JSON value, and looking up __error in it gives null, so the caller's comparison fails instead
  // of the program.
  EXPECT_EQ(::send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  base::Result<std::string> r = wire::RecvMessage(fd, std::chrono::seconds(10));
  if (!r) return nullptr;
  return nlohmann::json::parse(*r);
}

TEST(ServerTest, AnswersEveryFrameAndGoesOn) {
  std::string dir = TempDir();
  base::FakeClock clock;
  ExitRecorder exits;
  // The server is given a pointer to the tracker, and the tracker a callback into exits, so the
  // order of declaration lets each outlive its user.
  ActivityTracker tracker(&clock, exits.fn());
  Server server(SeqpacketListener(dir + "/s"), {}, &tracker);
  std::atomic<int> handled{0};
  server.Register(wire::SymlinkRoute(),
                  [&](const Caller&, const std::optional<nlohmann::json>& p) -> base::Status {
                    ++handled;
                    if (!p) return base::Error(base::ErrorKind::kProtocol, "missing payload");
                    TAMS_ASSIGN_OR_RETURN(wire::SymlinkRequest r, wire::DecodeSymlinkRequest(*p));
                    if (r.dest == "bad") return base::Error(wire::kErrPathNotAllowed);
                    return base::Ok();
                  });
  // Atomic because the authorizer reads it while the server runs on its own thread and the test
  // changes it.
  std::atomic<bool> allow{true};
  server.SetAuthorizer([&](int) -> base::Result<Caller> {
    if (!allow) return base::Error(base::ErrorKind::kPermissionDenied, "insecure: test");
    return Caller{1, 2, 3, "x"};
  });
  tracker.Arm();
  std::thread serving([&] { server.Serve(); });

  // This one connection carries the bad frames and then a good one, so an error reply that also
  // closed the connection would make the later checks fail.
  base::UniqueFd c = Connect(dir + "/s");
  auto req = [](const wire::Route& r, std::optional<nlohmann::json> p) {
    return wire::EncodeRequest(wire::MakeRequest(r, std::move(p)));
  };
  using nlohmann::json;
  EXPECT_EQ(Roundtrip(c.get(), "{not json")["__error"], json::parse(R"({"decodingError":{}})"));
  // Asks for 4 MiB. Forcing the buffer size needs a privilege on Linux, so an ordinary user skips
  // this frame.
  int big = 4 << 20;
  if (setsockopt(c.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) == 0) {
    // Only where one oversized message fits the socket buffer at all.
    EXPECT_EQ(Roundtrip(c.get(), std::string(wire::kMaxMessage + 1, ' '))["__error"],
              json::parse(R"({"decodingError":{}})"));
  }
  wire::Route install{"install", std::nullopt};
  EXPECT_EQ(Roundtrip(c.get(), req(install, std::nullopt))["__error"],
            json::parse(R"({"routeNotRegistered":{"_0":"install"}})"));
  // src is a number, so the frame is readable and the handler is entered; its own decoding then
  // fails and is reported like an unreadable frame.
  EXPECT_EQ(Roundtrip(c.get(), req(wire::SymlinkRoute(), json{{"src", 1}}))["__error"],
            json::parse(R"({"decodingError":{}})"));
  json refused =
      Roundtrip(c.get(), req(wire::SymlinkRoute(), wire::EncodeSymlinkRequest({"a", "bad"})));
  EXPECT_EQ(refused["__error"]["handlerError"]["_0"]["typeName"], "PHSymlinkError");
  EXPECT_EQ(refused["__error"]["handlerError"]["_0"]["underlyingError"],
            json::parse(R"({"pathNotAllowed":{}})"));
  std::string ok_frame = req(wire::SymlinkRoute(), wire::EncodeSymlinkRequest({"a", "good"}));
  json ok = Roundtrip(c.get(), ok_frame);
  EXPECT_FALSE(ok.contains("__error"));
  EXPECT_EQ(ok["__request_id"], json::parse(ok_frame)["__request_id"]);
  // Three frames reached the handler: the one with the wrong type, the refused one and the
  // accepted one. The unreadable, oversized and unregistered ones were answered without it.
  EXPECT_EQ(handled, 3);

  // A peer that fails the check runs no handler.
  allow = false;
  base::UniqueFd stranger = Connect(dir + "/s");
  // The same frame was accepted a moment ago, so its refusal here comes from the authorizer and
  // not from its content.
  EXPECT_EQ(Roundtrip(stranger.get(), ok_frame)["__error"], json::parse(R"({"insecure":{}})"));
  EXPECT_EQ(handled, 3);

  // An open connection is work in progress: no idle exit while it lasts.
  clock.Advance(std::chrono::seconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(exits.calls, 0);
  c.reset();
  stranger.reset();
  // The server notices closed connections in real time. Moving the clock before the count is 0
  // would spend the 15 s while they still count as activity, and the idle time would start only
  // after the jump.
  ASSERT_TRUE(Eventually([&] { return tracker.activity_count() == 0; }));
  clock.Advance(std::chrono::seconds(15));
  EXPECT_TRUE(Eventually([&] { return exits.calls == 1; }));
  // Relies on Serve returning once the idle exit is decided; otherwise the join would not end.
  serving.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace privhelper
