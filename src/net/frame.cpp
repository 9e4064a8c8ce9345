#include "net/frame.h"
#include "net/origin.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>
#include <zlib.h>

#include "base/env.h"
#include "base/log.h"
#include "base/strings.h"

namespace zanu {

namespace {

constexpr std::string_view kAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
constexpr std::string_view kGlobalAllowHeaders = "Authorization, Content-Type, Accept";
constexpr std::string_view kRouteAllowHeaders = "Authorization, Content-Type, Accept, X-Agent-Show-Id";

struct OriginState {
  std::mutex mu;
  std::string port;
  GlobalConfigReader reader;
};

OriginState& originState() {
  static OriginState s;
  return s;
}


void setCORSHeaders(ResponseWriter& w, const Request& r, std::string_view allowHeaders) {
  std::string origin = r.header.get("Origin");
  if (origin.empty() || !isAllowedOrigin(origin)) return;
  Headers& h = w.header();
  h.set("Access-Control-Allow-Origin", origin);
  h.set("Access-Control-Allow-Credentials", "true");
  h.set("Access-Control-Allow-Methods", kAllowMethods);
  h.set("Access-Control-Allow-Headers", allowHeaders);
}

// Deflate streams kept between replies: setting one up allocates a few hundred KB, while a
// reset stream gives the very same bytes as a new one. Slots taken and filled by atomic
// exchange: no lock that every compressed reply would queue on.
class DeflatePool {
 public:
  static constexpr size_t kKept = 16;

  ~DeflatePool() {
    for (auto& slot : idle_) {
      if (z_stream* z = slot.exchange(nullptr)) {
        deflateEnd(z);
        delete z;
      }
    }
  }

  // nullptr when zlib cannot set one up.
  z_stream* take() {
    for (auto& slot : idle_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (z_stream* z = slot.exchange(nullptr, std::memory_order_acquire)) return z;
    }
    auto* z = new z_stream{};
    // 15 + 16: a gzip header and trailer around the deflate stream.
    if (deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }

  // used: whether the stream compressed anything since it was taken (an unused one needs no
  // reset, whose clearing of the match table is most of a small reply's cost).
  void give(z_stream* z, bool used) {
    if (!used || deflateReset(z) == Z_OK) {
      for (auto& slot : idle_) {
        z_stream* empty = nullptr;
        if (slot.load(std::memory_order_relaxed) == nullptr &&
            slot.compare_exchange_strong(empty, z, std::memory_order_release)) {
          return;
        }
      }
    }
    deflateEnd(z);
    delete z;
  }

 private:
  std::array<std::atomic<z_stream*>, kKept> idle_{};
};

DeflatePool& deflatePool() {
  static DeflatePool* pool = new DeflatePool();  // never destroyed: replies may end after main
  return *pool;
}

// Small whole bodies and their compressed bytes, as the pool's streams made them: the same
// small replies (status, lists that did not change) go out again and again, and compressing
// one costs far more than sending it.
class SmallGzipMemo {
 public:
  static constexpr size_t kMaxBody = 1024;

  std::optional<std::string> find(std::string_view body) {
    Slot& s = slotFor(body);
    std::shared_lock lock(s.mu);
    if (s.body != body) return std::nullopt;
    return s.gz;
  }

  void keep(std::string_view body, std::string_view gz) {
    Slot& s = slotFor(body);
    std::unique_lock lock(s.mu);
    s.body.assign(body);
    s.gz.assign(gz);
  }

 private:
  static constexpr size_t kSlots = 64;
  struct alignas(64) Slot {
    std::shared_mutex mu;
    std::string body, gz;
  };
  Slot& slotFor(std::string_view body) { return slots_[std::hash<std::string_view>{}(body) % kSlots]; }
  std::array<Slot, kSlots> slots_;
};

SmallGzipMemo& smallGzipMemo() {
  static auto* memo = new SmallGzipMemo();  // never destroyed, like the pool
  return *memo;
}

// Compresses a reply when it turns out to be eligible; see ensure(). A body that is small
// and whole when the reply ends is compressed in one go (or taken from the memo); one that
// grows past that, or is flushed, streams through the deflate stream as it comes.
class GzipResponseWriter final : public ResponseWriter {
 public:
  explicit GzipResponseWriter(ResponseWriter& inner) : inner_(inner) {}
  ~GzipResponseWriter() override {
    if (zs_) deflatePool().give(zs_, used_);
  }

  Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override { ensure(status); }

  size_t write(std::string_view bytes) override {
    if (!wroteHeader_) ensure(200);
    if (!gw_) return inner_.write(bytes);
    if (closed_) return 0;
    if (!streaming_ && held_.size() + bytes.size() <= SmallGzipMemo::kMaxBody) {
      held_.append(bytes);
      return bytes.size();
    }
    if (!startStreaming() || !deflateInto(bytes, Z_NO_FLUSH, nullptr)) return 0;
    return bytes.size();
  }

  void flush() override {
    if (gw_ && !closed_ && startStreaming()) deflateInto({}, Z_SYNC_FLUSH, nullptr);
    inner_.flush();
  }

  Result<std::unique_ptr<Conn>> hijack() override { return inner_.hijack(); }
  int status() const override { return inner_.status(); }
  bool clientGone() override { return inner_.clientGone(); }

  // Ends the gzip stream (its trailer) when compressing. The compressed reply then goes out
  // at once, streamed: its length was removed and is not announced again.
  void close() {
    if (!gw_ || closed_) return;
    if (streaming_) {
      deflateInto({}, Z_FINISH, nullptr);
    } else if (auto kept = smallGzipMemo().find(held_)) {
      inner_.write(*kept);
    } else {
      std::string gz;
      if (deflateInto(held_, Z_FINISH, &gz)) {
        smallGzipMemo().keep(held_, gz);
        inner_.write(gz);
      }
    }
    closed_ = true;
    inner_.endUnsized();
  }

 private:
  void ensure(int status) {
    if (wroteHeader_) return;
    wroteHeader_ = true;
    Headers& h = inner_.header();
    if (status == 200 && h.get("Content-Encoding").empty() &&
        gzipCompressibleType(h.get("Content-Type"))) {
      zs_ = deflatePool().take();
      if (zs_) {
        gw_ = true;
        h.del("Content-Length");
        h.set("Content-Encoding", "gzip");
        h.add("Vary", "Accept-Encoding");
      }
    }
    inner_.writeHeader(status);
  }

  // Moves to streaming: what was held goes into the stream first.
  bool startStreaming() {
    if (streaming_) return true;
    streaming_ = true;
    std::string held = std::move(held_);
    held_.clear();
    return held.empty() || deflateInto(held, Z_NO_FLUSH, nullptr);
  }

  // Output goes to collect when given, else straight to the client.
  bool deflateInto(std::string_view in, int mode, std::string* collect) {
    z_stream& zs = *zs_;
    used_ = true;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    char out[16384];
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      int rc = deflate(&zs, mode);
      if (rc == Z_STREAM_ERROR) return false;
      size_t have = sizeof out - zs.avail_out;
      if (have > 0) {
        if (collect) collect->append(out, have);
        else if (inner_.write(std::string_view(out, have)) == 0) return false;
      }
      if (mode == Z_FINISH ? rc == Z_STREAM_END : (zs.avail_in == 0 && zs.avail_out != 0)) {
        return true;
      }
    }
  }

  ResponseWriter& inner_;
  z_stream* zs_ = nullptr;  // from the pool while compressing
  bool used_ = false;       // zs_ compressed something
  bool gw_ = false;
  bool wroteHeader_ = false;
  bool streaming_ = false;
  bool closed_ = false;
  std::string held_;  // the body so far, while it is small and not flushed
};

}  // namespace

std::string originOf(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  std::string scheme = toLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (rest.empty()) return "";
  std::string hostport = toLowerASCII(rest);
  for (char c : hostport) {
    if (c <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>') return "";
  }
  auto colon = hostport.rfind(':');
  if (colon != std::string::npos && hostport.find(']', colon) == std::string::npos) {
    std::string port = hostport.substr(colon + 1);
    auto n = parseInt64(port);
    if (!port.empty() && (!n || *n < 0 || *n > 65535)) return "";
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
      hostport.resize(colon);
    }
  }
  if (hostport.empty() || hostport.front() == ':') return "";
  return scheme + "://" + hostport;
}

void setServerPortForOrigins(const std::string& port) {
  auto& s = originState();
  std::lock_guard lock(s.mu);
  s.port = port;
}

void setOriginConfigReader(GlobalConfigReader reader) {
  auto& s = originState();
  std::lock_guard lock(s.mu);
  s.reader = std::move(reader);
}

bool isAllowedOrigin(const std::string& origin) {
  if (origin.empty()) return false;
  std::string port;
  GlobalConfigReader reader;
  {
    auto& s = originState();
    std::lock_guard lock(s.mu);
    port = s.port;
    reader = s.reader;
  }
  if (!port.empty() &&
      (origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port)) {
    return true;
  }
  if (!reader) return false;
  Json cfg;
  try {
    cfg = reader();
  } catch (const std::exception& e) {
    logf("[cors] read global.json: {}", e.what());
    return false;
  }
  if (!cfg.is_object()) return false;
  std::string publicOrigin = originOf(trimSpace(getString(cfg, "public_url")));
  if (!publicOrigin.empty() && (origin == publicOrigin || originOf(origin) == publicOrigin)) {
    return true;
  }
  if (const Json* list = getMember(cfg, "allowed_origins"); list && list->is_array()) {
    for (const auto& v : *list) {
      if (v.is_string() && v.get<std::string>() == origin) return true;
    }
  }
  return false;
}

Handler globalCORS(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    setCORSHeaders(w, r, kGlobalAllowHeaders);
    if (r.method == "OPTIONS") {
      w.writeHeader(204);
      return;
    }
    next(w, r);
  };
}

Handler withGzip(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    const Headers& h = r.header;
    bool plain = !containsStr(h.get("Accept-Encoding"), "gzip") ||
                 !h.get("Sec-WebSocket-Key").empty() ||
                 equalFoldASCII(h.get("Upgrade"), "websocket") ||
                 equalFoldASCII(h.get("Connection"), "upgrade");
    if (plain) {
      next(w, r);
      return;
    }
    GzipResponseWriter gz(w);
    try {
      next(gz, r);
    } catch (...) {
      gz.close();
      throw;
    }
    gz.close();
  };
}

Handler corsM(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    setCORSHeaders(w, r, kRouteAllowHeaders);
    next(w, r);
  };
}

Handler w(Handler next) { return corsM(std::move(next)); }

Handler apiOnlyUnsupportedM(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    if (isAPIOnlyRuntime()) {
      httpNotSupportedInAPIOnlyRuntime(w);
      return;
    }
    next(w, r);
  };
}

bool isAPIOnlyRuntime() {
  auto env = [](const char* name) {
    return toLowerASCII(trimSpace(getEnv(name).value_or("")));
  };
  std::string mode = env("ZANU_RUNTIME_MODE");
  if (mode == "apionly" || mode == "api-only" || mode == "gateway-only") return true;
  std::string v = env("ZANU_RUNTIME_API_ONLY");
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

void httpNotSupportedInAPIOnlyRuntime(ResponseWriter& w) {
  httpErr(w, 501, "not_supported_in_api_only_runtime");
}

bool gzipCompressibleType(std::string_view contentType) {
  std::string t = toLowerASCII(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (t.empty() || t == "text/event-stream" || t.starts_with("multipart/")) return false;
  if (t.starts_with("text/")) return true;
  static const char* exact[] = {
      "application/json", "application/ld+json", "application/manifest+json",
      "application/javascript", "application/x-javascript", "application/xml",
      "application/wasm", "image/svg+xml", "font/otf", "font/ttf", "font/woff", "font/woff2",
      "application/font-sfnt", "application/x-font-ttf", "application/vnd.ms-fontobject"};
  for (const char* e : exact) {
    if (t == e) return true;
  }
  return false;
}

void J(ResponseWriter& w, const Json& v) {
  w.header().set("Content-Type", "application/json");
  std::string body;
  try {
    body = toJSON(v);
  } catch (...) {
    return;  // nothing written: the client gets an empty reply
  }
  body += '\n';
  w.write(body);
}

void httpErr(ResponseWriter& w, int status, std::string_view message) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(status);
  Json obj = Json::object();
  obj["detail"] = std::string(message);
  J(w, obj);
}

void writeText(ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(text);
}

std::string getToken(const Request& r) {
  std::string auth = r.header.get("Authorization");
  if (auth.size() > 6 && auth.starts_with("Bearer ")) return auth.substr(7);
  return "";
}

}  // namespace zanu
