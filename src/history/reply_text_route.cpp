#include "history/reply_text_route.h"

#include "base/strings.h"
#include "core/pane_ids.h"
#include "gateway/history_files.h"
#include "gateway/reply_loader.h"
#include "gateway/reply_text.h"
#include "history/history_routes.h"
#include "net/frame.h"
#include "core/pane_reach.h"

namespace zanu {

void handleAgentReplyText(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "POST required");
  auto body = parseJSON(r.body);
  if (!body || !body->is_object()) return httpErr(w, 400, "invalid body");
  for (const char* key : {"pane_id", "win_id"}) {
    if (const Json* v = getMember(*body, key); v && !v->is_null() && !v->is_string()) {
      return httpErr(w, 400, "invalid body");
    }
  }
  if (const Json* v = getMember(*body, "full"); v && !v->is_null() && !v->is_boolean()) {
    return httpErr(w, 400, "invalid body");
  }
  std::string pane = trimSpace(getString(*body, "pane_id"));
  if (pane.empty()) pane = trimSpace(getString(*body, "win_id"));
  std::string id = normPaneID(pane);
  if (auto pos = id.find(":main.0"); pos != std::string::npos) id.erase(pos, 7);
  if (id.empty() || !aiGatewayValidAgentID(id)) return httpErr(w, 400, "pane_id required");
  if (refusePaneReach(w, r, id)) return;
  bool full = getBool(*body, "full");
  aiGatewayReplySnapshot reply = aiGatewayLoadReplySnapshot(id);
  if (isBlank(reply.turn_id)) return httpErr(w, 404, "no reply on file for " + id);
  Json out = Json::object();
  out["pane_id"] = id;
  out["status"] = reply.status;
  out["turn_id"] = reply.turn_id;
  out["started_at"] = reply.started_at;
  out["updated_at"] = reply.updated_at;
  out["input_tokens"] = reply.input_tokens;
  out["output_tokens"] = reply.output_tokens;
  out["total_tokens"] = reply.last_total_tokens;
  out["full"] = full;
  out["text"] = renderReplyItems(reply.items, full);
  historyJ(w, out);
}

}  // namespace zanu
