#include "history/usage_logs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "gateway/history_files.h"

namespace zanu {

namespace {

std::mutex& usageLogMu() {
  static std::mutex mu;
  return mu;
}

std::mutex& compositionLogMu() {
  static std::mutex mu;
  return mu;
}

void appendLine(std::string_view agent, const char* fileName, std::mutex& mu, const Json& record) {
  std::string line = toJSON(record) + "\n";
  std::lock_guard lock(mu);
  std::string dir = aiGatewayHistoryDir(trimSpace(agent));
  if (dir.empty() || !mkdirAll(dir, 0755)) return;
  std::string path = pathJoin({dir, fileName});
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write per line, so a line is never split around another writer's.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string stampIfBlank(const std::string& ts) {
  return isBlank(ts) ? formatRFC3339Nano(nowTime(), true) : ts;
}

}  // namespace

Json agentUsageLogRecord::toJson() const {
  Json j = Json::object();
  j["ts"] = ts;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("conversation_id", conversation_id);
  text("turn_id", turn_id);
  text("request_id", request_id);
  text("provider", provider);
  text("model", model);
  text("status", status);
  if (status_code != 0) j["status_code"] = status_code;
  j["reply_start_ms"] = reply_start_ms;
  j["latency_ms"] = latency_ms;
  j["input_tokens"] = input_tokens;
  j["output_tokens"] = output_tokens;
  j["cache_read_input_tokens"] = cache_read_input_tokens;
  j["cache_creation_input_tokens"] = cache_creation_input_tokens;
  j["total_tokens"] = total_tokens;
  if (cost_credit != 0) j["cost_credit"] = cost_credit;
  return j;
}

Json agentCompositionRecord::toJson() const {
  Json j = Json::object();
  j["ts"] = ts;
  if (!request_id.empty()) j["request_id"] = request_id;
  j["system_hash"] = system_hash;
  j["tools_hash"] = tools_hash;
  j["first_msg_hash"] = first_msg_hash;
  j["tools_count"] = tools_count;
  j["msg_count"] = msg_count;
  j["system_est"] = system_est;
  j["tools_est"] = tools_est;
  j["history_est"] = history_est;
  j["input_tokens"] = input_tokens;
  j["cache_read_input_tokens"] = cache_read_input_tokens;
  j["hit_rate"] = hit_rate;
  return j;
}

agentCompositionRecord agentCompositionFromBody(const Json& body) {
  agentCompositionRecord r;
  if (!body.is_object()) return r;
  const Json none;
  const Json* system = getMember(body, "system");
  const Json* tools = getMember(body, "tools");
  const Json* messages = getMember(body, "messages");
  r.system_hash = hashJSON(system ? *system : none);
  r.tools_hash = hashJSON(tools ? *tools : none);
  if (messages && messages->is_array() && !messages->empty()) r.first_msg_hash = hashJSON(messages->front());
  if (tools && tools->is_array()) r.tools_count = static_cast<int64_t>(tools->size());
  if (messages && messages->is_array()) r.msg_count = static_cast<int64_t>(messages->size());
  r.system_est = estJSONTokens(system ? *system : none);
  r.tools_est = estJSONTokens(tools ? *tools : none);
  r.history_est = estJSONTokens(messages ? *messages : none);
  return r;
}

void aiGatewayAppendUsageLog(std::string_view agent, agentUsageLogRecord record) {
  if (isBlank(agent)) return;
  record.ts = stampIfBlank(record.ts);
  appendLine(agent, "usage.jsonl", usageLogMu(), record.toJson());
}

void aiGatewayAppendComposition(std::string_view agent, agentCompositionRecord record) {
  if (isBlank(agent)) return;
  record.ts = stampIfBlank(record.ts);
  appendLine(agent, "composition.jsonl", compositionLogMu(), record.toJson());
}

std::string hashJSON(const Json& v) {
  if (v.is_null() || v.is_discarded()) return "";
  std::string enc = toJSONSorted(v);
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : enc) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

int64_t estJSONTokens(const Json& v) {
  if (v.is_null() || v.is_discarded()) return 0;
  std::string enc = toJSONSorted(v);
  int64_t narrow = 0, wide = 0;
  for (size_t i = 0; i < enc.size();) {
    DecodedRune r = decodeRune(enc, i);
    char32_t c = r.valid ? r.rune : 0xFFFD;
    (c >= 0x2E80 ? wide : narrow)++;
    i += r.size == 0 ? 1 : r.size;
  }
  int64_t est = narrow / 4 + static_cast<int64_t>(static_cast<double>(wide) / 1.5);
  if (est == 0 && !enc.empty()) est = 1;
  return est;
}

}  // namespace zanu
