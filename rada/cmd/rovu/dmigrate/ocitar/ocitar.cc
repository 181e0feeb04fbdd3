// ocitar: writes the archive of one image layer of an overlay2 engine, byte for byte the
// archive that the layer was made from, so that its digest equals the layer id.
//
//   ocitar OUT.tar sha256:<layer id> /var/lib/docker/overlay2/<dir>/diff
//
// The engine keeps, per layer, the headers and padding of the original archive ("tar-split":
// gzip-compressed JSON lines under image/overlay2/layerdb/sha256/<chain id>/); the file
// contents come from the layer's directory. File records (type 1) name a file whose `size`
// bytes follow; segment records (type 2) carry the raw bytes between them in Base64. Whiteouts are header-only
// entries (".wh." names), so overlay's whiteout devices are never read. Runs in the migration
// agent (privileged, with the engine's data directory mounted at the same path).
//
// Exit status 0 on success; 1 with a message on standard error otherwise.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kLayerDB = "/var/lib/docker/image/overlay2/layerdb/sha256";
constexpr size_t kMaxLine = 16 << 20;

int Fail(const std::string& msg) {
  fprintf(stderr, "ocitar: %s\n", msg.c_str());
  return 1;
}

bool ValidID(const std::string& id) {
  if (id.size() != 71 || id.rfind("sha256:", 0) != 0) return false;
  for (char c : id.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Base64Decode(const std::string& in, bool* ok) {
  static int8_t table[256];
  static bool init = false;
  if (!init) {
    memset(table, -1, sizeof table);
    const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
    init = true;
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  *ok = true;
  for (char c : in) {
    if (c == '=') break;
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) {
      *ok = false;
      return out;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// The layer database entry whose "diff" file holds `layer_id`.
std::string FindTarSplit(const std::string& layer_id) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kLayerDB, ec)) {
    std::ifstream f(e.path() / "diff");
    std::string diff;
    if (f && std::getline(f, diff) && diff == layer_id) {
      return (e.path() / "tar-split.json.gz").string();
    }
  }
  return "";
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// A text member, "" when absent, null or of another type.
std::string Text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

int64_t Number(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: ocitar OUT LAYER_ID DIR");
  const std::string out = argv[1], layer = argv[2], dir = argv[3];
  if (!ValidID(layer)) return Fail("invalid layer id");
  const std::string split = FindTarSplit(layer);
  if (split.empty()) return Fail("no archive metadata for layer " + layer);
  gzFile gz = gzopen(split.c_str(), "rb");
  if (gz == nullptr) return Fail("open " + split);
  int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("create " + out + ": " + strerror(errno));
  const fs::path root = fs::weakly_canonical(dir);
  std::string line;
  std::vector<char> buf(1 << 16);
  int status = 0;
  for (;;) {
    line.clear();
    int c;
    while ((c = gzgetc(gz)) != -1 && c != '\n') {
      line.push_back(static_cast<char>(c));
      if (line.size() > kMaxLine) return Fail("record too long");
    }
    if (line.empty() && c == -1) break;
    if (line.empty()) continue;
    nlohmann::json rec = nlohmann::json::parse(line, nullptr, false);
    if (!rec.is_object()) return Fail("bad record");
    int64_t type = Number(rec, "type");
    bool ok = true;
    if (type == 2) {
      std::string bytes = Base64Decode(Text(rec, "payload"), &ok);
      if (!ok || !WriteAll(fd, bytes.data(), bytes.size())) return Fail("write segment");
    } else if (type == 1) {
      int64_t size = Number(rec, "size");
      if (size <= 0) continue;
      std::string name = !Text(rec, "name_raw").empty() ? Base64Decode(Text(rec, "name_raw"), &ok)
                                                        : Text(rec, "name");
      if (!ok) return Fail("bad name");
      fs::path p = (root / fs::path(name).relative_path()).lexically_normal();
      if (p.string().rfind(root.string(), 0) != 0) return Fail("name leaves the layer: " + name);
      int in = open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (in < 0) return Fail("open " + p.string() + ": " + strerror(errno));
      int64_t left = size;
      while (left > 0) {
        ssize_t r = read(in, buf.data(), std::min<int64_t>(left, buf.size()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          close(in);
          return Fail("short file " + p.string());
        }
        if (!WriteAll(fd, buf.data(), static_cast<size_t>(r))) return Fail("write " + out);
        left -= r;
      }
      close(in);
    } else {
      return Fail("unknown record type " + std::to_string(type));
    }
    if (c == -1) break;
  }
  gzclose(gz);
  if (close(fd) != 0) status = Fail("close " + out);
  return status;
}
