#include "workspace/nodes.h"

#include "base/json.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/pane_row.h"
#include "net/http_client.h"

namespace zanu {

namespace {

struct PaneMachine {
  std::string nodeURL;     // as stored on the pane
  std::string machineURL;  // of its `machines` row
  std::string token;
};

PaneMachine loadPaneMachine(std::string_view pane) {
  PaneMachine m;
  auto row = loadPaneRow(pane);
  if (!row || !*row) return m;
  m.nodeURL = (*row)->nodeURL;
  if (!(*row)->machineID) return m;
  DB* d = db();
  if (d == nullptr) return m;
  auto machine = d->queryRow("SELECT url, token FROM machines WHERE id=?", {*(*row)->machineID});
  if (!machine || !*machine) return m;
  m.machineURL = (*machine)->text(0);
  m.token = (*machine)->text(1);
  return m;
}

Result<HttpClientResponse> postJSON(std::string_view base, std::string_view path,
                                    std::string_view token, const Json& body,
                                    std::chrono::milliseconds timeout) {
  std::string root = trimNodeURL(base);
  if (trimSpace(root).empty()) return fail("empty node url", ErrorKind::BadRequest);
  HttpClientRequest req;
  req.method = "POST";
  req.url = root + std::string(path);
  req.headers.set("Content-Type", "application/json");
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));
  req.body = toJSON(body);
  req.timeout = timeout;
  req.connectTimeout = std::min(req.connectTimeout, timeout);
  return httpDo(req);
}

}  // namespace

std::string trimNodeURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::string nodeURL(std::string_view pane) {
  PaneMachine m = loadPaneMachine(pane);
  return m.nodeURL.empty() ? m.machineURL : m.nodeURL;
}

std::string nodeToken(std::string_view pane) { return loadPaneMachine(pane).token; }

std::string nodeTokenFor(std::string_view pane, std::string_view url) {
  PaneMachine m = loadPaneMachine(pane);
  std::string own = trimNodeURL(m.machineURL);
  if (m.token.empty() || own.empty() || own != trimNodeURL(url)) return "";
  return m.token;
}

NodeExecResult nodeExec(std::string_view nodeURL, std::string_view cmd, std::string_view token,
                        std::chrono::milliseconds timeout) {
  auto resp = postJSON(nodeURL, "/api/run_shell", token, Json{{"cmd", cmd}}, timeout);
  if (!resp) return {"", resp.error()};
  // The status is not read: an error page counts as a failed command.
  Json reply = parseJSONObject(resp->body);
  std::string stdoutText = getString(reply, "stdout");
  if (getBool(reply, "success")) return {trimSpace(stdoutText), std::nullopt};
  std::string why = "exit " + std::to_string(getInt(reply, "code")) + ": " + getString(reply, "stderr");
  return {stdoutText, Error(why, ErrorKind::Unavailable)};
}

Result<std::string> remoteCapture(std::string_view peerURL, std::string_view token,
                                  std::string_view paneID, int lines,
                                  std::chrono::milliseconds timeout) {
  auto resp = postJSON(peerURL, "/api/tmux/capture", token,
                       Json{{"pane_id", paneID}, {"lines", lines}}, timeout);
  if (!resp) return std::unexpected(resp.error());
  auto reply = parseJSON(resp->body);
  if (!reply || !reply->is_object()) return fail("decode capture reply: not a JSON object");
  const Json* out = getMember(*reply, "output");
  if (out == nullptr) return std::string();
  if (!out->is_string()) return fail("decode capture reply: output is not a string");
  return out->get<std::string>();
}

}  // namespace zanu
