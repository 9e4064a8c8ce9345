#include "net/response_recorder.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"

namespace zanu {
namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

void ResponseRecorder::writeHeader(int status) {
  if (wroteHeader) return;
  wroteHeader = true;
  code = status;
}

size_t ResponseRecorder::write(std::string_view bytes) {
  if (!wroteHeader) writeHeader(200);
  body.append(bytes);
  return bytes.size();
}

Result<std::unique_ptr<Conn>> ResponseRecorder::hijack() {
  return fail("hijack is not supported by an in-memory response");
}

Result<Request> newInProcessRequest(const std::string& method, const std::string& url, std::string body) {
  if (method.empty()) return fail("net/http: invalid method \"\"");
  for (char c : method) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return fail("net/http: invalid method " + quoteQ(method));
  }
  auto invalid = [&](std::string_view why) { return fail(fmt::format("parse {}: {}", quoteQ(url), why)); };
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return invalid("net/url: invalid control character in URL");
  }
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return invalid("unsupported URL");
  std::string rest = url.substr(kScheme.size());
  Request r;
  size_t end = rest.find_first_of("/?");
  r.host = rest.substr(0, end);
  std::string target = end == std::string::npos ? "/" : rest.substr(end);
  if (target.starts_with("?")) target = "/" + target;
  // A fragment is not part of what a server sees.
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  auto q = target.find('?');
  r.rawPath = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  auto path = pathUnescape(r.rawPath);
  if (!path) return invalid("invalid URL escape");
  r.path = std::move(*path);
  r.method = method;
  r.body = std::move(body);
  return r;
}

void serveInProcess(const Handler& handler, Request& r, ResponseRecorder& rec) {
  auto failed = [&](std::string_view what) {
    logf("[http] {} {} panic: {}", r.method, r.path, what);
    rec.headers = Headers();
    rec.headers.set("Content-Type", "text/plain; charset=utf-8");
    rec.headers.set("X-Content-Type-Options", "nosniff");
    rec.code = 500;
    rec.wroteHeader = true;
    rec.body = "Internal Server Error\n";
  };
  try {
    handler(rec, r);
  } catch (const std::exception& e) {
    failed(e.what());
  } catch (...) {
    failed("unknown exception");
  }
}

}  // namespace zanu
