// Fuzzes the embedded-section reader and the information decoder with arbitrary files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "privhelper/embedded.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view elf(reinterpret_cast<const char*>(data), size);
  (void)privhelper::ElfMachine(elf);
  for (const char* name :
       {privhelper::kInfoSection, privhelper::kUnitSection, privhelper::kKeySection}) {
    base::Result<std::string> s = privhelper::ElfSection(elf, name);
    // Comparing addresses suffices because name was taken from this same array. Decoding follows
    // extraction here, as it does in Install.
    if (s && name == privhelper::kInfoSection) (void)privhelper::DecodeInfoPlist(*s);
  }
  (void)privhelper::DecodeInfoPlist(elf);
  (void)privhelper::ParseBundleVersion(elf.substr(0, 64));
  // Error results are expected for arbitrary bytes and are ignored; the fuzzer reports crashes and
  // sanitizer failures.
  return 0;
}
