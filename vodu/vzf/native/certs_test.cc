/*
 * Checks which certificates are kept and the exact text of the reply. The fixture gives each test
 * a scratch directory with a keychain folder for candidates and an anchors folder for trust; the
 * selection test fills them with freshly generated certificates, while the empty case leaves them
 * bare. The reply test needs neither files nor the openssl tool.
 */
#include "vodu/vzf/native/certs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vodu::vzf::native {
namespace {

namespace fs = std::filesystem;

// Certificates made with the openssl command-line tool.
class CertsTest : public ::testing::Test {
 protected:
  CertsTest() {
    dir_ = fs::temp_directory_path() / ("certs-test-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "keychain");
    fs::create_directories(dir_ / "anchors");
  }
  ~CertsTest() override {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs cmd inside dir_, so commands can use bare file names; 0 means that every step joined by
  // && succeeded.
  int Sh(const std::string& cmd) {
    return system(("cd " + dir_.string() + " && " + cmd + " >/dev/null 2>&1").c_str());
  }
  // Returns void because ASSERT_EQ leaves the function with a plain return on failure.
  void SelfSigned(const std::string& name, const std::string& cn) {
    ASSERT_EQ(
        Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -keyout " + name + ".key -out " +
           name + ".pem -subj '/CN=" + cn +
           "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"),
        0);
  }
  std::string Read(const std::string& f) {
    std::ifstream in(dir_ / f);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The system store is off, so the certificates installed on the test machine cannot change the
  // outcome.
  CaSources Sources() {
    return CaSources{{(dir_ / "keychain").string()}, {(dir_ / "anchors").string()}, false};
  }
  fs::path dir_;
};

TEST_F(CertsTest, KeepsOnlyTrustedAnchors) {
  if (system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl not installed";
  SelfSigned("root", "Test Root CA");
  SelfSigned("untrusted", "Untrusted Self Signed");
  SelfSigned("avast", "Avast trusted CA");
  // Makes a CA signed by root rather than by itself, so that its chain to the anchor has two
  // certificates.
  ASSERT_EQ(Sh("openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr "
               "-subj '/CN=Test Intermediate' && printf 'basicConstraints=critical,CA:TRUE\\n"
               "keyUsage=keyCertSign,cRLSign\\n' > ext.cnf && openssl x509 -req -in inter.csr "
               "-CA root.pem -CAkey root.key -CAcreateserial -days 30 -extfile ext.cnf "
               "-out inter.pem"),
            0);
  for (const char* f : {"root.pem", "untrusted.pem", "avast.pem", "inter.pem"}) {
    fs::copy_file(dir_ / f, dir_ / "keychain" / f);
  }
  // All four are candidates but only two are anchors, so each rejection exercises a different
  // rule: untrusted has no anchor, inter has a chain longer than one, and avast is a trusted
  // anchor dropped by its name alone.
  fs::copy_file(dir_ / "root.pem", dir_ / "anchors" / "root.pem");
  fs::copy_file(dir_ / "avast.pem", dir_ / "anchors" / "avast.pem");
  auto r = CollectExtraCaCerts(Sources());
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  // The same certificate as the openssl tool writes it, with CR LF between the body lines.
  std::string want = Read("root.pem");
  std::string got = (*r)[0];
  EXPECT_EQ(got.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  // The footer's 25 characters plus the line feeds on both sides make 27.
  EXPECT_EQ(got.substr(got.size() - 27), "\n-----END CERTIFICATE-----\n");
  std::string unix_form;
  // Dropping each CR must give back the tool's own file, which shows that the body survived
  // decoding and re-encoding unchanged.
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == '\r') continue;
    unix_form += got[i];
  }
  EXPECT_EQ(unix_form, want);
  EXPECT_NE(got.find("\r\n"), std::string::npos);
}

// The keychain folder exists but is empty, so the error comes before any trust check.
TEST_F(CertsTest, NoCertificatesIsAnError) {
  auto r = CollectExtraCaCerts(Sources());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fetchCertificate(-25300)");
}

// The entry's text, byte for byte: the PEM texts as JSON strings (CR LF escaped), or the error.
TEST(CertsReply, Golden) {
  struct Case {
    base::Result<std::vector<std::string>> in;
    const char* text;
  };
  // Five bytes without a NUL, which would end the string early; they encode to the 8 characters
  // MAMCAQE=, too short for a CR LF.
  const std::string pem = CertificatePem("\x30\x03\x02\x01\x01");
  const Case kCases[] = {
      {std::vector<std::string>{}, "[]"},
      {std::vector<std::string>{pem},
       "[\"-----BEGIN CERTIFICATE-----\\nMAMCAQE=\\n-----END CERTIFICATE-----\\n\"]"},
      {std::vector<std::string>{"a\r\nb", "\"q\"\\", "\x01\xc3\xa9"},
       "[\"a\\r\\nb\",\"\\\"q\\\"\\\\\",\"\\u0001\xc3\xa9\"]"},
      {base::Error(base::ErrorKind::kNotFound, "fetchCertificate(-25300)"),
       "EfetchCertificate(-25300)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExtraCaCertsReply(c.in), c.text);
  }
}

}  // namespace
}  // namespace vodu::vzf::native
