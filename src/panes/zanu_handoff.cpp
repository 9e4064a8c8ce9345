#include "panes/zanu_handoff.h"

#include "base/guarded.h"

namespace zanu {

namespace {
Guarded<ZanuHandoff> g_receiver;
}  // namespace

void setZanuHandoff(ZanuHandoff receiver) { g_receiver.set(std::move(receiver)); }

bool handOverToZanu(std::string_view session, std::string_view workspace, std::string_view text) {
  ZanuHandoff receiver = g_receiver.get();
  if (!receiver) return false;
  return receiver(session, workspace, text);
}

}  // namespace zanu
