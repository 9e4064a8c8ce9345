#include "base/outside_addresses.h"

#include <array>
#include <stdexcept>

#include "base/env.h"

namespace zanu {
namespace {

constexpr std::array kOutsideAddresses{
    OutsideAddressInfo{OutsideAddress::TelluxEndpoint, "ZANU_TELLUX_ENDPOINT", "http://tellux.zanu.ai"},
    OutsideAddressInfo{OutsideAddress::ZanuAIEndpoint, "ZANU_ZANUAI_ENDPOINT", "https://api.zanu.ai"},
    OutsideAddressInfo{OutsideAddress::OpenAIAPIHost, "ZANU_OPENAI_API_HOST", "api.openai.com"},
};

}  // namespace

const OutsideAddressInfo& outsideAddressInfo(OutsideAddress id) {
  for (const auto& a : kOutsideAddresses) {
    if (a.id == id) return a;
  }
  throw std::logic_error("outside address missing from the table");
}

std::string outsideAddress(OutsideAddress id) {
  const auto& info = outsideAddressInfo(id);
  std::string v = envOr(info.envVar, info.defaultValue);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

}  // namespace zanu
