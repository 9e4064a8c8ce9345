#include "terminal/ws_api.h"

#include <fmt/format.h>

#include "base/base64.h"
#include "base/guarded.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "net/response_recorder.h"

namespace zanu {
namespace {

Guarded<Handler> gRouter;

Handler currentRouter() { return gRouter.get(); }

struct WSAPIRequest {
  std::string ID;
  std::string Method;
  std::string Path;
  std::optional<std::string> Body;  // the value's JSON text exactly as sent
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string BodyBase64;
  std::string ContentType;
};

// Finds the extent of each top-level member of an object whose text is already known to
// parse, so that "body" can be handed on byte for byte.
class MemberScanner {
 public:
  explicit MemberScanner(std::string_view s) : s_(s) {}

  template <typename Fn>
  void forEachMember(Fn fn) {
    ws();
    if (peek() != '{') return;
    i_++;
    while (true) {
      ws();
      if (peek() == '}') return;
      size_t ks = i_;
      skipString();
      std::string_view keyText = s_.substr(ks, i_ - ks);
      ws();
      i_++;  // ':'
      ws();
      size_t vs = i_;
      skipValue();
      fn(keyText, s_.substr(vs, i_ - vs));
      ws();
      if (peek() == ',') i_++;
      else return;
    }
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) i_++;
  }
  void skipString() {
    i_++;  // opening quote
    while (i_ < s_.size() && s_[i_] != '"') i_ += s_[i_] == '\\' ? 2 : 1;
    i_++;
  }
  void skipValue() {
    char c = peek();
    if (c == '"') return skipString();
    if (c == '{' || c == '[') {
      int depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') depth++;
        if (d == '}' || d == ']') depth--;
        i_++;
        if (depth == 0) return;
      }
      return;
    }
    while (i_ < s_.size() && std::string_view(",}] \t\r\n").find(s_[i_]) == std::string_view::npos) i_++;
  }
  std::string_view s_;
  size_t i_ = 0;
};

std::string jsonTypeName(const Json& v) {
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

std::string cleanParseError(const std::exception& e) {
  std::string m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto p = m.find("] "); p != std::string::npos) m = m.substr(p + 2);
  }
  return m;
}

Status readText(const Json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string())
    return fail(fmt::format("cannot unmarshal {} into field {} of type string", jsonTypeName(v), field));
  out = v.get<std::string>();
  return {};
}

// Keys match without regard to case and a later member wins, as the page's requests expect.
Result<WSAPIRequest> decodeRequest(std::string_view data) {
  Json doc;
  try {
    doc = Json::parse(data);
  } catch (const std::exception& e) {
    return fail(cleanParseError(e));
  }
  WSAPIRequest req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) return fail(fmt::format("cannot unmarshal {} into a request object", jsonTypeName(doc)));
  std::optional<Error> err;
  MemberScanner(data).forEachMember([&](std::string_view keyText, std::string_view valueText) {
    if (err) return;
    std::string key = Json::parse(keyText).get<std::string>();
    Json v = Json::parse(valueText);
    Status st;
    if (equalFoldASCII(key, "id")) st = readText(v, "id", req.ID);
    else if (equalFoldASCII(key, "method")) st = readText(v, "method", req.Method);
    else if (equalFoldASCII(key, "path")) st = readText(v, "path", req.Path);
    else if (equalFoldASCII(key, "body")) req.Body = std::string(valueText);
    else if (equalFoldASCII(key, "bodyBase64")) st = readText(v, "bodyBase64", req.BodyBase64);
    else if (equalFoldASCII(key, "contentType")) st = readText(v, "contentType", req.ContentType);
    else if (equalFoldASCII(key, "headers")) {
      if (v.is_null()) return;
      if (!v.is_object()) {
        st = fail(fmt::format("cannot unmarshal {} into field headers of type map", jsonTypeName(v)));
      } else {
        for (auto it = v.begin(); it != v.end() && st; ++it) {
          std::string value;
          st = readText(it.value(), "headers", value);
          if (st) req.Headers.emplace_back(it.key(), value);
        }
      }
    }
    if (!st) err = st.error();
  });
  if (err) return std::unexpected(*err);
  return req;
}

}  // namespace

void setTermdAPIRouter(Handler router) { gRouter.set(std::move(router)); }

Status writeWSAPIResponse(SocketWriter& ws, const std::string& id, bool ok, int status,
                          const std::optional<Json>& body, const std::string& error) {
  std::string frame;
  try {
    Json resp = Json::object();
    resp["id"] = id;
    resp["ok"] = ok;
    resp["status"] = status;
    if (body && !body->is_null()) resp["body"] = *body;
    if (!error.empty()) resp["error"] = error;
    frame = "6" + toJSON(resp);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return ws.writeText(frame);
}

Status handleWSAPIRequest(SocketWriter& ws, const std::string& paneID, std::string_view data) {
  auto decoded = decodeRequest(data);
  if (!decoded) return writeWSAPIResponse(ws, "", false, 400, std::nullopt, "invalid ws api request: " + decoded.error().message);
  WSAPIRequest& req = *decoded;
  if (req.ID.empty()) req.ID = "req-" + std::to_string(unixNanos(nowTime()));
  auto refuse = [&](std::string error) { return writeWSAPIResponse(ws, req.ID, false, 400, std::nullopt, error); };
  if (req.Method.empty() || req.Path.empty()) return refuse("ws api request requires method and path");

  std::string body;
  if (!req.BodyBase64.empty()) {
    auto raw = base64Decode(req.BodyBase64);
    if (!raw) return refuse("invalid base64 body: " + raw.error().message);
    body = std::move(*raw);
  } else if (req.Body) {
    body = *req.Body;
  }

  std::string path = req.Path.starts_with("/") ? req.Path : "/" + req.Path;
  auto built = newInProcessRequest(req.Method, std::string("http://") + kWSAPIPlaceholderHost + path, std::move(body));
  if (!built) return refuse("failed to create request: " + built.error().message);
  Request& r = *built;
  r.remoteAddr = "termd-ws:" + paneID;
  for (const auto& [k, v] : req.Headers) r.header.set(canonicalHeaderKey(k), v);
  if (!req.ContentType.empty() && !r.header.has("Content-Type")) r.header.set("Content-Type", req.ContentType);
  if (req.Body && !req.Body->empty() && req.ContentType.empty() && !r.header.has("Content-Type"))
    r.header.set("Content-Type", "application/json");

  ResponseRecorder rec;
  Handler router = currentRouter();
  if (router) {
    serveInProcess(router, r, rec);
  } else {
    rec.code = 503;
    rec.body = "api router not ready";
  }

  std::optional<Json> respBody;
  if (!rec.body.empty()) {
    if (containsStr(rec.headers.get("Content-Type"), "application/json")) {
      if (auto parsed = parseJSON(rec.body)) respBody = sortedKeys(*parsed);
      else respBody = Json(rec.body);
    } else {
      respBody = Json(rec.body);
    }
  }
  bool ok = rec.code < 400;
  std::string error;
  if (!ok) {
    if (respBody && respBody->is_string() && !respBody->get<std::string>().empty()) error = respBody->get<std::string>();
    else error = fmt::format("request failed with status {}", rec.code);
  }
  return writeWSAPIResponse(ws, req.ID, ok, rec.code, respBody, error);
}

}  // namespace zanu
