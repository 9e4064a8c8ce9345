#include "terminal/assets.h"

#include <algorithm>
#include <set>
#include <zlib.h>
#include <fmt/format.h>

#include "base/embedded.h"
#include "base/strings.h"

namespace zanu {
namespace {

constexpr std::string_view kRoot = "termd/";

const EmbeddedFile* findFile(const std::string& name) {
  for (const auto& f : embeddedFiles()) {
    if (f.gzip && f.path.size() == kRoot.size() + name.size() && f.path.starts_with(kRoot) &&
        f.path.substr(kRoot.size()) == name)
      return &f;
  }
  return nullptr;
}

Result<std::string> gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("inflateInit2 failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : fmt::format("zlib error {}", rc));
      inflateEnd(&zs);
      return fail(why);
    }
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

Result<std::string> Asset(std::string_view name) {
  std::string canonical = replaceAll(name, "\\", "/");
  const EmbeddedFile* f = findFile(canonical);
  if (!f) return fail(fmt::format("Asset {} not found", canonical));
  auto bytes = gunzip(f->data);
  if (!bytes)
    return fail(fmt::format("Asset {} can't read by error: Read {}: {}", canonical, quoteQ(canonical),
                            bytes.error().message));
  return bytes;
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
  std::string dir = replaceAll(name, "\\", "/");
  std::string prefix = dir.empty() ? std::string() : dir + "/";
  std::set<std::string> children;
  for (const auto& f : embeddedFiles()) {
    if (!f.gzip || !f.path.starts_with(kRoot)) continue;
    std::string_view rel = f.path.substr(kRoot.size());
    if (!rel.starts_with(prefix)) continue;
    std::string_view rest = rel.substr(prefix.size());
    if (rest.empty()) continue;
    children.insert(std::string(rest.substr(0, rest.find('/'))));
  }
  if (children.empty()) return fail(fmt::format("Asset {} not found", dir));
  return std::vector<std::string>(children.begin(), children.end());
}

}  // namespace zanu
