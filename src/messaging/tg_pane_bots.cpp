#include "messaging/tg_pane_bots.h"

#include <condition_variable>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/guarded.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/pane_reach.h"
#include "core/agent_types.h"
#include "core/bind_route.h"
#include "core/db.h"
#include "core/global_config.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "messaging/im_routes.h"
#include "messaging/speech_routes.h"
#include "messaging/tg.h"
#include "net/frame.h"
#include "panes/pane_status.h"
#include "panes/send_worker.h"
#include "queue/dispatch.h"

namespace zanu {

namespace {

Guarded<tgPollerTimings>& pollerTimings() {
  static Guarded<tgPollerTimings> g;
  return g;
}

}  // namespace

// One running pane-bot poller.
struct tgPoller {
  std::string token;
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool ended = false;

  void stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cv.notify_all();
  }
  bool isStopped() {
    std::lock_guard lk(mu);
    return stopped;
  }
  bool sleep(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [this] { return stopped; });
  }
  void markEnded() {
    {
      std::lock_guard lk(mu);
      ended = true;
    }
    cv.notify_all();
  }
  void waitEnded(std::chrono::milliseconds d) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, d, [this] { return ended; });
  }
  void loop();
  Status pollOnce();
  void handleUpdate(const tgUpdate& u);
};

namespace {

struct tgPollerSet {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<tgPoller>> pollers;
};

tgPollerSet& tgPollers() {
  static tgPollerSet s;
  return s;
}

std::string fp(std::string_view token) { return tgWebhookKey(token); }

std::string offsetKey(std::string_view token) { return "tg_offset:" + tgWebhookKey(token); }

}  // namespace

tgTokenChat getGlobalTGConfig() {
  Json cfg = readGlobalJSONConfigOrEmpty();
  return {getString(cfg, "TG_BOT_TOKEN"), getString(cfg, "TG_CHAT_ID")};
}

tgTokenChat getTGConfigForPane(std::string_view pane) {
  if (db() != nullptr && !isBlank(pane)) {
    auto row = loadPaneRow(normPaneID(trimSpace(pane)));
    if (row && *row) {
      std::string token = trimSpace((*row)->tgToken);
      std::string chat = trimSpace((*row)->tgChatID);
      if (!token.empty() || !chat.empty()) return {token, chat};
    }
  }
  return getGlobalTGConfig();
}

Result<tgPaneConfig> findPaneByTGToken(std::string_view token) {
  if (!db()) return fail("store not ready");
  auto rows = listPaneRowsWithTGToken(token);
  if (!rows) return fail(rows.error().message);
  std::vector<tgPaneConfig> found;
  for (const PaneRow& r : *rows) {
    found.push_back({r.paneID, r.tgToken, r.tgChatID, r.tgEnable, normalizeAgentType(r.agentType)});
  }
  if (found.empty()) return fail("telegram worker binding not found", ErrorKind::NotFound);
  if (found.size() > 1) return fail("multiple workers share the same tg token", ErrorKind::Conflict);
  return found[0];
}

std::string currentPaneStatusForTelegram(std::string_view pane, std::string_view agentType) {
  paneSt st = checkPane(normPaneID(pane), PaneSettings{{"agent_type", std::string(agentType)}});
  return st.Status.value_or("");
}

Result<int64_t> insertTelegramQueueItem(std::string_view pane, std::string_view text,
                                        std::string_view status) {
  DB* d = db();
  if (!d) return fail("store not ready");
  std::string full = normPaneID(pane);
  bool sent = status == "sent";
  auto r = d->queryRow(
      std::string("INSERT INTO agent_queue (pane_id, message, type, priority, step_kind, title, "
                  "status, target_pane_id, created_by, sent_at) VALUES "
                  "(?, ?, 'telegram', 0, 'telegram', 'Telegram inbound', ?, ?, 'telegram', ") +
          (sent ? "datetime('now')" : "NULL") + ") RETURNING id",
      {full, std::string(text), std::string(status), shortPaneID(full)});
  if (!r) return fail(r.error().message);
  if (!*r) return fail("insert returned no id");
  return (*r)->integer(0);
}

Result<std::string> routeTelegramMessage(const tgPaneConfig& cfg, std::string_view text) {
  std::string pane = normPaneID(cfg.paneID);
  std::string agentType = normalizeAgentType(cfg.agentType);
  std::string status = currentPaneStatusForTelegram(pane, agentType);
  if (agentType == "codex") {
    auto sent = sendTextToPane(pane, text, true);
    if (!sent) return fail(sent.error().Message);
    auto row = insertTelegramQueueItem(pane, text, "sent");
    if (!row) return std::unexpected(row.error());
    return std::string("direct_codex_send");
  }
  auto row = insertTelegramQueueItem(pane, text, "pending");
  if (!row) return std::unexpected(row.error());
  if (status == "thinking") return std::string("queued");
  spawnTask("tg-dispatch", [pane] { dispatchQueue(pane); });
  return std::string("queued_and_dispatched");
}

void startTGTyping(std::string_view token, std::string_view chatID, std::string_view pane) {
  std::string t(token), chat(chatID), p = shortPaneID(pane);
  auto r = sendTGChatActionWithToken(t, chat, "typing");
  if (!r.ok()) {
    logf("[tg] send typing failed chat={} pane={} err={}", chat, p, r.error->message);
    return;
  }
  logf("[tg] send typing chat={} pane={}", chat, p);
  auto timings = pollerTimings().get();
  spawnTask("tg-typing", [t, chat, p, timings] {
    auto deadline = std::chrono::steady_clock::now() + timings.typingFor;
    for (;;) {
      std::this_thread::sleep_for(timings.typingEvery);
      if (std::chrono::steady_clock::now() >= deadline) return;
      auto again = sendTGChatActionWithToken(t, chat, "typing");
      if (!again.ok()) {
        logf("[tg] send typing failed chat={} pane={} err={}", chat, p, again.error->message);
        return;
      }
      logf("[tg] keep typing chat={} pane={}", chat, p);
    }
  });
}

int64_t tgLoadOffset(std::string_view token) {
  DB* d = db();
  if (!d) return 0;
  auto row = d->queryRow("SELECT value FROM global_vars WHERE key_name=?", {offsetKey(token)});
  if (!row || !*row) return 0;
  auto v = parseInt64(trimSpace((*row)->text(0)));
  return v && *v > 0 ? *v : 0;
}

void tgSaveOffset(std::string_view token, int64_t offset) {
  DB* d = db();
  if (!d) return;
  static const std::string sql = Upsert("global_vars", "key_name", {"key_name", "value"}, {"value"});
  auto r = d->run(sql, {offsetKey(token), std::to_string(offset < 0 ? 0 : offset)});
  if (!r) logf("[tg] save offset failed token={}: {}", fp(token), r.error().message);
}

Status tgPoller::pollOnce() {
  int64_t offset = tgLoadOffset(token);
  auto resp = tgGetUpdates(token, offset, [this] { return isStopped(); });
  if (!resp) return fail(resp.error().message);
  if (!resp->ok) return fail("telegram getUpdates returned not ok");
  for (const auto& u : resp->result) {
    if (u.update_id >= offset) tgSaveOffset(token, u.update_id + 1);
    handleUpdate(u);
  }
  return {};
}

void tgPoller::handleUpdate(const tgUpdate& u) {
  const tgMessage* m = u.message ? &*u.message : u.edited_message ? &*u.edited_message : nullptr;
  if (!m) return;
  std::string text = trimSpace(!isBlank(m->text) ? m->text : m->caption);
  if (text.empty()) return;
  auto cfg = findPaneByTGToken(token);
  if (!cfg) {
    logf("[tg] token={} route skipped: {}", fp(token), cfg.error().message);
    return;
  }
  std::string chat = std::to_string(m->chat.id);
  std::string pane = shortPaneID(cfg->paneID);
  std::string bound = trimSpace(cfg->chatID);
  if (!bound.empty() && bound != chat) {
    logf("[tg] ignored chat_id={} pane={} bound_chat_id={} token={}", chat, pane, bound, fp(token));
    return;
  }
  if (bound.empty()) {
    auto r = db() ? db()->run("UPDATE agent_config SET tg_chat_id=?, updated_at=datetime('now') WHERE pane_id=?",
                              {chat, cfg->paneID})
                  : Result<int64_t>(fail("store not ready"));
    if (!r) {
      logf("[tg] bind chat_id failed pane={}: {}", pane, r.error().message);
      return;
    }
    logf("[tg] auto-bound chat_id={} pane={} token={}", chat, pane, fp(token));
  }
  auto ack = sendTGTextWithToken(token, chat, "Thinking...", "");
  if (!ack.ok()) {
    logf("[tg] send ack failed chat={} pane={} err={}", chat, pane, ack.error->message);
  } else {
    logf("[tg] send ack chat={} pane={}", chat, pane);
  }
  startTGTyping(token, chat, cfg->paneID);
  auto mode = routeTelegramMessage(*cfg, text);
  if (!mode) {
    logf("[tg] routed update={} pane={} error={}", u.update_id, pane, mode.error().message);
  } else {
    logf("[tg] routed update={} chat={} pane={} mode={} agent={}", u.update_id, chat, pane, *mode,
         cfg->agentType);
  }
}

void tgPoller::loop() {
  auto t = pollerTimings().get();
  auto backoff = t.backoffStart;
  for (;;) {
    if (isStopped()) return;
    auto st = pollOnce();
    if (st) {
      backoff = t.backoffStart;
      continue;
    }
    if (isStopped()) return;
    logf("[tg] poll token={} error: {}", fp(token), st.error().message);
    if (sleep(backoff)) return;
    if (backoff < t.backoffCap) backoff *= 2;
  }
}

void syncTelegramPollers() {
  if (!db()) return;
  auto rows = listEnabledTGTokens();
  if (!rows) {
    logf("[tg] sync pollers query failed: {}", rows.error().message);
    return;
  }
  std::set<std::string> wanted;
  for (const std::string& stored : *rows) {
    std::string token = trimSpace(stored);
    if (token.empty()) continue;
    auto cfg = findPaneByTGToken(token);
    if (!cfg) {
      logf("[tg] skip poller for token {}: {}", fp(token), cfg.error().message);
      continue;
    }
    wanted.insert(token);
  }
  auto& s = tgPollers();
  std::unique_lock lk(s.mu);
  for (auto it = s.pollers.begin(); it != s.pollers.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    it->second->stop();
    logf("[tg] stopped poller token={}", fp(it->first));
    it = s.pollers.erase(it);
  }
  for (const auto& token : wanted) {
    if (s.pollers.count(token)) continue;
    auto p = std::make_shared<tgPoller>();
    p->token = token;
    s.pollers[token] = p;
    spawnTask("tg-poller", [p] {
      p->loop();
      p->markEnded();
    });
    logf("[tg] started poller token={}", fp(token));
  }
}

void setTGPollerTimings(const tgPollerTimings& t) { pollerTimings().set(t); }

void stopTelegramPollersForTests() {
  std::vector<std::shared_ptr<tgPoller>> all;
  {
    auto& s = tgPollers();
    std::unique_lock lk(s.mu);
    for (auto& [tok, p] : s.pollers) all.push_back(p);
    s.pollers.clear();
  }
  for (auto& p : all) {
    p->stop();
    p->waitEnded(std::chrono::seconds(60));
  }
}

namespace {

void handleTGSendCommon(ResponseWriter& w, Request& r, bool photo) {
  Json body = parseJSONObject(r.body);
  std::string text = getString(body, photo ? "photo" : "text");
  if (text.empty()) {
    httpErr(w, 400, photo ? "photo required" : "text required");
    return;
  }
  if (refusePaneReach(w, r, getString(body, "pane_id"))) return;
  auto cfg = getTGConfigForPane(getString(body, "pane_id"));
  std::string chat = getString(body, "chat_id");
  if (chat.empty()) chat = cfg.chatID;
  if (trimSpace(cfg.token).empty() || trimSpace(chat).empty()) {
    httpErr(w, 400, "tg token/chat_id not configured");
    return;
  }
  tgReply reply = photo ? sendTGPhotoWithToken(cfg.token, trimSpace(chat), text, getString(body, "caption"))
                        : sendTGTextWithToken(cfg.token, trimSpace(chat), text, "Markdown");
  if (!reply.ok()) {
    httpErr(w, 500, reply.error->message);
    return;
  }
  J(w, *reply.reply);
}

}  // namespace

void registerMessagingRoutes(Router& router) {
  bindRoute(router, "/api/tg/send", RouteClass::WA,
            [](ResponseWriter& w, Request& r) { handleTGSendCommon(w, r, false); });
  bindRoute(router, "/api/tg/photo", RouteClass::WA,
            [](ResponseWriter& w, Request& r) { handleTGSendCommon(w, r, true); });
  registerSpeechRoutes(router);
  bindRoute(router, "/api/im/", RouteClass::WA, handleIMRoute);
}

}  // namespace zanu
