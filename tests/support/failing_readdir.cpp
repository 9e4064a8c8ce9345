#include "support/failing_readdir.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

// The C++ library lists folders through the C library's "readdir" (the headers here name the
// 64-bit one), so the stand-in takes that symbol by name. It lives in the file that defines
// FailingReaddir, so only a test binary that uses one links it.
static std::atomic<const char*> gFailingDir{nullptr};

// At the end of the failing folder's listing (its entries read), the end is an error instead.
static void failAtEnd(DIR* dir) {
  const char* failing = gFailingDir.load();
  if (failing == nullptr) return;
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd(dir));
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == failing) errno = EIO;
}

extern "C" struct dirent* zanuTestReaddir(DIR* dir) __asm__("readdir");
extern "C" struct dirent* zanuTestReaddir(DIR* dir) {
  using Fn = struct dirent* (*)(DIR*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir"));
  struct dirent* entry = real(dir);
  if (entry == nullptr) failAtEnd(dir);
  return entry;
}

// Code built with 64-bit file offsets calls "readdir64" instead; it is caught the same way.
extern "C" struct dirent64* zanuTestReaddir64(DIR* dir) __asm__("readdir64");
extern "C" struct dirent64* zanuTestReaddir64(DIR* dir) {
  using Fn = struct dirent64* (*)(DIR*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "readdir64"));
  struct dirent64* entry = real(dir);
  if (entry == nullptr) failAtEnd(dir);
  return entry;
}

namespace zanu::test {

FailingReaddir::FailingReaddir(const std::string& dir) : dir_(std::filesystem::canonical(dir).string()) {
  gFailingDir = dir_.c_str();
}

FailingReaddir::~FailingReaddir() { gFailingDir = nullptr; }

}  // namespace zanu::test
