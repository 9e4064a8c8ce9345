#include "messaging/wechat_login.h"

#include <map>
#include <thread>

#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/db.h"
#include "messaging/im_manager.h"

namespace zanu {

namespace {

Guarded<weChatLoginTimings>& weChatLoginTimingsSlot() {
  static Guarded<weChatLoginTimings> g;
  return g;
}

struct weChatSessionRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<weChatLoginSession>> sessions;
};
weChatSessionRegistry& weChatSessions() {
  static weChatSessionRegistry r;
  return r;
}

constexpr int kWeChatMaxRefresh = 3;

enum class weChatLoginEnd { Confirmed, Expired, RefreshFailed, NoBotID, NoToken, NoOwner, Timeout, Stopped };

struct weChatLoginOutcome {
  weChatLoginEnd end = weChatLoginEnd::Timeout;
  weChatState state;
  std::string error;  // the failed refresh's error text
};

struct weChatLoopHooks {
  std::function<bool()> stopped;                     // asked before each poll
  std::function<bool(std::chrono::milliseconds)> pause;  // true: stopped meanwhile
  std::function<void()> onScaned;
  std::function<void(const weChatQRCodeResp&, int)> onRefreshed;
  std::function<void(const std::string&)> onRedirect;
};

// A login's base URL must be https: every later request of the account carries its token.
std::string weChatSafeBase(std::string_view baseurl) {
  std::string b = trimSpace(baseurl);
  if (b.empty()) return weChatDefaultOrigin();
  if (!toLowerASCII(b).starts_with("https://")) {
    logf("[im-wechat] login base url is not https, using the default origin");
    return weChatDefaultOrigin();
  }
  return b;
}

weChatLoginOutcome weChatRunLoginLoop(const weChatQRCodeResp& first, const weChatLoopHooks& h) {
  auto t = weChatLoginTimingsNow();
  auto deadline = std::chrono::steady_clock::now() + t.deadline;
  std::string origin = weChatDefaultOrigin();
  std::string qrcode = first.qrcode;
  bool scanned = false;
  int refreshes = 0;
  weChatLoginOutcome out;
  while (std::chrono::steady_clock::now() < deadline) {
    if (h.stopped && h.stopped()) {
      out.end = weChatLoginEnd::Stopped;
      return out;
    }
    auto st = weChatPollQRStatus(origin, qrcode);
    // A stop during the poll wins over its answer: nothing is written for a stopped login.
    if (h.stopped && h.stopped()) {
      out.end = weChatLoginEnd::Stopped;
      return out;
    }
    if (st.status == "scaned") {
      if (!scanned) {
        scanned = true;
        if (h.onScaned) h.onScaned();
      }
    } else if (st.status == "expired") {
      if (++refreshes > kWeChatMaxRefresh) {
        out.end = weChatLoginEnd::Expired;
        return out;
      }
      auto fresh = weChatFetchQRCode();
      if (!fresh) {
        out.end = weChatLoginEnd::RefreshFailed;
        out.error = fresh.error().message;
        return out;
      }
      qrcode = fresh->qrcode;
      if (h.onRefreshed) h.onRefreshed(*fresh, refreshes);
      origin = weChatDefaultOrigin();
      scanned = false;
    } else if (st.status == "confirmed") {
      if (isBlank(st.ilink_bot_id)) {
        out.end = weChatLoginEnd::NoBotID;
        return out;
      }
      // A login without a credential would load as no login and start a new one at once.
      if (isBlank(st.bot_token)) {
        out.end = weChatLoginEnd::NoToken;
        return out;
      }
      // The user who confirmed is the account's owner, the one sender it serves; a login that
      // names nobody would serve whoever writes to the bot.
      if (isBlank(st.ilink_user_id)) {
        out.end = weChatLoginEnd::NoOwner;
        return out;
      }
      out.end = weChatLoginEnd::Confirmed;
      out.state.bot_token = trimSpace(st.bot_token);
      out.state.base_url = weChatSafeBase(st.baseurl);
      out.state.ilink_user_id = trimSpace(st.ilink_user_id);
      out.state.ilink_bot_id = trimSpace(st.ilink_bot_id);
      return out;
    } else if (st.status == "scaned_but_redirect") {
      std::string host = trimSpace(st.redirect_host);
      if (!host.empty()) {
        origin = "https://" + host;
        if (h.onRedirect) h.onRedirect(origin);
      }
    }
    if (h.pause(t.pause)) {
      out.end = weChatLoginEnd::Stopped;
      return out;
    }
  }
  out.end = weChatLoginEnd::Timeout;
  return out;
}

std::string weChatAccountName(std::string_view userID) {
  std::string id = trimSpace(userID);
  if (id.empty()) return "微信";
  if (id.size() <= 6) return "微信 " + id;
  return "微信 " + id.substr(id.size() - 6);
}

}  // namespace

weChatLoginTimings weChatLoginTimingsNow() { return weChatLoginTimingsSlot().get(); }
void setWeChatLoginTimings(const weChatLoginTimings& t) { weChatLoginTimingsSlot().set(t); }

IMResult<weChatQRCodeResp> weChatFetchQRCode() {
  auto got = weChatGet(weChatDefaultOrigin(), "ilink/bot/get_bot_qrcode?bot_type=3", std::chrono::seconds(15));
  if (!got) return std::unexpected(got.error());
  auto j = parseJSON(*got);
  if (!j || !j->is_object()) return imFail("decode qrcode reply: not a JSON object");
  weChatQRCodeResp r{getString(*j, "qrcode"), getString(*j, "qrcode_img_content")};
  if (isBlank(r.qrcode)) return imFail("empty qrcode");
  return r;
}

weChatQRStatusResp weChatPollQRStatus(std::string_view origin, std::string_view qrcode) {
  weChatQRStatusResp r;
  auto got = weChatGet(origin, "ilink/bot/get_qrcode_status?qrcode=" + queryEscape(qrcode), std::chrono::seconds(38));
  std::optional<Json> j;
  if (got) j = parseJSON(*got);
  if (j && j->is_object()) {
    r.status = getString(*j, "status");
    r.bot_token = getString(*j, "bot_token");
    r.ilink_bot_id = getString(*j, "ilink_bot_id");
    r.baseurl = getString(*j, "baseurl");
    r.ilink_user_id = getString(*j, "ilink_user_id");
    r.redirect_host = getString(*j, "redirect_host");
  }
  if (isBlank(r.status)) r.status = "wait";
  return r;
}

IMResult<weChatState> weChatDoQRLogin(const imAccount& accIn, const std::function<bool()>& stopped) {
  imAccount acc = accIn;
  if (!acc.Config) acc.Config = std::make_shared<Json>(Json::object());
  auto first = weChatFetchQRCode();
  if (!first) {
    imSetAccountState(acc.ID, "error", "get qrcode failed: " + first.error().message);
    return std::unexpected(first.error());
  }
  acc.setConfig("qrcode_url", first->qrcode_img_content);
  imSaveAccountConfig(acc);
  imSetAccountState(acc.ID, "qr_wait", "扫码登录中");
  // The code's address is never logged: whoever scans it first owns the account.
  logf("[im-wechat] acc={} qr ready", acc.ID);

  weChatLoopHooks h;
  h.stopped = stopped;
  h.pause = [&stopped](std::chrono::milliseconds d) {
    // The worker's stop has no wait of its own here: look at it in short steps.
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (stopped && stopped()) return true;
      auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
  };
  h.onScaned = [&] { imSetAccountState(acc.ID, "scaned", "已扫码，请在微信确认"); };
  h.onRefreshed = [&](const weChatQRCodeResp& fresh, int n) {
    acc.setConfig("qrcode_url", fresh.qrcode_img_content);
    imSaveAccountConfig(acc);
    logf("[im-wechat] acc={} qr refreshed ({}/{})", acc.ID, n, kWeChatMaxRefresh);
  };
  h.onRedirect = [&](const std::string& origin) {
    logf("[im-wechat] acc={} redirect polling host to {}", acc.ID, origin);
  };
  auto out = weChatRunLoginLoop(*first, h);
  switch (out.end) {
    case weChatLoginEnd::Stopped:
      return imFail("qr login stopped");
    case weChatLoginEnd::Expired:
      imSetAccountState(acc.ID, "error", "二维码多次过期，请重新发起登录");
      return imFail("qrcode expired " + std::to_string(kWeChatMaxRefresh) + " times");
    case weChatLoginEnd::RefreshFailed:
      imSetAccountState(acc.ID, "error", "刷新二维码失败: " + out.error);
      return imFail(out.error);
    case weChatLoginEnd::NoBotID:
      imSetAccountState(acc.ID, "error", "登录返回缺少 ilink_bot_id");
      return imFail("confirmed but no ilink_bot_id");
    case weChatLoginEnd::NoToken:
      imSetAccountState(acc.ID, "error", "登录返回缺少 bot_token");
      return imFail("confirmed but no bot_token");
    case weChatLoginEnd::NoOwner:
      imSetAccountState(acc.ID, "error", "登录返回缺少 ilink_user_id");
      return imFail("confirmed but no ilink_user_id");
    case weChatLoginEnd::Timeout:
      imSetAccountState(acc.ID, "error", "登录超时");
      return imFail("qr login timeout");
    case weChatLoginEnd::Confirmed:
      break;
  }
  // A login the worker starts by itself (the old one expired) keeps the account's owner: its
  // code is shown to whoever may read the account, and a stranger who scans it must not
  // become the owner of a bot bound to a pane. A new owner comes only through a relogin,
  // which forgets the old one.
  if (const std::string owner = trimSpace(acc.configString("ilink_user_id"));
      !owner.empty() && owner != out.state.ilink_user_id) {
    imSetAccountState(acc.ID, "error", "扫码的微信用户不是该账号的所有者");
    logf("[im-wechat] acc={} login refused: confirmed by user={}, not the owner", acc.ID,
         out.state.ilink_user_id);
    return imFail("confirmed by a user other than the account's owner");
  }
  weChatSaveState(acc.ID, out.state, stopped);
  if (stopped && stopped()) return imFail("qr login stopped");
  acc.setConfig("qrcode_url", "");
  if (!out.state.ilink_user_id.empty()) acc.setConfig("ilink_user_id", out.state.ilink_user_id);
  imSaveAccountConfig(acc);
  imSetAccountState(acc.ID, "connected", "");
  logf("[im-wechat] acc={} login confirmed bot_id={} user={}", acc.ID, out.state.ilink_bot_id,
       out.state.ilink_user_id);
  return out.state;
}

weChatLoginSession::Snapshot weChatLoginSession::snapshot() const {
  std::lock_guard lk(mu_);
  return {state_, qrcodeURL_, detail_, accountID_};
}

void weChatLoginSession::set(std::string_view state, std::string_view qrcodeURL, std::string_view detail) {
  std::lock_guard lk(mu_);
  if (!state.empty()) state_ = state;
  if (!qrcodeURL.empty()) qrcodeURL_ = qrcodeURL;
  detail_ = detail;
}

void weChatLoginSession::setCreated(int64_t accountID) {
  std::lock_guard lk(mu_);
  state_ = "created";
  accountID_ = accountID;
  detail_.clear();
}

void weChatLoginSession::cancel() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
}

bool weChatLoginSession::cancelled() const {
  std::lock_guard lk(mu_);
  return stopped_;
}

bool weChatLoginSession::waitCancelled(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [this] { return stopped_; });
}

void weChatLoginSession::runLoop(weChatQRCodeResp first) {
  weChatLoopHooks h;
  h.stopped = [this] { return cancelled(); };
  h.pause = [this](std::chrono::milliseconds d) { return waitCancelled(d); };
  h.onScaned = [this] { set("scaned", "", "已扫码，请在微信确认"); };
  h.onRefreshed = [this](const weChatQRCodeResp& fresh, int) { set("qr_wait", fresh.qrcode_img_content, ""); };
  auto out = weChatRunLoginLoop(first, h);
  switch (out.end) {
    case weChatLoginEnd::Stopped:
      return;
    case weChatLoginEnd::Expired:
      return set("expired", "", "二维码多次过期，请重新生成");
    case weChatLoginEnd::RefreshFailed:
      return set("error", "", "刷新二维码失败: " + out.error);
    case weChatLoginEnd::NoBotID:
      return set("error", "", "登录返回缺少 ilink_bot_id");
    case weChatLoginEnd::NoToken:
      return set("error", "", "登录返回缺少 bot_token");
    case weChatLoginEnd::NoOwner:
      return set("error", "", "登录返回缺少 ilink_user_id");
    case weChatLoginEnd::Timeout:
      return set("expired", "", "登录超时，请重新生成二维码");
    case weChatLoginEnd::Confirmed:
      break;
  }
  auto id = weChatCreateAccountFromState(out.state);
  if (!id) return set("error", "", "创建账号失败: " + id.error().message);
  setCreated(*id);
  logf("[im-wechat] login session {} -> account={} user={}", ID, *id, out.state.ilink_user_id);
}

IMResult<std::shared_ptr<weChatLoginSession>> weChatStartLoginSession() {
  auto first = weChatFetchQRCode();
  if (!first) return std::unexpected(first.error());
  auto s = std::make_shared<weChatLoginSession>();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  s->ID = "wxlogin-" + formatBase36(static_cast<uint64_t>(nanos));
  s->createdAt = std::chrono::steady_clock::now();
  s->set("qr_wait", first->qrcode_img_content, "");
  {
    auto& reg = weChatSessions();
    std::lock_guard lk(reg.mu);
    reg.sessions[s->ID] = s;
  }
  auto qr = *first;
  spawnTask("wechat-login", [s, qr] { s->runLoop(qr); });
  spawnTask("wechat-login-remover", [s] {
    auto t = weChatLoginTimingsNow();
    auto left = t.keepSession - std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - s->createdAt);
    if (s->waitCancelled(std::max(left, std::chrono::milliseconds(0)))) {
      std::this_thread::sleep_for(t.keepCancelled);
    }
    auto& reg = weChatSessions();
    std::lock_guard lk(reg.mu);
    auto it = reg.sessions.find(s->ID);
    if (it != reg.sessions.end() && it->second == s) reg.sessions.erase(it);
  });
  return s;
}

std::shared_ptr<weChatLoginSession> weChatGetLoginSession(std::string_view id) {
  auto& reg = weChatSessions();
  std::lock_guard lk(reg.mu);
  auto it = reg.sessions.find(trimSpace(id));
  return it == reg.sessions.end() ? nullptr : it->second;
}

void weChatRemoveLoginSession(std::string_view id) {
  std::shared_ptr<weChatLoginSession> s;
  {
    auto& reg = weChatSessions();
    std::lock_guard lk(reg.mu);
    auto it = reg.sessions.find(trimSpace(id));
    if (it == reg.sessions.end()) return;
    s = it->second;
    reg.sessions.erase(it);
  }
  s->cancel();
}

void weChatCancelAllPendingLogins() {
  std::map<std::string, std::shared_ptr<weChatLoginSession>> taken;
  {
    auto& reg = weChatSessions();
    std::lock_guard lk(reg.mu);
    taken.swap(reg.sessions);
  }
  for (auto& [id, s] : taken) s->cancel();
}

IMResult<int64_t> weChatCreateAccountFromState(const weChatState& st) {
  DB* d = db();
  if (!d) return imFail("store not ready");
  Json config = Json::object();
  if (!st.ilink_user_id.empty()) config["ilink_user_id"] = st.ilink_user_id;
  if (!st.ilink_bot_id.empty()) config["ilink_bot_id"] = st.ilink_bot_id;
  if (!st.base_url.empty()) config["base_url"] = st.base_url;
  auto row = d->queryRow(
      "INSERT INTO im_accounts (platform, name, secret, config, enabled, state, state_detail, "
      "inbound_to_agent) VALUES ('wechat',?,?,?,0,'connected','',1) RETURNING id",
      {weChatAccountName(st.ilink_user_id), std::string(kWeChatStateMarker), toJSON(config)});
  if (!row) return imFail(row.error().message);
  if (!*row) return imFail("insert returned no id");
  int64_t id = (*row)->integer(0);
  // The row goes live only once its login file exists.
  weChatSaveState(id, st);
  auto en = d->run("UPDATE im_accounts SET enabled=1, updated_at=datetime('now') WHERE id=?", {id});
  if (!en) return imFail("enable account " + std::to_string(id) + ": " + en.error().message);
  imReconcileAccount(id);
  return id;
}

}  // namespace zanu
