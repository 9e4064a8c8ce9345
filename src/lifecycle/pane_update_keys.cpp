#include "lifecycle/pane_update_keys.h"

namespace zanu {

const std::set<std::string, std::less<>>& paneUpdatableKeys() {
  static const std::set<std::string, std::less<>> kKeys = {
      "title",          "agent_duty",        "config",           "common_prompt",
      "termd_preview",  "default_model",     "trust_level",      "tg_token",
      "tg_chat_id",     "tg_enable",         "active",           "allow_all_actions",
      "reply_in_chinese", "use_custom_gateway", "use_mitm",      "use_proxy",
      "runtime_ai",     "private_mode",      "allowed_users",    "preview",
      "agent_type",
  };
  return kKeys;
}

}  // namespace zanu
