#include "messaging/im_routes.h"

#include <unistd.h>

#include <chrono>

#include "base/crypto.h"
#include "base/files.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "messaging/im_manager.h"
#include "messaging/im_outbound.h"
#include "messaging/im_telegram.h"
#include "messaging/wechat_client.h"
#include "messaging/wechat_login.h"
#include "net/frame.h"

namespace zanu {

namespace {

void methodNotAllowed(ResponseWriter& w) { httpErr(w, 405, "method not allowed"); }

// An account's owner types into the pane it is bound to and commands every agent through the
// bot's buttons: making an account, binding it, and changing who its owner is (a new bot token
// forgets the captured chat; a new WeChat login makes its scanner the owner) need the right to
// type, as typing into a pane does.
// Switching an account's inbound on, seeing a login's QR code (whoever scans it first becomes
// the owner) and sending to the owner as the agent need the same right.
bool refusedWithoutRightToType(ResponseWriter& w, const Request& r, std::string_view what) {
  if (callerMayType(r)) return false;
  httpErr(w, 403, std::string(what) + " needs the prompt permission: the account's chat types into panes");
  return true;
}

// An account as a caller sees it: without the right to type, no pending login's QR code.
Json accountView(const Request& r, const imAccount& acc) {
  Json view = imAccountToMap(acc);
  if (!callerMayType(r)) view["config"].erase("qrcode_url");
  return view;
}

std::optional<Json> bodyObject(const Request& r) {
  auto j = parseJSON(r.body);
  if (!j || !j->is_object()) return std::nullopt;
  return j;
}

// Every member named must be a string when present.
bool stringsOnly(const Json& body, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const Json* v = getMember(body, k);
    if (v && !v->is_string() && !v->is_null()) return false;
  }
  return true;
}

void handleIMAccounts(ResponseWriter& w, Request& r) {
  if (r.method == "GET") {
    auto list = imListAccounts();
    if (!list) return httpErr(w, 500, list.error().message);
    Json out = Json::array();
    for (const auto& a : *list) out.push_back(accountView(r, a));
    return J(w, Json{{"accounts", out}});
  }
  if (r.method != "POST") return methodNotAllowed(w);
  if (refusedWithoutRightToType(w, r, "creating a messaging account")) return;
  auto body = bodyObject(r);
  if (!body || !stringsOnly(*body, {"platform", "name", "secret"})) {
    return httpErr(w, 400, "invalid request body");
  }
  std::string platform = normalizeIMPlatform(getString(*body, "platform"));
  if (platform != "telegram" && platform != "wechat") {
    return httpErr(w, 400, "platform must be telegram or wechat");
  }
  if (platform == "wechat") return httpErr(w, 400, "请用『添加微信』(扫码登录) 来添加微信账号");
  std::string name = trimSpace(getString(*body, "name"));
  std::string secret = trimSpace(getString(*body, "secret"));
  Json config = Json::object();
  std::string state = "pending", detail;
  if (secret.empty()) {
    detail = "待填写 Bot Token";
  } else {
    auto check = telegramValidateToken(secret);
    if (check.error && check.answered) {
      return httpErr(w, 400, "invalid telegram token: " + check.error->message);
    }
    if (check.error) {
      state = "error";
      detail = "无法连接 Telegram 验证 token（检查网络/代理），已保存: " + check.error->message;
    } else {
      config["bot_username"] = check.name;
      detail = "@" + check.name;
      if (name.empty()) name = check.name;
    }
  }
  if (name.empty()) name = "Telegram Bot";
  DB* d = db();
  if (!d) return httpErr(w, 500, "create failed: store not ready");
  auto row = d->queryRow(
      "INSERT INTO im_accounts (platform, name, secret, config, enabled, state, state_detail, "
      "inbound_to_agent) VALUES (?, ?, ?, ?, 1, ?, ?, 1) RETURNING id",
      {platform, name, secret, toJSON(config), state, detail});
  if (!row || !*row) return httpErr(w, 500, "create failed: " + (row ? std::string("no id") : row.error().message));
  int64_t id = (*row)->integer(0);
  // The reply shows the account as created: its worker, started next, may change the state
  // (a token-less account turns "error") before the reply is written.
  auto created = imGetAccount(id);
  imReconcileAccount(id);
  if (created) return J(w, Json{{"success", true}, {"account", accountView(r, *created)}});
  J(w, Json{{"success", true}, {"id", id}});
}

void handleIMAccountPatch(ResponseWriter& w, Request& r, imAccount& acc) {
  auto body = bodyObject(r);
  if (!body) return httpErr(w, 400, "invalid request body");
  auto flag = [&](const char* key) -> std::optional<int64_t> {
    const Json* v = getMember(*body, key);
    if (!v) return std::nullopt;
    return v->is_boolean() && v->get<bool>() ? 1 : 0;
  };
  auto enabled = flag("enabled");
  auto inbound = flag("inbound_to_agent");
  // Switched on, the account's chat reaches its bound pane again.
  if ((enabled == 1 || inbound == 1) && refusedWithoutRightToType(w, r, "switching a messaging account on")) return;
  std::optional<std::string> name;
  if (const Json* n = getMember(*body, "name"); n && n->is_string() && !isBlank(n->get<std::string>())) {
    name = trimSpace(n->get<std::string>());
  }
  std::optional<std::string> secret;
  std::optional<std::pair<std::string, std::string>> newState;
  std::shared_ptr<void> hold;  // no worker starts from the old token until the row has the new one
  if (const Json* s = getMember(*body, "secret"); s && acc.Platform == "telegram") {
    if (refusedWithoutRightToType(w, r, "changing a bot token")) return;
    std::string token = trimSpace(s->is_string() ? s->get<std::string>() : s->is_null() ? "" : toJSON(*s));
    if (token.empty()) return httpErr(w, 400, "telegram token cannot be empty");
    auto check = telegramValidateToken(token);
    if (check.error && check.answered) {
      return httpErr(w, 400, "invalid telegram token: " + check.error->message);
    }
    secret = token;
    // The old token's worker ends first: its last poll would write its configuration (the old
    // chat among it) back over this one. The configuration is then read afresh.
    hold = imStopWorkerAndHold(acc.ID);
    if (auto fresh = imGetAccount(acc.ID)) acc.Config = fresh->Config;
    acc.setConfig("chat_id", "");
    if (check.error) {
      acc.setConfig("bot_username", "");
      newState = {"error", "无法连接 Telegram 验证 token（检查网络/代理）: " + check.error->message};
    } else {
      acc.setConfig("bot_username", check.name);
      newState = {"pending", "@" + check.name};
    }
  }
  DB* d = db();
  if (!d) return httpErr(w, 500, "store not ready");
  auto opt = [](const auto& v) -> SqlValue { return v ? SqlValue(*v) : SqlValue(nullptr); };
  auto res = d->run(
      "UPDATE im_accounts SET name=COALESCE(?, name), secret=COALESCE(?, secret), "
      "enabled=COALESCE(?, enabled), inbound_to_agent=COALESCE(?, inbound_to_agent), "
      "state=COALESCE(?, state), state_detail=COALESCE(?, state_detail), config=COALESCE(?, config), "
      "updated_at=datetime('now') WHERE id=?",
      {opt(name), opt(secret), opt(enabled), opt(inbound),
       newState ? SqlValue(newState->first) : SqlValue(nullptr),
       newState ? SqlValue(newState->second) : SqlValue(nullptr),
       // Only a new token changes the configuration; otherwise the worker's cursor stays as it wrote it.
       secret ? SqlValue(toJSON(*acc.Config)) : SqlValue(nullptr), acc.ID});
  if (!res) return httpErr(w, 500, res.error().message);
  hold.reset();
  imReconcileAccount(acc.ID);
  auto fresh = imGetAccount(acc.ID);
  if (!fresh) return J(w, Json{{"success", true}});
  J(w, Json{{"success", true}, {"account", accountView(r, *fresh)}});
}

void handleIMAccountBind(ResponseWriter& w, Request& r, const imAccount& acc) {
  std::string pane = normPaneID(trimSpace(getString(parseJSONObject(r.body), "pane_id")));
  if (pane.empty()) return httpErr(w, 400, "pane_id required");
  auto row = loadPaneRow(pane);
  if (!row || !*row) return httpErr(w, 400, "pane not found: " + shortPaneID(pane));
  DB* d = db();
  if (!d) return httpErr(w, 500, "store not ready");
  auto taken = d->queryRow(
      "SELECT id FROM im_accounts WHERE bound_pane_id=? AND platform=? AND id<>? LIMIT 1",
      {pane, acc.Platform, acc.ID});
  if (taken && *taken) {
    return httpErr(w, 409, "pane " + shortPaneID(pane) + " already has a " + acc.Platform + " account bound");
  }
  auto res = d->run("UPDATE im_accounts SET bound_pane_id=?, updated_at=datetime('now') WHERE id=?",
                    {pane, acc.ID});
  if (!res) return httpErr(w, 500, res.error().message);
  J(w, Json{{"success", true}});
}

void handleIMAccountTest(ResponseWriter& w, const imAccount& acc) {
  auto started = std::chrono::steady_clock::now();
  bool wechat = acc.Platform == "wechat";
  auto transport = imTransportFor(acc.ID);
  if (!transport && acc.Platform == "telegram") {
    if (auto built = imBuildTransport(acc)) transport = *built;
  }
  if (!transport) {
    return J(w, Json{{"ok", false}, {"detail", std::string("账号尚未连接。") + (wechat ? "请先在「登录」区完成微信扫码。" : "")}});
  }
  auto peer = imPeerForAccount(acc);
  if (wechat && isBlank(peer.chatID)) peer = {trimSpace(acc.configString("ilink_user_id")), ""};
  if (isBlank(peer.chatID)) {
    return J(w, Json{{"ok", false},
                     {"detail", std::string("还没有可发送的目标。") +
                                    (wechat ? "请先完成扫码登录并在微信里给它发一条消息。"
                                            : "请先向这个 bot 发一条消息以绑定 chat。")}});
  }
  auto sent = imSendOutbound(acc.ID, transport, botPeer{peer.chatID, peer.contextToken}, "✅ zanu 测试消息", "test");
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (sent) return J(w, Json{{"ok", true}, {"detail", "ok"}, {"duration_ms", ms}});
  std::string detail = sent.error().message;
  if (sent.error().is(IMErrorKind::WeChatNoActiveSession)) {
    detail = "微信机器人只能在「用户刚给它发过消息」的会话窗口内推送(ilink 协议限制,主动推送会被拒)。请先在微信里给这个 bot 发一条消息,再点测试。";
  }
  J(w, Json{{"ok", false}, {"detail", detail}, {"duration_ms", ms}});
}

void handleIMAccountByID(ResponseWriter& w, Request& r, const std::string& idText, const std::string& sub) {
  auto id = parseInt64(idText);
  if (!id) return httpErr(w, 400, "invalid account id");
  auto got = imGetAccount(*id);
  if (!got) return httpErr(w, 404, "account not found");
  imAccount& acc = *got;
  const std::string& m = r.method;
  DB* d = db();
  if (sub.empty()) {
    if (m == "GET") return J(w, Json{{"account", accountView(r, acc)}});
    if (m == "PATCH" || m == "PUT") return handleIMAccountPatch(w, r, acc);
    if (m == "DELETE") {
      // The worker ends first: one still in its last poll would write the login file again.
      auto hold = imStopWorkerAndHold(acc.ID);
      auto res = d ? d->run("DELETE FROM im_accounts WHERE id=?", {acc.ID}) : Result<int64_t>(fail("store not ready"));
      if (!res) return httpErr(w, 500, res.error().message);
      if (acc.Platform == "wechat") weChatRemoveState(acc.ID);
      return J(w, Json{{"success", true}});
    }
    return methodNotAllowed(w);
  }
  if (sub == "qr") {
    if (m != "GET") return methodNotAllowed(w);
    if (refusedWithoutRightToType(w, r, "a login's QR code")) return;
    return J(w, Json{{"state", acc.State},
                     {"detail", acc.StateDetail},
                     {"qrcode_url", trimSpace(acc.configString("qrcode_url"))},
                     {"nick_name", trimSpace(acc.configString("nick_name"))}});
  }
  if (sub == "bind") {
    if (m != "POST") return methodNotAllowed(w);
    if (refusedWithoutRightToType(w, r, "binding a messaging account")) return;
    return handleIMAccountBind(w, r, acc);
  }
  if (sub == "unbind") {
    if (m != "POST") return methodNotAllowed(w);
    auto res = d ? d->run("UPDATE im_accounts SET bound_pane_id='', updated_at=datetime('now') WHERE id=?", {acc.ID})
                 : Result<int64_t>(fail("store not ready"));
    if (!res) return httpErr(w, 500, res.error().message);
    return J(w, Json{{"success", true}});
  }
  if (sub == "test") {
    if (m != "POST") return methodNotAllowed(w);
    return handleIMAccountTest(w, acc);
  }
  if (sub == "secret") {
    if (m != "GET") return methodNotAllowed(w);
    // The stored bot token goes to the owner's own token alone, and is never kept by caches.
    std::string master = loadAPIToken();
    if (master.empty() || !constantTimeEqual(requestToken(r), master)) {
      return httpErr(w, 403, "permission denied");
    }
    w.header().set("Cache-Control", "no-store");
    return J(w, Json{{"secret", acc.Secret}});
  }
  if (sub == "relogin") {
    if (m != "POST") return methodNotAllowed(w);
    if (acc.Platform != "wechat") return httpErr(w, 400, "relogin only applies to wechat");
    if (refusedWithoutRightToType(w, r, "a new WeChat login")) return;
    {
      // The old login's worker ends before its file goes, so it cannot put the file back, and
      // no worker starts from that file before it is gone.
      auto hold = imStopWorkerAndHold(acc.ID);
      if (auto fresh = imGetAccount(acc.ID)) acc.Config = fresh->Config;
      imSetAccountSecret(acc.ID, "");
      weChatRemoveState(acc.ID);
      acc.setConfig("qrcode_url", "");
      acc.setConfig("nick_name", "");
      // Asked by a holder of the right to type: whoever scans the new code is the new owner.
      acc.setConfig("ilink_user_id", "");
      imSaveAccountConfig(acc);
      imSetAccountState(acc.ID, "qr_wait", "");
    }
    imReconcileAccount(acc.ID);
    return J(w, Json{{"success", true}});
  }
  httpErr(w, 404, "not found");
}

void handleIMSend(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return methodNotAllowed(w);
  if (refusedWithoutRightToType(w, r, "sending to a pane's chats")) return;
  auto body = bodyObject(r);
  if (!body || !stringsOnly(*body, {"pane_id", "platform", "text"})) {
    return httpErr(w, 400, "invalid request body");
  }
  std::string pane = normPaneID(trimSpace(getString(*body, "pane_id")));
  if (pane.empty()) return httpErr(w, 400, "pane_id required");
  auto sent = imSendForPaneWithPurpose(pane, getString(*body, "platform"), getString(*body, "text"),
                                       "programmatic");
  if (!sent) return httpErr(w, 502, sent.error().message);
  J(w, Json{{"success", true}, {"sent", *sent}});
}

Json weChatSessionReply(const weChatLoginSession& s) {
  auto snap = s.snapshot();
  return Json{{"session_id", s.ID},
              {"state", snap.state},
              {"qrcode_url", snap.qrcodeURL},
              {"detail", snap.detail},
              {"account_id", snap.accountID}};
}

void handleWeChatLoginRoute(ResponseWriter& w, Request& r, const std::vector<std::string>& segs) {
  if (segs.size() == 2) {
    if (r.method != "POST") return methodNotAllowed(w);
    if (refusedWithoutRightToType(w, r, "adding a WeChat account")) return;
    weChatCancelAllPendingLogins();
    if (wechatHasUnconnectedAccount()) {
      return httpErr(w, 409, "已有未登录成功的微信账号，请先在它的『登录』里完成扫码，或删掉它");
    }
    auto s = weChatStartLoginSession();
    if (!s) return httpErr(w, 502, "获取二维码失败: " + s.error().message);
    return J(w, weChatSessionReply(**s));
  }
  auto s = weChatGetLoginSession(segs[2]);
  if (!s) return httpErr(w, 404, "login session not found");
  if (segs.size() >= 4 && segs[3] == "cancel") {
    if (r.method != "POST" && r.method != "DELETE") return methodNotAllowed(w);
    s->cancel();
    weChatRemoveLoginSession(s->ID);
    return J(w, Json{{"success", true}});
  }
  if (r.method != "GET") return methodNotAllowed(w);
  if (refusedWithoutRightToType(w, r, "a login's QR code")) return;
  J(w, weChatSessionReply(*s));
}

}  // namespace

Json imAccountToMap(const imAccount& acc) {
  Json config = Json::object();
  if (acc.Config) {
    for (auto& [k, v] : acc.Config->items()) {
      if (k != "cursor") config[k] = v;
    }
  }
  std::string bound = shortPaneID(acc.BoundPaneID);
  std::string title;
  if (!bound.empty()) {
    if (auto row = loadPaneRow(normPaneID(bound)); row && *row) title = (*row)->title;
  }
  bool hasSecret = !isBlank(acc.Secret);
  return Json{{"id", acc.ID},
              {"platform", acc.Platform},
              {"name", acc.Name},
              {"has_secret", hasSecret},
              {"secret_tail", hasSecret && acc.Secret.size() >= 5 ? acc.Secret.substr(acc.Secret.size() - 4) : ""},
              {"config", config},
              {"enabled", acc.Enabled},
              {"state", acc.State},
              {"state_detail", acc.StateDetail},
              {"bound_pane_id", bound},
              {"bound_pane_title", title},
              {"inbound_to_agent", acc.InboundToAgent},
              {"created_at", acc.CreatedAt},
              {"updated_at", acc.UpdatedAt}};
}

Json imPlatformInfo() {
  return Json::array(
      {Json{{"kind", "telegram"},
            {"label", "Telegram"},
            {"needs_token", true},
            {"needs_qr", false},
            {"can_edit", true},
            {"help",
             {{"title", "获取 Bot Token"},
              {"steps",
               "在 Telegram 里给 @BotFather 发送 /newbot 创建新 bot 并复制它返回的 token，或用 /mybots "
               "选择已有 bot 后打开 API Token；token 形如「数字:字母数字和短横线组成的串」。把它粘贴到上方的 "
               "Bot Token 输入框并保存。"},
              {"link", "https://t.me/BotFather"}}}},
       Json{{"kind", "wechat"},
            {"label", "微信"},
            {"needs_token", false},
            {"needs_qr", true},
            {"can_edit", false},
            {"help",
             {{"title", "微信扫码登录"},
              {"steps",
               "保存后会生成二维码，用微信扫码登录即可；登录态保存在 ~/zanu-ai/db/ "
               "下，后端重启会自动续上，会话失效需重新扫码。"}}}}});
}

bool wechatHasUnconnectedAccount() {
  auto list = imListAccounts();
  if (!list) return false;
  for (const auto& a : *list) {
    if (a.Platform == "wechat" && a.State != "connected") return true;
  }
  return false;
}

void handleIMRoute(ResponseWriter& w, Request& r) {
  std::string rest = r.path.starts_with("/api/im/") ? r.path.substr(8) : "";
  rest = trimChars(rest, "/");
  std::vector<std::string> segs = rest.empty() ? std::vector<std::string>{} : splitString(rest, "/");
  if (segs.empty()) return httpErr(w, 404, "not found");
  if (segs[0] == "send" && segs.size() == 1) return handleIMSend(w, r);
  if (segs[0] == "wechat" && segs.size() >= 2 && segs[1] == "login") return handleWeChatLoginRoute(w, r, segs);
  if (segs[0] == "accounts") {
    if (segs.size() == 1) return handleIMAccounts(w, r);
    return handleIMAccountByID(w, r, segs[1], segs.size() >= 3 ? segs[2] : "");
  }
  if (segs[0] == "platforms" && segs.size() == 1) {
    if (r.method != "GET") return methodNotAllowed(w);
    return J(w, Json{{"platforms", imPlatformInfo()}});
  }
  httpErr(w, 404, "not found");
}

}  // namespace zanu
