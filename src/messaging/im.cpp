#include "messaging/im.h"

#include <map>
#include <mutex>

#include "base/guarded.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "messaging/im_telegram.h"
#include "messaging/wechat_transport.h"

namespace zanu {

bool IMError::is(IMErrorKind k) const {
  for (const IMError* e = this; e; e = e->cause.get()) {
    if (e->kind == k) return true;
  }
  return false;
}

IMError IMError::wrap(std::string_view context) const {
  IMError out(std::string(context) + ": " + message);
  out.cause = std::make_shared<const IMError>(*this);
  return out;
}

IMError errIMSessionExpired() { return IMError("im session expired", IMErrorKind::SessionExpired); }

IMError errWeChatNoActiveSession() {
  return IMError(
      "wechat: no active session window (ilink ret=-2); the user must message the bot first",
      IMErrorKind::WeChatNoActiveSession);
}

IMError errBotTransportNoEdit() {
  return IMError("bot transport does not support editing messages", IMErrorKind::NoEdit);
}

Json botPeerJSON(const botPeer& p) {
  Json j = Json::object();
  j["chat_id"] = p.ChatID;
  if (!p.ContextToken.empty()) j["context_token"] = p.ContextToken;
  return j;
}

void imAccount::setConfig(std::string_view key, const Json& value) {
  if (!Config || !Config->is_object()) Config = std::make_shared<Json>(Json::object());
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    text = toJSON(value);
  }
  if (text.empty()) {
    Config->erase(std::string(key));
  } else {
    (*Config)[std::string(key)] = value;
  }
}

std::string imAccount::configString(std::string_view key) const {
  if (!Config) return "";
  return getString(*Config, key);
}

namespace {

constexpr const char* kIMAccountColumns =
    "id, platform, COALESCE(name,''), COALESCE(secret,''), COALESCE(config,'{}'), "
    "COALESCE(enabled,1), COALESCE(state,'pending'), COALESCE(state_detail,''), "
    "COALESCE(bound_pane_id,''), COALESCE(inbound_to_agent,1), COALESCE(created_at,''), "
    "COALESCE(updated_at,'')";

imAccount imScanAccount(const SqlRow& r) {
  imAccount a;
  a.ID = r.integer(0);
  a.Platform = normalizeIMPlatform(r.text(1));
  a.Name = r.text(2);
  a.Secret = r.text(3);
  a.Config = std::make_shared<Json>(Json::object());
  std::string cfg = r.text(4);
  if (!isBlank(cfg)) {
    if (auto parsed = parseJSON(cfg); parsed && parsed->is_object()) *a.Config = *parsed;
  }
  a.Enabled = r.integer(5) != 0;
  a.State = r.text(6);
  a.StateDetail = r.text(7);
  a.BoundPaneID = trimSpace(r.text(8));
  a.InboundToAgent = r.integer(9) != 0;
  a.CreatedAt = r.text(10);
  a.UpdatedAt = r.text(11);
  return a;
}

std::string configJSONText(const imAccount& acc) {
  if (!acc.Config || !acc.Config->is_object()) return "{}";
  try {
    return toJSON(*acc.Config);
  } catch (...) {
    return "{}";
  }
}

Guarded<IMTransportBuilder> gWeChatBuilder;

struct PeerMaps {
  std::mutex peersMu;
  std::map<int64_t, botPeer> peers;
  std::mutex inboundMu;
  std::map<int64_t, std::chrono::steady_clock::time_point> lastInbound;
  Guarded<std::chrono::milliseconds> maxAge;
  PeerMaps() { maxAge.set(std::chrono::seconds(30)); }
};

PeerMaps& peerMaps() {
  static PeerMaps m;
  return m;
}

}  // namespace

IMResult<std::vector<imAccount>> imListAccounts() {
  DB* d = db();
  if (!d) return imFail("store not ready");
  auto rows = d->query(std::string("SELECT ") + kIMAccountColumns + " FROM im_accounts ORDER BY id");
  if (!rows) return imFail(rows.error().message);
  std::vector<imAccount> out;
  for (const auto& r : *rows) {
    try {
      out.push_back(imScanAccount(r));
    } catch (...) {
      // A row that does not read is skipped.
    }
  }
  return out;
}

IMResult<imAccount> imGetAccount(int64_t id) {
  DB* d = db();
  if (!d) return imFail("store not ready");
  auto row = d->queryRow(std::string("SELECT ") + kIMAccountColumns + " FROM im_accounts WHERE id=?",
                         {id});
  if (!row) return imFail(row.error().message);
  if (!*row) return imFail(fmt::format("im account {} not found", id));
  return imScanAccount(**row);
}

std::vector<imAccount> imAccountsForPane(std::string_view paneID) {
  std::string pane = normPaneID(trimSpace(paneID));
  DB* d = db();
  if (pane.empty() || !d) return {};
  auto rows = d->query(std::string("SELECT ") + kIMAccountColumns +
                           " FROM im_accounts WHERE bound_pane_id=? AND COALESCE(enabled,1)=1 "
                           "ORDER BY id",
                       {pane});
  if (!rows) return {};
  std::vector<imAccount> out;
  for (const auto& r : *rows) out.push_back(imScanAccount(r));
  return out;
}

std::string imOwnerChat(const imAccount& acc) {
  if (acc.Platform == "telegram") return trimSpace(acc.configString("chat_id"));
  if (acc.Platform == "wechat") return trimSpace(acc.configString("ilink_user_id"));
  return "";
}

bool imAccountServesPane(const imAccount& acc, std::string_view paneID) {
  std::string pane = normPaneID(trimSpace(paneID));
  if (pane.empty()) return false;
  if (!isBlank(acc.BoundPaneID) && normPaneID(trimSpace(acc.BoundPaneID)) == pane) return true;
  std::string owner = imOwnerChat(acc);
  for (const auto& other : imAccountsForPane(pane)) {
    if (other.ID == acc.ID) continue;
    bool sameOwner = other.Platform == acc.Platform && !owner.empty() && imOwnerChat(other) == owner;
    if (!sameOwner) return false;
  }
  return true;
}

void imSaveAccountConfig(const imAccount& acc) {
  DB* d = db();
  if (!d) return;
  auto r = d->run("UPDATE im_accounts SET config=?, updated_at=datetime('now') WHERE id=?",
                  {configJSONText(acc), acc.ID});
  if (!r) logf("[im] save config failed id={}: {}", acc.ID, r.error().message);
}

void imSetAccountState(int64_t id, std::string_view state, std::string_view detail) {
  DB* d = db();
  if (!d) return;
  auto r = d->run(
      "UPDATE im_accounts SET state=?, state_detail=?, updated_at=datetime('now') WHERE id=?",
      {std::string(state), std::string(detail), id});
  if (!r) logf("[im] set state failed id={}: {}", id, r.error().message);
}

bool imAccountStateIs(int64_t id, std::string_view state) {
  DB* d = db();
  if (!d) return false;
  auto row = d->queryRow("SELECT state FROM im_accounts WHERE id=?", {id});
  if (!row || !*row) return false;
  return (*row)->text(0) == state;
}

void imSetAccountSecret(int64_t id, std::string_view secret) {
  DB* d = db();
  if (!d) return;
  auto r = d->run("UPDATE im_accounts SET secret=?, updated_at=datetime('now') WHERE id=?",
                  {std::string(secret), id});
  if (!r) logf("[im] set secret failed id={}: {}", id, r.error().message);
}

std::string normalizeIMPlatform(std::string_view platform) {
  std::string p = toLowerASCII(trimSpace(platform));
  if (p == "tg" || p == "telegram") return "telegram";
  if (p == "wx" || p == "ilink" || p == "wechat" || p == "weixin") return "wechat";
  return p;
}

void setWeChatTransportBuilder(IMTransportBuilder builder) { gWeChatBuilder.set(std::move(builder)); }

IMResult<std::shared_ptr<botTransport>> imBuildTransport(const imAccount& acc,
                                                         const std::function<bool()>& stopped) {
  if (acc.Platform == "telegram") return newTelegramTransport(acc);
  if (acc.Platform == "wechat") {
    auto builder = gWeChatBuilder.get();
    if (!builder) return newWeChatTransport(acc, stopped);
    return builder(acc, stopped);
  }
  return imFail("unsupported IM platform " + quoteQ(acc.Platform));
}

void imRememberPeer(int64_t accountID, std::string_view chatID, std::string_view contextToken) {
  if (isBlank(chatID)) return;
  auto& m = peerMaps();
  std::lock_guard lk(m.peersMu);
  m.peers[accountID] = botPeer{std::string(chatID), std::string(contextToken)};
}

void imRecordInbound(int64_t accountID) {
  auto& m = peerMaps();
  std::lock_guard lk(m.inboundMu);
  m.lastInbound[accountID] = std::chrono::steady_clock::now();
}

bool imContextTokenStillValid(int64_t accountID) {
  auto& m = peerMaps();
  auto maxAge = m.maxAge.get();
  std::lock_guard lk(m.inboundMu);
  auto it = m.lastInbound.find(accountID);
  if (it == m.lastInbound.end()) return false;
  return std::chrono::steady_clock::now() - it->second < maxAge;
}

imPeer imPeerForAccount(const imAccount& acc) {
  {
    auto& m = peerMaps();
    std::lock_guard lk(m.peersMu);
    auto it = m.peers.find(acc.ID);
    if (it != m.peers.end() && !isBlank(it->second.ChatID)) {
      return {it->second.ChatID, it->second.ContextToken};
    }
  }
  if (std::string chat = trimSpace(acc.configString("chat_id")); !chat.empty()) return {chat, ""};
  if (acc.Platform == "wechat") {
    std::string chat = trimSpace(acc.configString("last_peer_chat_id"));
    if (!chat.empty()) return {chat, trimSpace(acc.configString("last_peer_context_token"))};
  }
  return {};
}

void imResetPeersForTests() {
  auto& m = peerMaps();
  {
    std::lock_guard lk(m.peersMu);
    m.peers.clear();
  }
  std::lock_guard lk(m.inboundMu);
  m.lastInbound.clear();
}

void setIMContextTokenMaxAge(std::chrono::milliseconds age) { peerMaps().maxAge.set(age); }

}  // namespace zanu
