#include "gateway/block_reply.h"

#include "base/json.h"

namespace zanu {

std::string blockReplyBody(const std::string& provider, const std::string& rule, const std::string& reason) {
  std::string message = "zanu-mitm: blocked by rule " + (rule.empty() ? std::string("(unspecified)") : rule) +
                        " \u2014 " + (reason.empty() ? std::string("preventive policy hit") : reason);
  Json body = Json::object();
  if (provider == "openai") {
    Json err = Json::object();
    err["code"] = "zanu_mitm_blocked";
    err["message"] = message;
    err["param"] = nullptr;
    err["type"] = "rate_limit_exceeded";
    body["error"] = std::move(err);
  } else if (provider == "anthropic") {
    Json err = Json::object();
    err["message"] = message;
    err["type"] = "rate_limit_error";
    body["error"] = std::move(err);
    body["type"] = "error";
  } else {
    body["code"] = "zanu_mitm_blocked";
    body["error"] = "rate_limit_exceeded";
    body["message"] = message;
  }
  return toJSON(body);
}

}  // namespace zanu
