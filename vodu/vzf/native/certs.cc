/*
 * Gathers CA certificates from directories, keeps those that OpenSSL accepts as a chain of one,
 * and hands them to a C caller as one text. CollectExtraCaCerts loads both candidates and anchors
 * through LoadDirs, checks each candidate and re-encodes the survivors with CertificatePem;
 * ExtraCaCertsReply then folds list or error into the reply. Nothing is cached, so each call reads
 * the directories again.
 */
#include "vodu/vzf/native/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/native/dispatch.h"

namespace vodu::vzf::native {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate in a file: PEM (one or more) or a single DER.
std::vector<X509Ptr> LoadFile(const std::string& path) {
  std::vector<X509Ptr> out;
  std::ifstream f(path, std::ios::binary);
  if (!f) return out;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string data = ss.str();
  if (data.find("-----BEGIN CERTIFICATE-----") != std::string::npos) {
    // The BIO reads data's own bytes without copying them, so data must outlive it. The loop ends
    // at the first block that does not parse; certificates read before it are kept.
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
    BIO_free(bio);
  } else {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) out.emplace_back(x);
  }
  return out;
}

std::vector<X509Ptr> LoadDirs(const std::vector<std::string>& dirs) {
  std::vector<X509Ptr> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    std::vector<std::string> files;
    // A directory that does not exist sets ec and yields an end iterator, so it simply adds no
    // files.
    for (const auto& e : fs::recursive_directory_iterator(d, ec)) {
      if (e.is_regular_file(ec)) files.push_back(e.path().string());
    }
    // Directory iteration order is unspecified; sorting keeps the order of the result repeatable.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      for (auto& x : LoadFile(f)) out.push_back(std::move(x));
    }
  }
  return out;
}

// Returns the subject's first common name as UTF-8, or "" when there is none or it cannot be
// converted. The name and its entry belong to x; only the converted buffer is freed here.
std::string CommonName(X509* x) {
  X509_NAME* n = X509_get_subject_name(x);
  int i = X509_NAME_get_index_by_NID(n, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, s);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

CaSources DefaultCaSources() {
  const char* xdg = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  // An empty XDG_DATA_HOME counts as unset.
  std::string data = xdg && *xdg ? xdg : std::string(home ? home : "") + "/.local/share";
  return CaSources{{"/usr/local/share/ca-certificates", data + "/tamsider/certificates"},
                   {data + "/tamsider/trusted-anchors"},
                   true};
}

std::string CertificatePem(const std::string& der) {
  // Base64 takes 4 characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock
  // adds: 5 bytes need 4 * 2 + 1 = 9, and the resize to n = 8 drops the NUL.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(der.data()),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    // The separator precedes each line but the first: 100 characters become lines of 64 and 36
    // with one CR LF between.
    if (i) out += "\r\n";
    out += b64.substr(i, 64);
  }
  out += "\n-----END CERTIFICATE-----\n";
  return out;
}

base::Result<std::vector<std::string>> CollectExtraCaCerts(const CaSources& src) {
  std::vector<X509Ptr> candidates = LoadDirs(src.candidate_dirs);
  // Only finding no certificate at all is an error; candidates that all fail the checks give an
  // empty list.
  if (candidates.empty()) {
    return base::Error(base::ErrorKind::kNotFound,
                       "fetchCertificate(" + std::to_string(kErrSecItemNotFound) + ")");
  }
  X509_STORE* store = X509_STORE_new();
  if (src.system_store) X509_STORE_set_default_paths(store);
  // The store takes its own reference, so the temporary vector may release the anchors afterwards.
  for (auto& a : LoadDirs(src.anchor_dirs)) X509_STORE_add_cert(store, a.get());
  std::vector<std::string> out;
  for (auto& cert : candidates) {
    if (CommonName(cert.get()) == "Avast trusted CA") continue;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool keep = false;
    if (ctx && X509_STORE_CTX_init(ctx, store, cert.get(), nullptr) == 1) {
      // Trusted for TLS servers; no leaf key-usage check, since the certificate is a CA.
      X509_STORE_CTX_set_trust(ctx, X509_TRUST_SSL_SERVER);
      if (X509_verify_cert(ctx) == 1) {
        // A certificate issued by an anchor can verify too, but its chain then has two elements
        // and it is dropped.
        STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
        keep = chain && sk_X509_num(chain) == 1;  // the certificate is itself the anchor
      }
    }
    X509_STORE_CTX_free(ctx);
    if (!keep) continue;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, which OPENSSL_free must release.
    int len = i2d_X509(cert.get(), &der);
    if (len <= 0) continue;
    out.push_back(
        CertificatePem(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len))));
    OPENSSL_free(der);
  }
  X509_STORE_free(store);
  return out;
}

// The first character tells the outcomes apart: [ for a list, E for an error.
std::string ExtraCaCertsReply(const base::Result<std::vector<std::string>>& r) {
  if (!r) return "E" + r.error().message();
  // A bare list of texts, not a record: an empty one is written [], as the reader expects.
  return nlohmann::json(*r).dump();
}

}  // namespace vodu::vzf::native

extern "C" char* swext_security_get_extra_ca_certs(void) {
  using namespace vodu::vzf::native;
  return CopyCString(ExtraCaCertsReply(CollectExtraCaCerts(DefaultCaSources())));
}
