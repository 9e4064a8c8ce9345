#include "panes/send_routes.h"

#include "base/guarded.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/pane_targets.h"
#include "core/pane_reach.h"
#include "gateway/reply_callbacks.h"
#include "net/frame.h"
#include "net/http.h"
#include "panes/send_text.h"
#include "panes/send_worker.h"
#include "panes/zanu_handoff.h"
#include "platform/tmux.h"

namespace zanu {

namespace {

bool isNonEmptyString(const Json* v) { return v && v->is_string() && !v->get<std::string>().empty(); }

void writeSendError(ResponseWriter& w, const tmuxSendError& e) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(e.StatusCode);
  Json body = Json::object();
  body["detail"] = e.Message;
  body["pane_updated"] = e.PaneUpdated;
  body["restore_input"] = e.RestoreInput;
  w.write(toJSON(body) + "\n");
}

void replySent(ResponseWriter& w, const std::string& pane) {
  J(w, Json{{"success", true}, {"win_id", shortPaneID(pane)}});
}

// tmux's own message goes to the log; the reply names only the failure.
Status typeKeys(const std::string& pane, const std::string& keys) {
  auto r = tmuxOnPaneFull("send-keys", pane, {"--", keys},
                       sendTimings().tmuxTimeout);
  if (r.ok()) return {};
  logf("[tmux-send] pane={} mode=keys failed: {}: {}", quoteQ(shortPaneID(pane)),
       r.err->message, r.errOutput);
  return std::unexpected(*r.err);
}

Guarded<SendEndNotifier>& sendEndSlot() {
  static Guarded<SendEndNotifier> g;
  return g;
}

void tellSendEnd(const std::string& short_, const std::string& text, const SendResult& sent) {
  auto notify = sendEndSlot().get();
  if (!notify) return;
  Json end = Json::object();
  end["agent_id"] = short_;
  end["ok"] = sent.has_value();
  end["status"] = sent ? 200 : sent.error().StatusCode;
  end["error"] = sent ? std::string() : sent.error().Message;
  end["restore_input"] = sent ? false : sent.error().RestoreInput;
  end["text_bytes"] = text.size();
  end["text_head"] = firstCodePoints(text, 200);
  notify(short_, end);
}

}  // namespace

void setSendEndNotifier(SendEndNotifier notifier) { sendEndSlot().set(std::move(notifier)); }

void handleSend(ResponseWriter& w, Request& r) {
  Json body = parseJSONObject(r.body);
  std::string pane;
  if (const Json* v = getMember(body, "win_id"); isNonEmptyString(v)) {
    pane = v->get<std::string>();
  } else if (const Json* p = getMember(body, "pane_id"); p && p->is_string()) {
    pane = p->get<std::string>();
  }
  pane = normPaneID(pane);
  if (pane.empty()) return httpErr(w, 400, "win_id required");
  if (refusePaneReach(w, r, pane)) return;
  // A prompt goes to a pane's agent only, never to another tmux target such as the boot session.
  if (!isPaneTarget(pane)) return httpErr(w, 400, "invalid win_id");
  if (auto refused = paneTargetRefusal(pane)) return httpErr(w, 400, *refused);
  const std::string short_ = shortPaneID(pane);

  if (const Json* t = getMember(body, "text"); isNonEmptyString(t)) {
    const std::string text = t->get<std::string>();
    if (text.find('\0') != std::string::npos) return httpErr(w, 400, "text contains NUL");
    const Json* s = getMember(body, "submit");
    const bool submit = (s && s->is_boolean()) ? s->get<bool>() : true;

    // The callback types into the pane it names: that pane is reached too.
    std::string callbackTo = getString(body, "callback_to");
    if (!isBlank(callbackTo) && refusePaneReach(w, r, callbackTo)) return;
    if (!isBlank(callbackTo)) registerReplyCallback(pane, callbackTo);

    if (paneAgentType(pane) == "zanu") {
      // The built-in agent is not in tmux: hand the text over and do not wait for the turn.
      if (submit) {
        std::string workspace = paneWorkspace(short_);
        if (workspace.empty()) return httpErr(w, 404, "agent workspace not found");
        spawnTask("zanu-deliver " + short_, [short_, workspace, text] {
          handOverToZanu(short_, workspace, text);
        });
      }
      return replySent(w, pane);
    }

    SendResult sent = sendTextToPane(pane, text, submit);
    // The page that asked may be gone (a reload) by now: the end is told to whoever watches.
    if (submit) tellSendEnd(short_, text, sent);
    if (!sent) return writeSendError(w, sent.error());
    return replySent(w, pane);
  }

  const Json* k = getMember(body, "keys");
  if (!isNonEmptyString(k)) return httpErr(w, 400, "text or keys required");
  const std::string keys = k->get<std::string>();
  logf("[tmux-send] pane={} mode=keys keys={}", quoteQ(short_), quoteQ(promptPreview(keys)));
  if (auto st = typeKeys(pane, keys); !st) {
    return httpErr(w, 500, "failed to send keys: " + st.error().message);
  }
  replySent(w, pane);
}

void handleSendKeys(ResponseWriter& w, Request& r) {
  Json body = parseJSONObject(r.body);
  std::string pane;
  if (const Json* v = getMember(body, "win_id"); v && v->is_string() && !isBlank(v->get<std::string>())) {
    pane = v->get<std::string>();
  } else if (const Json* p = getMember(body, "pane_id"); p && p->is_string()) {
    pane = p->get<std::string>();
  }
  pane = normPaneID(pane);
  if (pane.empty()) return httpErr(w, 400, "win_id required");
  if (refusePaneReach(w, r, pane)) return;
  if (!validPaneIDInput(pane)) return httpErr(w, 400, "invalid win_id");
  // Keys go to this server's panes (and their shells) only, never to the user's own sessions.
  if (auto refused = paneTargetRefusal(pane)) return httpErr(w, 400, *refused);

  const Json* k = getMember(body, "keys");
  if (!isNonEmptyString(k)) return httpErr(w, 400, "keys required");
  if (auto st = typeKeys(pane, k->get<std::string>()); !st) {
    return httpErr(w, 500, "failed to send keys: " + st.error().message);
  }
  replySent(w, pane);
}

}  // namespace zanu
