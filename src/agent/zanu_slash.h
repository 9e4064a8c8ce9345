#pragma once
// The slash commands a user can type to a built-in agent on every road: "/compact" has the
// conversation summarised by one model call and continues from the summary, "/clear" starts a
// new, empty conversation. Both run at once instead of being queued.
#include <string>
#include <string_view>

#include "agent/zanu_conversation.h"
#include "agent/zanu_events.h"
#include "agent/zanu_request.h"
#include "base/error.h"

namespace zanu {

class zanuSession;
using ZanuSessionPtr = std::shared_ptr<zanuSession>;

inline constexpr std::string_view kZanuSummarizerPrompt =
    "你是一个对话历史压缩器。下面给你的是一个多 agent 项目经理(PM)与用户的对话、以及它调用工具的记录。请压缩成一段结构化中文摘要,必须完整保留:\n"
    "1) 用户的原始目标与核心诉求;\n2) 已做出的关键决策与结论;\n3) 已派出的任务及其当前状态(谁负责、做什么、done/test/进行中/阻塞);\n"
    "4) 未决事项、待办;\n5) 用户明确的约束、偏好与禁令。\n提炼要点、不要逐字复述,但任何任务的状态都不能遗漏。只输出摘要正文,不要前言或客套。";

// "/compact", "/clear", or "" for ordinary text (a postbox tag "📮…] " in front is removed).
std::string zanuSlashCommandText(std::string_view text);
// True when the text was a command and has been carried out. The context is the caller's: a
// caller that goes away ends a compaction's summary request.
bool runZanuSlashCommand(const ZanuContext& ctx, const ZanuSessionPtr& s, std::string_view agent,
                         std::string_view workspace, std::string_view text, const ZanuEmit& emit);
void compactZanuPane(const ZanuContext& ctx, const ZanuSessionPtr& s, std::string_view agent,
                     std::string_view workspace, const ZanuEmit& emit);
void clearZanuPane(std::string_view agent, std::string_view workspace);

void zanuWriteSlashAckStatus(std::string_view agent, std::string_view conversationID, std::string_view notice,
                             std::string_view status);
void archiveZanuSnapshots(std::string_view agent);
Result<std::string> zanuSummarizeViaGateway(const ZanuContext& ctx, std::string_view agent,
                                            std::string_view conversationID, std::string_view model,
                                            std::string_view rendered);
std::string zanuResponseText(const Json& reply);
std::string zanuRenderHistoryForCompaction(const ZanuMessages& messages);

}  // namespace zanu
