#include "messaging/im_tg_commands.h"

#include <algorithm>
#include <limits>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/request_file.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "gateway/providers_config.h"
#include "gateway/runtime_ai.h"
#include "lifecycle/pane_restart.h"
#include "messaging/im_outbound.h"
#include "messaging/tg.h"
#include "messaging/tg_texts.h"
#include "panes/send_worker.h"

namespace zanu {

namespace {

Json tgButton(std::string text, std::string data) {
  return Json{{"text", std::move(text)}, {"callback_data", std::move(data)}};
}

Json tgRow(Json button) { return Json::array({std::move(button)}); }

std::string tgTF(std::string_view lang, std::string_view key, const std::vector<std::string>& v) {
  return tgFill(tgT(lang, key), v);
}

// Posts a message with its keyboard; the reply is not read.
void tgPostScreen(std::string_view token, std::string_view chatID, const tgScreen& s) {
  Json body = {{"chat_id", std::string(chatID)}, {"text", s.text}};
  if (s.rows) body["reply_markup"] = Json{{"inline_keyboard", *s.rows}};
  (void)tgPostJSONWithToken(token, "sendMessage", body);
}

std::string boundShortPane(const imAccount& acc) {
  std::string bound = trimSpace(acc.BoundPaneID);
  return shortPaneID(bound);
}

std::string tgTokenOf(const imAccount& acc, botTransport& transport) {
  if (auto* tg = dynamic_cast<telegramTransport*>(&transport)) return tg->token();
  return trimSpace(acc.Secret);
}

// The back row of an action reply.
Json tgBackRows(std::string_view lang, std::string data) {
  return Json::array({tgRow(tgButton(tgT(lang, "btnBack"), std::move(data)))});
}

std::string detailData(std::string_view prefix, std::string_view pane, int page) {
  return std::string(prefix) + std::string(pane) + ":" + std::to_string(page);
}

// The models a provider offers: its list, else its default model alone.
std::vector<std::string> tgProviderModels(const providerConfig& p) {
  if (!p.Models.empty()) return p.Models;
  if (!trimSpace(p.DefaultModel).empty()) return {p.DefaultModel};
  return {};
}

}  // namespace

bool telegramHandleCommand(const imAccount& acc, botTransport& transport, std::string_view text,
                           const botMsg& msg) {
  std::string cmd = trimSpace(text);
  if (auto at = cmd.find('@'); at != std::string::npos) cmd.resize(at);
  static const std::vector<std::string> kCommands = {"/start", "/help",  "/agents",
                                                     "/admin", "/model", "/status"};
  if (std::find(kCommands.begin(), kCommands.end(), cmd) == kCommands.end()) return false;
  // Only the owner chat is served, and none while the owner is unknown: a stranger who writes
  // first must not see the bound pane or its buttons.
  std::string owner = imOwnerChat(acc);
  if (owner.empty() || trimSpace(msg.Peer.ChatID) != owner) {
    if (owner.empty()) logf("[im] account={} command {} not served: owner chat not known yet", acc.ID, cmd);
    return true;
  }

  const std::string& lang = msg.LangCode;
  std::string chat = trimSpace(msg.Peer.ChatID);
  std::string token = tgTokenOf(acc, transport);
  // The transport is borrowed for the send, not owned.
  std::shared_ptr<botTransport> tr(std::shared_ptr<botTransport>{}, &transport);
  auto reply = [&](const std::string& t) { (void)imSendOutbound(acc.ID, tr, msg.Peer, t, "programmatic"); };
  std::string pane = boundShortPane(acc);

  if (cmd == "/start") {
    reply(tgT(lang, "cmdHello"));
  } else if (cmd == "/help") {
    reply(tgT(lang, "cmdHelp"));
  } else if (cmd == "/agents") {
    telegramSendAgentsPage(token, chat, 0, lang);
  } else if (cmd == "/admin") {
    if (pane.empty()) {
      reply(tgT(lang, "noAgentBound"));
    } else {
      tgPostScreen(token, chat, telegramAgentDetailKeyboard(pane, -1, lang));
    }
  } else if (cmd == "/model") {
    if (pane.empty()) {
      reply(tgT(lang, "noAgentBound"));
    } else {
      telegramSendModelProviders(token, chat, 0, pane, lang);
    }
  } else if (cmd == "/status") {
    std::string line = pane.empty() ? tgT(lang, "statusUnbound")
                                    : tgTF(lang, "statusBound", {shortPaneID(normPaneID(pane))});
    reply(tgTF(lang, "statusOK", {line}));
  }
  return true;
}

void telegramSyncBotCommands(std::string_view token) {
  static const char* kLangs[] = {"", "zh-hans", "ja", "fr"};
  static const std::pair<const char*, const char*> kEntries[] = {
      {"help", "cmdDescHelp"},   {"start", "cmdDescStart"}, {"agents", "cmdDescAgents"},
      {"admin", "cmdDescAdmin"}, {"model", "cmdDescModel"}, {"status", "cmdDescStatus"}};
  for (const char* variant : kLangs) {
    std::string lookup = *variant ? variant : "en";
    Json list = Json::array();
    for (const auto& [command, key] : kEntries) {
      list.push_back(Json{{"command", command}, {"description", tgT(lookup, key)}});
    }
    Json body = {{"commands", list}};
    if (*variant) body["language_code"] = variant;
    auto r = tgPostJSONWithToken(token, "setMyCommands", body);
    // A refusal goes unnoticed; only a failure to reach Telegram is logged.
    if (!r.ok() && !r.reply) {
      logf("[im] telegram setMyCommands lang={} failed: {}", quoteQ(variant), r.error->message);
    }
  }
}

std::vector<tgAgent> telegramQueryAgents() {
  auto rows = listActivePaneRows();
  if (!rows) return {};
  std::vector<tgAgent> out;
  for (const auto& r : *rows) {
    tgAgent a;
    a.PaneID = shortPaneID(r.paneID);
    a.Title = r.title;
    a.AgentType = r.agentType;
    a.UseCustomGateway = r.useCustomGateway;
    a.ProxyEnable = r.proxyEnable;
    a.DefaultModel = r.defaultModel;
    out.push_back(std::move(a));
  }
  std::stable_sort(out.begin(), out.end(), [](const tgAgent& x, const tgAgent& y) {
    return normPaneID(x.PaneID) < normPaneID(y.PaneID);
  });
  return out;
}

tgScreen telegramAgentsPageKeyboard(const std::vector<tgAgent>& agents, int page,
                                    std::string_view lang) {
  if (agents.empty()) return {tgT(lang, "noAgents"), std::nullopt};
  int n = static_cast<int>(agents.size());
  if (page < 0 || static_cast<int64_t>(page) * kTGAgentsPageSize >= n) page = 0;
  Json rows = Json::array();
  for (int i = page * kTGAgentsPageSize; i < n && i < (page + 1) * kTGAgentsPageSize; ++i) {
    const auto& a = agents[i];
    std::string label = (a.Title.empty() ? a.PaneID : a.Title) + " - " + a.PaneID;
    if (!a.AgentType.empty()) label += " - " + a.AgentType;
    rows.push_back(tgRow(tgButton(label, detailData("ag_detail:", a.PaneID, page))));
  }
  if (n > kTGAgentsPageSize) {
    int pages = (n + kTGAgentsPageSize - 1) / kTGAgentsPageSize;
    Json paging = Json::array();
    if (page > 0) paging.push_back(tgButton("\u2b05\ufe0f", "ag_page:" + std::to_string(page - 1)));
    paging.push_back(tgButton(std::to_string(page + 1) + "/" + std::to_string(pages), "ag_noop"));
    if (page < pages - 1) paging.push_back(tgButton("\u27a1\ufe0f", "ag_page:" + std::to_string(page + 1)));
    rows.push_back(paging);
  }
  return {tgT(lang, "selectAgent"), rows};
}

tgScreen telegramAgentDetailKeyboard(std::string_view pane, int page, std::string_view lang) {
  std::optional<tgAgent> found;
  for (auto& a : telegramQueryAgents()) {
    if (a.PaneID == pane) {
      found = a;
      break;
    }
  }
  if (!found) return {tgT(lang, "agentNotFound"), std::nullopt};
  const tgAgent& a = *found;
  std::string text = tgTF(lang, "agentDetail",
                          {a.Title, a.PaneID, a.Title, a.AgentType,
                           tgT(lang, a.UseCustomGateway ? "gwOn" : "gwOff"),
                           tgT(lang, a.ProxyEnable ? "gwOn" : "gwOff")});
  if (a.UseCustomGateway) {
    std::string model = a.DefaultModel;
    auto provider = loadProviderForAgentType(a.AgentType);
    std::string providerName = provider ? provider->Name : "";
    if (model.empty()) model = providerDefaultModelForAgentType(provider, a.AgentType);
    if (providerName.empty()) providerName = loadDefaultProviderKeyForAgentType(a.AgentType);
    if (model.empty()) model = tgT(lang, "defaultVal");
    if (!providerName.empty()) text += tgTF(lang, "providerLabel", {providerName});
    text += tgTF(lang, "modelLabel", {model});
  }
  Json rows = Json::array();
  std::string id(pane);
  if (page != -1 && (a.AgentType == "claude" || a.AgentType == "opencode" || a.AgentType == "codex")) {
    rows.push_back(tgRow(tgButton(tgT(lang, "btnSwitch"), detailData("ag_bind:", id, page))));
  }
  rows.push_back(tgRow(tgButton(tgT(lang, "btnRestart"), detailData("ag_restart:", id, page))));
  rows.push_back(Json::array({tgButton(tgT(lang, "btnSummary"), detailData("ag_summary:", id, page)),
                              tgButton(tgT(lang, "btnCompact"), detailData("ag_compact:", id, page))}));
  if (page != -1) rows.push_back(tgRow(tgButton(tgT(lang, "btnBack"), "ag_page:" + std::to_string(page))));
  return {text, rows};
}

void telegramSendAgentsPage(std::string_view token, std::string_view chatID, int page,
                            std::string_view lang) {
  tgPostScreen(token, chatID, telegramAgentsPageKeyboard(telegramQueryAgents(), page, lang));
}

void telegramEditMessage(std::string_view token, std::string_view chatID, int64_t messageID,
                         std::string_view text, const std::optional<Json>& rows) {
  Json body = {{"chat_id", std::string(chatID)},
               {"message_id", messageID},
               {"text", std::string(text)},
               {"reply_markup", {{"inline_keyboard", rows ? *rows : Json::array()}}}};
  (void)tgPostJSONWithToken(token, "editMessageText", body);
}

void telegramBindAgent(std::string_view token, std::string_view chatID, int64_t messageID,
                       std::string_view pane, int page, std::string_view lang) {
  DB* d = db();
  if (!d) return;
  std::string needle = "\"chat_id\":\"" + std::string(chatID) + "\"";
  (void)d->run(
      "UPDATE im_accounts SET bound_pane_id=?, updated_at=datetime('now') "
      "WHERE platform='telegram' AND instr(COALESCE(config,''), ?) > 0",
      {normPaneID(pane), needle});
  telegramEditMessage(token, chatID, messageID, tgTF(lang, "switchOK", {std::string(pane)}),
                      tgBackRows(lang, "ag_page:" + std::to_string(page)));
}

void telegramSendModelProviders(std::string_view token, std::string_view chatID, int64_t messageID,
                                std::string_view pane, std::string_view lang) {
  std::string agentType, model, config;
  if (db()) {
    if (auto row = loadPaneRow(normPaneID(pane)); row && *row) {
      agentType = (*row)->agentType;
      model = (*row)->defaultModel;
      config = (*row)->config.empty() ? "{}" : (*row)->config;
    }
  }
  std::string current;
  if (auto o = extractRuntimeAIFromConfigJSON(config)) current = o->provider_name;
  std::string text = tgTF(lang, "selectProvider",
                          {std::string(pane), current.empty() ? tgT(lang, "defaultVal") : current,
                           model.empty() ? tgT(lang, "defaultVal") : model});
  Json rows = Json::array();
  for (const auto& c : runtimeAIProviderOptionsForAgentType(agentType)) {
    std::string label = (c.key == current ? "\u2705 " : "") + c.label;
    rows.push_back(tgRow(tgButton(label, "ml_provider:" + c.key + ":" + std::string(pane))));
  }
  std::optional<Json> keyboard;
  if (!rows.empty()) keyboard = rows;
  if (messageID != 0) {
    telegramEditMessage(token, chatID, messageID, text, keyboard);
    return;
  }
  auto r = tgPostJSONWithToken(token, "sendMessage",
                               keyboard ? Json{{"chat_id", std::string(chatID)},
                                               {"text", text},
                                               {"reply_markup", {{"inline_keyboard", *keyboard}}}}
                                        : Json{{"chat_id", std::string(chatID)}, {"text", text}});
  if (!r.reply) {
    logf("[im] telegramSendModelProviders sendMessage err: {}", r.error->message);
  } else if (!getBool(*r.reply, "ok")) {
    logf("[im] telegramSendModelProviders sendMessage resp: {}", toJSON(*r.reply));
  }
}

void telegramSendModelModels(std::string_view token, std::string_view chatID, int64_t messageID,
                             std::string_view providerKey, std::string_view pane,
                             std::string_view lang) {
  auto provider = loadProviderByKey(providerKey);
  if (!provider) {
    telegramEditMessage(token, chatID, messageID, tgT(lang, "providerNotFound"), std::nullopt);
    return;
  }
  std::string current;
  if (db()) {
    if (auto row = loadPaneRow(normPaneID(pane)); row && *row) current = (*row)->defaultModel;
  }
  std::string text = tgTF(lang, "selectModel", {std::string(pane), provider->Name});
  Json rows = Json::array();
  auto models = tgProviderModels(*provider);
  for (size_t i = 0; i < models.size(); ++i) {
    std::string label = (models[i] == current ? "\u2705 " : "") + models[i];
    // The index keeps the data within Telegram's 64 bytes whatever the model id holds.
    rows.push_back(tgRow(tgButton(label, "ml_model:" + std::string(providerKey) + ":" +
                                             std::to_string(i) + ":" + std::string(pane))));
  }
  rows.push_back(tgRow(tgButton(tgT(lang, "btnBack"), "ml_back:" + std::string(pane))));
  telegramEditMessage(token, chatID, messageID, text, rows);
}

void telegramApplyModel(std::string_view token, std::string_view chatID, int64_t messageID,
                        std::string_view providerKey, std::string_view modelIndex,
                        std::string_view pane, std::string_view lang) {
  DB* d = db();
  if (!d) return;
  auto provider = loadProviderByKey(providerKey);
  auto index = parseInt64(modelIndex);
  std::vector<std::string> models = provider ? tgProviderModels(*provider) : std::vector<std::string>{};
  if (!index || *index < 0 || static_cast<size_t>(*index) >= models.size()) {
    // The list changed since the menu was shown.
    telegramEditMessage(token, chatID, messageID, tgT(lang, "providerNotFound"), std::nullopt);
    return;
  }
  const std::string& model = models[*index];
  std::string target = normPaneID(pane);
  auto r = d->run("UPDATE agent_config SET default_model=?, updated_at=datetime('now') WHERE pane_id=?",
                  {model, target});
  if (!r) {
    telegramEditMessage(token, chatID, messageID, tgTF(lang, "modelUpdateFail", {r.error().message}),
                        std::nullopt);
    return;
  }
  std::string config = "{}";
  if (auto row = loadPaneRow(target); row && *row && !(*row)->config.empty()) config = (*row)->config;
  runtimeAIOverride o;
  o.provider_name = std::string(providerKey);
  if (auto merged = mergeRuntimeAIIntoConfigJSON(config, o)) {
    (void)d->run("UPDATE agent_config SET config=?, updated_at=datetime('now') WHERE pane_id=?",
                 {*merged, target});
  }
  telegramEditMessage(token, chatID, messageID,
                      tgTF(lang, "modelUpdated", {std::string(pane), std::string(providerKey), model}),
                      std::nullopt);
}

Result<std::string> runQuillet(std::string_view pane) {
  std::string id = shortPaneID(pane);
  ProcessOptions opts;
  opts.mergeStderr = true;
  opts.timeout = std::chrono::seconds(120);
  ProcessResult run = runProcess({"quillet", id, "--ai"}, opts);
  std::string out = trimSpace(run.out);
  if (!run.ok()) {
    std::string why = run.error.empty() ? "exit status " + std::to_string(run.exitCode) : run.error;
    return fail(why + ": " + out);
  }
  std::string file = pathJoin({statePaths().workersDir, id, ".zanu", "history", "summary",
                               "current.summary.md"});
  if (auto text = readOwnFile(file); text && !isBlank(*text)) return trimSpace(*text);
  if (!out.empty()) return out;
  return std::string("(no summary generated)");
}

bool tgValidButtonPane(std::string_view pane) {
  if (pane.size() < 3 || !pane.starts_with("w-")) return false;
  return std::all_of(pane.begin() + 2, pane.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<tgButtonAction> tgParseButtonData(std::string_view data) {
  tgButtonAction a;
  auto rest = [&](std::string_view prefix) { return data.substr(prefix.size()); };
  auto pageOf = [](std::string_view s) {
    auto v = parseInt64(s);
    return v && *v >= std::numeric_limits<int>::min() && *v <= std::numeric_limits<int>::max() ? static_cast<int>(*v) : 0;
  };
  for (std::string_view prefix : {"ag_detail:", "ag_bind:", "ag_restart:", "ag_summary:", "ag_compact:"}) {
    if (!data.starts_with(prefix)) continue;
    a.kind = std::string(prefix.substr(0, prefix.size() - 1));
    std::string_view r = rest(prefix);
    auto colon = r.find(':');
    a.pane = std::string(r.substr(0, colon));
    a.page = colon == std::string_view::npos ? 0 : pageOf(r.substr(colon + 1));
    return a;
  }
  if (data.starts_with("ag_page:")) {
    a.kind = "ag_page";
    a.page = pageOf(rest("ag_page:"));
    return a;
  }
  if (data.starts_with("ml_provider:")) {
    auto parts = splitString(rest("ml_provider:"), ":");
    if (parts.size() < 2) return std::nullopt;
    std::string_view r = rest("ml_provider:");
    auto colon = r.find(':');
    a.kind = "ml_provider";
    a.provider = std::string(r.substr(0, colon));
    a.pane = std::string(r.substr(colon + 1));
    return a;
  }
  if (data.starts_with("ml_model:")) {
    std::string_view r = rest("ml_model:");
    auto c1 = r.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    auto c2 = r.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    a.kind = "ml_model";
    a.provider = std::string(r.substr(0, c1));
    a.model = std::string(r.substr(c1 + 1, c2 - c1 - 1));
    a.pane = std::string(r.substr(c2 + 1));
    return a;
  }
  if (data.starts_with("ml_back:")) {
    a.kind = "ml_back";
    a.pane = std::string(rest("ml_back:"));
    return a;
  }
  return std::nullopt;
}

void telegramHandleCallback(const telegramTransport& transport, const tgCallbackQuery& q) {
  const std::string& token = transport.token();
  (void)tgPostFormWithToken(token, "answerCallbackQuery", {{"callback_query_id", q.id}});
  if (!q.message) return;
  std::string chat = std::to_string(q.message->chat.id);
  // A button serves the owner chat alone, and nobody while the owner is not known.
  auto acc = imGetAccount(transport.account());
  if (!acc) return;
  std::string owner = imOwnerChat(*acc);
  if (owner.empty() || owner != chat) {
    logf("[im] account={} button {} from chat={} not served: {}", acc->ID, quoteQ(q.data), chat,
         owner.empty() ? "owner chat not known yet" : "not the owner chat");
    return;
  }
  if (q.data == "ag_noop") return;
  auto action = tgParseButtonData(q.data);
  if (!action) return;
  if (action->kind != "ag_page" && !tgValidButtonPane(action->pane)) return;
  // The list and an agent's detail only show; every other button acts on its pane, and only on
  // a pane this account serves.
  bool views = action->kind == "ag_page" || action->kind == "ag_detail";
  if (!views && !imAccountServesPane(*acc, action->pane)) {
    logf("[im] account={} button {} ignored: pane={} is served by another account", acc->ID,
         action->kind, action->pane);
    return;
  }
  int64_t msgID = q.message->message_id;
  const std::string& lang = q.from.language_code;
  const std::string& pane = action->pane;
  int page = action->page;
  const std::string& kind = action->kind;

  if (kind == "ag_page") {
    auto s = telegramAgentsPageKeyboard(telegramQueryAgents(), page, lang);
    telegramEditMessage(token, chat, msgID, s.text, s.rows);
  } else if (kind == "ag_detail") {
    auto s = telegramAgentDetailKeyboard(pane, page, lang);
    telegramEditMessage(token, chat, msgID, s.text, s.rows);
  } else if (kind == "ag_bind") {
    telegramBindAgent(token, chat, msgID, pane, page, lang);
  } else if (kind == "ag_restart") {
    auto st = restartPaneCore(normPaneID(pane));
    std::string text = st ? tgTF(lang, "restartOK", {pane}) : tgTF(lang, "restartFail", {st.error().message});
    telegramEditMessage(token, chat, msgID, text, tgBackRows(lang, detailData("ag_detail:", pane, page)));
  } else if (kind == "ag_summary") {
    logf("[im] ag_summary pane={} chat={}", pane, chat);
    telegramEditMessage(token, chat, msgID, tgT(lang, "summaryRunning"), std::nullopt);
    spawnTask("tg-summary", [token, chat, msgID, pane, page, lang] {
      auto r = runQuillet(pane);
      logf("[im] ag_summary result pane={} err={} len={}", pane, r ? "<nil>" : r.error().message,
           r ? r->size() : 0);
      std::string text;
      if (!r) {
        text = "\u274c summary failed: " + r.error().message;
      } else {
        text = *r;
        if (codePointCount(text) > 4096) text = firstCodePoints(text, 4093) + "...";
      }
      telegramEditMessage(token, chat, msgID, text, tgBackRows(lang, detailData("ag_detail:", pane, page)));
    });
  } else if (kind == "ag_compact") {
    auto sent = sendTextToPane(normPaneID(pane), "/compact", true);
    if (!sent) {
      telegramEditMessage(token, chat, msgID, "\u274c compact failed: " + sent.error().Message, std::nullopt);
    } else {
      telegramEditMessage(token, chat, msgID, tgT(lang, "compactSent"),
                          tgBackRows(lang, detailData("ag_detail:", pane, page)));
    }
  } else if (kind == "ml_provider") {
    telegramSendModelModels(token, chat, msgID, action->provider, pane, lang);
  } else if (kind == "ml_model") {
    telegramApplyModel(token, chat, msgID, action->provider, action->model, pane, lang);
  } else if (kind == "ml_back") {
    telegramSendModelProviders(token, chat, msgID, pane, lang);
  }
}

}  // namespace zanu
