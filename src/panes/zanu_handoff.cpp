#include "panes/zanu_handoff.h"

#include <mutex>

namespace zanu {

namespace {
std::mutex g_mu;
ZanuHandoff g_receiver;
}  // namespace

void setZanuHandoff(ZanuHandoff receiver) {
  std::lock_guard lock(g_mu);
  g_receiver = std::move(receiver);
}

bool handOverToZanu(std::string_view session, std::string_view workspace, std::string_view text) {
  ZanuHandoff receiver;
  {
    std::lock_guard lock(g_mu);
    receiver = g_receiver;
  }
  if (!receiver) return false;
  return receiver(session, workspace, text);
}

}  // namespace zanu
