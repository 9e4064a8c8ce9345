#include "relay/reply_mirror.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <sys/stat.h>

#include "base/credential_mask.h"
#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "gateway/history_files.h"
#include "gateway/value_helpers.h"

namespace zanu {

namespace {

Json mirrorHeaders(const std::map<std::string, std::vector<std::string>>& headers) {
  Json out = Json::object();
  std::map<std::string, std::vector<std::string>> sorted(headers.begin(), headers.end());
  for (const auto& [name, values] : sorted) {
    Json list = Json::array();
    bool secret = aiGatewayMirrorCredentialHeader(name);
    for (const auto& v : values) list.push_back(secret ? maskCredential(v) : v);
    out[name] = std::move(list);
  }
  return out;
}

std::string mirrorFileStamp(TimePoint t) {
  auto ns = unixNanos(t);
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) frac += 1000000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, frac);
}

void writeMirror(const aiGatewayMirrorRequest& req, int statusCode, const Headers& replyHeaders,
                 std::string_view replyBody, const aiGatewayParsedReply& parsed, const aiGatewayReplySnapshot& reply) {
  std::string dir = aiGatewayReplyMirrorDir(req.agent);
  if (dir.empty()) {
    logf("[reply-mirror] mkdir failed agent={} dir={} err={}", quoteQ(req.agent), quoteQ(dir), "invalid agent id");
    return;
  }
  TimePoint now = nowTime();
  std::string name = aiGatewayMirrorSafeFileSegment(req.turnID, "noturn") + "_" +
                     aiGatewayMirrorSafeFileSegment(req.requestID, "noreq") + "_" + mirrorFileStamp(now) + ".json";
  std::string path = pathJoin({dir, name});

  Json rec = Json::object();
  rec["mirrored_at"] = formatRFC3339Nano(now);
  rec["agent_id"] = req.agent;
  rec["turn_id"] = req.turnID;
  rec["request_id"] = req.requestID;
  rec["conversation_id"] = req.conversationID;
  rec["provider"] = req.provider;
  rec["model"] = req.model;
  rec["method"] = req.method;
  rec["url"] = req.url;
  rec["status_code"] = statusCode;
  rec["status"] = statusCode < 400 ? "completed" : "failed";
  int64_t latency = 0;
  if (req.startedAt != TimePoint{}) {
    latency = std::chrono::duration_cast<std::chrono::milliseconds>(now - req.startedAt).count();
  }
  rec["latency_ms"] = latency;
  if (!req.question.empty()) rec["question"] = req.question;
  rec["request_headers"] = mirrorHeaders(req.headers);
  rec["request_body"] = req.body;
  rec["response_headers"] = mirrorHeaders(replyHeaders.all());
  rec["response_body"] = std::string(replyBody);
  rec["parsed_thinking"] = parsed.thinking;
  rec["parsed_answer"] = parsed.answer;
  if (parsed.toolCalls.empty()) {
    rec["parsed_tool_calls"] = nullptr;
  } else {
    Json calls = Json::array();
    for (const auto& c : parsed.toolCalls) calls.push_back(c.toJson());
    rec["parsed_tool_calls"] = std::move(calls);
  }
  rec["parsed_usage"] = parsed.usage.is_object() ? parsed.usage : Json::object();
  rec["reply_snapshot"] = reply.toJson();

  std::string bytes;
  try {
    bytes = toJSONIndent(rec, false);
  } catch (const std::exception& e) {
    logf("[reply-mirror] marshal failed agent={} turn={} err={}", req.agent, req.turnID, e.what());
    return;
  }
  // The mirror folder is in the agent's workspace: made and written without following a link.
  auto place = aiGatewayHistoryPlace(req.agent, "reply_mirror/" + name);
  if (!place) return;
  if (auto st = writeForeignFile(*place, bytes, {.mode = 0600, .dirMode = 0700}); !st) {
    logf("[reply-mirror] write failed agent={} path={} err={}", req.agent, path, st.error().message);
    return;
  }
  logf("[reply-mirror] wrote agent={} turn={} req={} status_code={} resp_bytes={} items={} tools={} path={}", req.agent,
       req.turnID, req.requestID, statusCode, replyBody.size(), reply.items.size(), reply.tool_calls.size(), path);
}

}  // namespace

bool aiGatewayReplyMirrorEnabled() {
  std::string v = toLowerASCII(trimSpace(getEnv("ZANU_GATEWAY_REPLY_MIRROR").value_or("")));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string aiGatewayReplyMirrorDir(std::string_view agent) {
  std::string h = aiGatewayHistoryDir(agent);
  return h.empty() ? h : pathJoin({h, "reply_mirror"});
}

std::string aiGatewayMirrorSafeFileSegment(std::string_view text, std::string_view fallback) {
  std::string t = trimSpace(text);
  if (t.empty()) return std::string(fallback);
  std::string out;
  size_t count = 0;
  for (const RuneStep& r : runesOf(t)) {
    if (count >= 64) break;
    char32_t c = r.rune;
    bool keep = r.valid && c < 0x80 &&
                ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                 c == '_');
    out.push_back(keep ? static_cast<char>(c) : '_');
    ++count;
  }
  return out;
}

bool aiGatewayMirrorCredentialHeader(std::string_view name) {
  std::string n = toLowerASCII(trimSpace(name));
  for (std::string_view exact : {"authorization", "x-api-key", "api-key", "x-goog-api-key", "proxy-authorization",
                                 "cookie", "set-cookie"}) {
    if (n == exact) return true;
  }
  for (std::string_view part : {"key", "token", "secret", "auth"}) {
    if (containsStr(n, part)) return true;
  }
  return false;
}

void aiGatewayWriteReplyMirror(const aiGatewayMirrorRequest* req, int statusCode, const Headers& replyHeaders,
                               std::string_view replyBody, const aiGatewayParsedReply& parsed,
                               const aiGatewayReplySnapshot& reply) {
  if (req == nullptr || !aiGatewayReplyMirrorEnabled()) return;
  try {
    writeMirror(*req, statusCode, replyHeaders, replyBody, parsed, reply);
  } catch (const std::exception& e) {
    logf("[reply-mirror] panic agent={} turn={}: {}", req->agent, req->turnID, e.what());
  } catch (...) {
    logf("[reply-mirror] panic agent={} turn={}: unknown error", req->agent, req->turnID);
  }
}

}  // namespace zanu
