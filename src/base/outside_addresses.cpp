#include "base/outside_addresses.h"

#include <array>
#include <stdexcept>

#include "base/env.h"
#include "build_settings.h"

namespace zanu {
namespace {

constexpr std::array kOutsideAddresses{
    OutsideAddressInfo{OutsideAddress::TelluxEndpoint, "ZANU_TELLUX_ENDPOINT", "https://tellux.zanu.ai"},
    OutsideAddressInfo{OutsideAddress::ZanuAIEndpoint, "ZANU_ZANUAI_ENDPOINT", "https://api.zanu.ai"},
    OutsideAddressInfo{OutsideAddress::AnthropicAPIHost, "ZANU_ANTHROPIC_API_HOST", "api.anthropic.com"},
    OutsideAddressInfo{OutsideAddress::OpenAIAPIHost, "ZANU_OPENAI_API_HOST", "api.openai.com"},
    OutsideAddressInfo{OutsideAddress::TermdCDN, "ZANU_TERMD_CDN", "https://cdn.zanu.ai/termd/v2"},
    OutsideAddressInfo{OutsideAddress::NpmRegistry, "ZANU_NPM_REGISTRY", "https://registry.npmjs.org"},
    OutsideAddressInfo{OutsideAddress::NpmMirror, "ZANU_NPM_MIRROR", "https://registry.npmmirror.com"},
    OutsideAddressInfo{OutsideAddress::PythonIndexMirror, "ZANU_PYTHON_INDEX_MIRROR",
                       "https://pypi.tuna.tsinghua.edu.cn/simple"},
    OutsideAddressInfo{OutsideAddress::HermesInstaller, "ZANU_HERMES_INSTALLER_URL",
                       "https://ghfast.top/https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh"},
    OutsideAddressInfo{OutsideAddress::HermesInstallerSHA256, "ZANU_HERMES_INSTALLER_SHA256", ""},
    OutsideAddressInfo{OutsideAddress::HermesSource, "ZANU_HERMES_SOURCE_URL",
                       "https://ghfast.top/https://github.com/NousResearch/hermes-agent/archive/refs/heads/main.tar.gz"},
    OutsideAddressInfo{OutsideAddress::HermesSourceSHA256, "ZANU_HERMES_SOURCE_SHA256", ""},
    OutsideAddressInfo{OutsideAddress::KiroInstaller, "ZANU_KIRO_INSTALLER_URL", "https://cli.kiro.dev/install"},
    OutsideAddressInfo{OutsideAddress::CursorInstaller, "ZANU_CURSOR_INSTALLER_URL", "https://cursor.com/install"},
    OutsideAddressInfo{OutsideAddress::DeepSeekAPIHost, "ZANU_DEEPSEEK_API_HOST", "api.deepseek.com"},
    OutsideAddressInfo{OutsideAddress::NodeIndexMirror, "ZANU_NODE_INDEX_MIRROR",
                       "https://npmmirror.com/mirrors/node/index.json"},
    OutsideAddressInfo{OutsideAddress::NodeIndex, "ZANU_NODE_INDEX", "https://nodejs.org/dist/index.json"},
    OutsideAddressInfo{OutsideAddress::SkillsRegistry, "ZANU_SKILLS_PUBLIC_REGISTRY", ZANU_SKILLS_REGISTRY_DEFAULT},
    OutsideAddressInfo{OutsideAddress::GoogleOAuthAuthorize, "ZANU_GOOGLE_OAUTH_BASE",
                       "https://accounts.google.com/o/oauth2/v2/auth"},
    OutsideAddressInfo{OutsideAddress::GoogleOAuthToken, "ZANU_GOOGLE_OAUTH_BASE", "https://oauth2.googleapis.com/token"},
    OutsideAddressInfo{OutsideAddress::GoogleOAuthDeviceCode, "ZANU_GOOGLE_OAUTH_BASE",
                       "https://oauth2.googleapis.com/device/code"},
    OutsideAddressInfo{OutsideAddress::GoogleOAuthRevoke, "ZANU_GOOGLE_OAUTH_BASE", "https://oauth2.googleapis.com/revoke"},
    OutsideAddressInfo{OutsideAddress::GoogleOAuthUserinfo, "ZANU_GOOGLE_OAUTH_BASE",
                       "https://openidconnect.googleapis.com/v1/userinfo"},
    OutsideAddressInfo{OutsideAddress::TelegramAPI, "ZANU_TELEGRAM_API", "https://api.telegram.org"},
    OutsideAddressInfo{OutsideAddress::CloudflareAPI, "ZANU_CLOUDFLARE_API", "https://api.cloudflare.com"},
    OutsideAddressInfo{OutsideAddress::GeminiAPIHost, "ZANU_GEMINI_API_HOST", "generativelanguage.googleapis.com"},
    OutsideAddressInfo{OutsideAddress::OpenCodeHost, "ZANU_OPENCODE_HOST", "opencode.ai"},
    OutsideAddressInfo{OutsideAddress::ChatGPTHost, "ZANU_CHATGPT_HOST", "chatgpt.com"},
    OutsideAddressInfo{OutsideAddress::WeChatAPI, "ZANU_WECHAT_API", "https://ilinkai.weixin.qq.com"},
    OutsideAddressInfo{OutsideAddress::WeChatCDN, "ZANU_WECHAT_CDN", "https://novac2c.cdn.weixin.qq.com"},
    OutsideAddressInfo{OutsideAddress::PublicIPService, "ZANU_PUBLIC_IP_URL", "https://ifconfig.me/ip"},
    OutsideAddressInfo{OutsideAddress::IPEchoService, "ZANU_IP_ECHO_URL", "https://api.myip.com"},
    OutsideAddressInfo{OutsideAddress::GeoIPService, "ZANU_GEOIP_URL", "https://api.ip.sb/geoip"},
    OutsideAddressInfo{OutsideAddress::IPEchoCNService, "ZANU_IP_ECHO_CN_URL", "https://myip.ipip.net/json"},
    OutsideAddressInfo{OutsideAddress::FrpClientInstaller, "ZANU_FRP_INSTALL_URL", "https://get.zanu.ai/frp"},
    OutsideAddressInfo{OutsideAddress::ResendAPI, "ZANU_RESEND_API", "https://api.resend.com"},
    OutsideAddressInfo{OutsideAddress::GmailAPI, "ZANU_GMAIL_API", "https://gmail.googleapis.com"},
};

}  // namespace

const OutsideAddressInfo& outsideAddressInfo(OutsideAddress id) {
  for (const auto& a : kOutsideAddresses) {
    if (a.id == id) return a;
  }
  throw std::logic_error("outside address missing from the table");
}

std::span<const OutsideAddressInfo> outsideAddressTable() { return kOutsideAddresses; }

std::string outsideAddress(OutsideAddress id) {
  const auto& info = outsideAddressInfo(id);
  // The Google rows share one override: its base plus each endpoint's own path.
  if (info.envVar == "ZANU_GOOGLE_OAUTH_BASE") {
    std::string base = envOr(info.envVar, "");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) return std::string(info.defaultValue);
    std::string_view def = info.defaultValue;
    size_t hostEnd = def.find('/', def.find("://") + 3);
    return base + std::string(def.substr(hostEnd));
  }
  std::string v = envOr(info.envVar, info.defaultValue);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace zanu
