#include "messaging/tg_texts.h"

#include <array>
#include <map>

#include "base/strings.h"

namespace zanu {

namespace {

// One text in each language, in the order zh-CN, ja, fr, en.
struct tgTextEntry {
  std::string_view key;
  std::array<std::string_view, 4> texts;
};

// clang-format off
const tgTextEntry kTGTexts[] = {
    {"cmdHello",
     {"👋 你好！我是你的 AI 助手。直接发消息即可开始对话。\n\n发送 /help 查看可用命令。",
      "👋 こんにちは！AIアシスタントです。メッセージを送るだけで会話を始められます。\n\n/help でコマンド一覧を確認できます。",
      "👋 Bonjour ! Je suis votre assistant IA. Envoyez un message pour commencer.\n\n/help pour voir les commandes disponibles.",
      "👋 Hello! I'm your AI assistant. Just send a message to start chatting.\n\n/help to see available commands."}},
    {"cmdHelp",
     {"📖 可用命令\n\n/start — 开始对话\n/help — 显示此帮助\n/agents — 列出所有 agent\n/admin — 管理当前绑定的 agent\n/model — 配置当前 agent 的供应商和模型\n/status — 查看当前状态\n\n直接发送文字或语音即可与 AI 对话。",
      "📖 使用可能なコマンド\n\n/start — 会話を始める\n/help — ヘルプを表示\n/agents — エージェント一覧\n/admin — バインド中のエージェントを管理\n/model — 供給業者とモデルを設定\n/status — 現在の状態を確認\n\nテキストまたは音声を送るだけでAIと会話できます。",
      "📖 Commandes disponibles\n\n/start — Démarrer\n/help — Afficher cette aide\n/agents — Lister les agents\n/admin — Gérer l'agent lié\n/model — Configurer le fournisseur et le modèle\n/status — Voir le statut actuel\n\nEnvoyez du texte ou de la voix pour parler à l'IA.",
      "📖 Available Commands\n\n/start — Start chatting\n/help — Show this help\n/agents — List all agents\n/admin — Manage bound agent\n/model — Configure provider & model\n/status — Check current status\n\nJust send text or voice to chat with the AI."}},
    {"noAgentBound",
     {"⚠️ 当前未绑定 agent，请先使用 /agents 绑定。",
      "⚠️ エージェントがバインドされていません。/agents でバインドしてください。",
      "⚠️ Aucun agent lié. Utilisez /agents pour en lier un.",
      "⚠️ No agent bound. Use /agents to bind one."}},
    {"statusOK",
     {"✅ 状态正常\n🤖 %s\n📡 平台: Telegram",
      "✅ 正常\n🤖 %s\n📡 プラットフォーム: Telegram",
      "✅ Statut normal\n🤖 %s\n📡 Plateforme : Telegram",
      "✅ Status OK\n🤖 %s\n📡 Platform: Telegram"}},
    {"statusBound",
     {"已绑定 agent: %s",
      "バインド済みエージェント: %s",
      "Agent lié : %s",
      "Bound agent: %s"}},
    {"statusUnbound",
     {"未绑定 agent",
      "エージェント未バインド",
      "Aucun agent lié",
      "No agent bound"}},
    {"selectAgent",
     {"🤖 选择 Agent:",
      "🤖 エージェントを選択:",
      "🤖 Sélectionner un agent :",
      "🤖 Select Agent:"}},
    {"noAgents",
     {"暂无活跃 agent",
      "アクティブなエージェントがありません",
      "Aucun agent actif",
      "No active agents"}},
    {"agentNotFound",
     {"⚠️ Agent 未找到",
      "⚠️ エージェントが見つかりません",
      "⚠️ Agent introuvable",
      "⚠️ Agent not found"}},
    {"gwOn",
     {"✅ 开启",
      "✅ 有効",
      "✅ Activé",
      "✅ On"}},
    {"gwOff",
     {"❌ 关闭",
      "❌ 無効",
      "❌ Désactivé",
      "❌ Off"}},
    {"agentDetail",
     {"🤖 %s\n\nID: %s\nTitle: %s\nType: %s\n本地网关: %s\n代理: %s",
      "🤖 %s\n\nID: %s\nTitle: %s\nType: %s\nローカルGW: %s\nプロキシ: %s",
      "🤖 %s\n\nID: %s\nTitle: %s\nType: %s\nGateway local: %s\nProxy: %s",
      "🤖 %s\n\nID: %s\nTitle: %s\nType: %s\nLocal GW: %s\nProxy: %s"}},
    {"providerLabel",
     {"\n供应商: %s",
      "\nプロバイダー: %s",
      "\nFournisseur : %s",
      "\nProvider: %s"}},
    {"modelLabel",
     {"\n模型: %s",
      "\nモデル: %s",
      "\nModèle : %s",
      "\nModel: %s"}},
    {"defaultVal",
     {"(默认)",
      "(デフォルト)",
      "(par défaut)",
      "(default)"}},
    {"btnSwitch",
     {"💬 切换到此对话",
      "💬 このエージェントに切替",
      "💬 Passer à cet agent",
      "💬 Switch to this agent"}},
    {"btnCLI",
     {"🖥 打开 CLI",
      "🖥 CLIを開く",
      "🖥 Ouvrir CLI",
      "🖥 Open CLI"}},
    {"btnOpenTerminal",
     {"🔗 打开终端",
      "🔗 ターミナルを開く",
      "🔗 Ouvrir terminal",
      "🔗 Open Terminal"}},
    {"btnRestart",
     {"🔄 重启 Agent",
      "🔄 エージェントを再起動",
      "🔄 Redémarrer l'agent",
      "🔄 Restart Agent"}},
    {"btnSummary",
     {"📋 Summary",
      "📋 Summary",
      "📋 Summary",
      "📋 Summary"}},
    {"btnCompact",
     {"🗜 Compact",
      "🗜 Compact",
      "🗜 Compact",
      "🗜 Compact"}},
    {"summaryRunning",
     {"⏳ 正在生成 summary，请稍候...",
      "⏳ summary を生成中...",
      "⏳ Génération du résumé...",
      "⏳ Generating summary, please wait..."}},
    {"compactSent",
     {"✅ 已发送 /compact 给 agent",
      "✅ /compact を送信しました",
      "✅ /compact envoyé à l'agent",
      "✅ /compact sent to agent"}},
    {"btnBack",
     {"↩️ 返回",
      "↩️ 戻る",
      "↩️ Retour",
      "↩️ Back"}},
    {"restartOK",
     {"✅ `%s` 已重启",
      "✅ `%s` を再起動しました",
      "✅ `%s` redémarré",
      "✅ `%s` restarted"}},
    {"restartFail",
     {"❌ 重启失败: %v",
      "❌ 再起動失敗: %v",
      "❌ Échec du redémarrage : %v",
      "❌ Restart failed: %v"}},
    {"switchOK",
     {"✅ 已切换到 `%s`\n后续消息将发送给此 agent。",
      "✅ `%s` に切り替えました\n以降のメッセージはこのエージェントに送られます。",
      "✅ Basculé vers `%s`\nLes prochains messages seront envoyés à cet agent.",
      "✅ Switched to `%s`\nFuture messages will go to this agent."}},
    {"selectProvider",
     {"⚙️ %s — 选择供应商\n当前: %s / %s",
      "⚙️ %s — プロバイダーを選択\n現在: %s / %s",
      "⚙️ %s — Sélectionner fournisseur\nActuel : %s / %s",
      "⚙️ %s — Select Provider\nCurrent: %s / %s"}},
    {"selectModel",
     {"⚙️ %s — %s — 选择模型",
      "⚙️ %s — %s — モデルを選択",
      "⚙️ %s — %s — Sélectionner modèle",
      "⚙️ %s — %s — Select Model"}},
    {"providerNotFound",
     {"⚠️ 供应商不存在",
      "⚠️ プロバイダーが見つかりません",
      "⚠️ Fournisseur introuvable",
      "⚠️ Provider not found"}},
    {"modelUpdated",
     {"✅ 已更新 `%s`\n供应商: %s\n模型: %s",
      "✅ `%s` を更新しました\nプロバイダー: %s\nモデル: %s",
      "✅ `%s` mis à jour\nFournisseur : %s\nModèle : %s",
      "✅ Updated `%s`\nProvider: %s\nModel: %s"}},
    {"modelUpdateFail",
     {"❌ 更新失败: %v",
      "❌ 更新失敗: %v",
      "❌ Échec de la mise à jour : %v",
      "❌ Update failed: %v"}},
    {"cmdDescHelp",
     {"显示帮助信息",
      "ヘルプを表示",
      "Afficher l'aide",
      "Show help"}},
    {"cmdDescStart",
     {"开始对话",
      "会話を始める",
      "Démarrer",
      "Start chatting"}},
    {"cmdDescAgents",
     {"列出所有 agent",
      "エージェント一覧",
      "Lister les agents",
      "List all agents"}},
    {"cmdDescAdmin",
     {"管理当前绑定的 agent",
      "バインド中のエージェントを管理",
      "Gérer l'agent lié",
      "Manage bound agent"}},
    {"cmdDescModel",
     {"配置当前 agent 的供应商和模型",
      "供給業者とモデルを設定",
      "Configurer fournisseur et modèle",
      "Configure provider & model"}},
    {"cmdDescStatus",
     {"查看当前状态",
      "現在の状態を確認",
      "Voir le statut",
      "Check status"}},
};
// clang-format on

const std::map<std::string_view, const tgTextEntry*>& tgTextIndex() {
  static const auto index = [] {
    std::map<std::string_view, const tgTextEntry*> m;
    for (const auto& e : kTGTexts) m[e.key] = &e;
    return m;
  }();
  return index;
}

}  // namespace

std::string tgLang(std::string_view code) {
  std::string c = toLowerASCII(trimSpace(code));
  if (c.starts_with("zh")) return "zh-CN";
  if (c.starts_with("ja")) return "ja";
  if (c.starts_with("fr")) return "fr";
  return "en";
}

std::string tgT(std::string_view code, std::string_view key) {
  const auto& index = tgTextIndex();
  auto it = index.find(key);
  if (it == index.end()) return std::string(key);
  std::string lang = tgLang(code);
  size_t slot = lang == "zh-CN" ? 0 : lang == "ja" ? 1 : lang == "fr" ? 2 : 3;
  std::string_view text = it->second->texts[slot];
  if (text.empty()) text = it->second->texts[3];
  if (text.empty()) return std::string(key);
  return std::string(text);
}

size_t tgTextCount() { return std::size(kTGTexts); }

std::string tgFill(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'v')) {
      out += next < values.size() ? values[next] : std::string("%!") + format[i + 1] + "(MISSING)";
      ++next;
      ++i;
      continue;
    }
    out.push_back(format[i]);
  }
  return out;
}

}  // namespace zanu
