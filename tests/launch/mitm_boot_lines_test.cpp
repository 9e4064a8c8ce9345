#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "launch/mitm_boot_lines.h"
#include "launch/pane_env.h"
#include "mitm/server.h"
#include "mitm/start_mitm.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(MitmAgentProxyBootLines, OnlyWhileTheProxyRuns) {
  test::TempHome home;
  home.initDatabase();
  setMitmAgentProxyBootLinesForTest(std::nullopt);
  EXPECT_TRUE(mitmAgentProxyBootLines(true).empty());

  ASSERT_TRUE(mkdirAll(home.stateRoot() + "/mitm", 0700));
  ASSERT_TRUE(writeFileAtomic(home.stateRoot() + "/mitm/config.json",
                              R"({"enabled":true,"http_connect_listen":"127.0.0.1:0","hosts":{"whitelist":["localhost"]}})", 0644));
  startMITM();
  ASSERT_NE(runningMITMServer(), nullptr);
  // The address is the one the proxy bound (the configured port 0 is never handed out).
  const std::string p = "\"http://${X_AGENT_SHORT_ID}:${ZANU_MITM_PROXY_SECRET}@127.0.0.1:" +
                        std::to_string(runningMITMServer()->httpPort()) + "\"";
  EXPECT_EQ(mitmAgentProxyBootLines(true),
            (std::vector<std::string>{"export HTTPS_PROXY=" + p, "export HTTP_PROXY=" + p, "export ALL_PROXY=" + p,
                                      "export https_proxy=" + p, "export http_proxy=" + p, "export all_proxy=" + p,
                                      "export NODE_EXTRA_CA_CERTS=\"" + home.stateRoot() + "/db/mitm-ca.crt\"",
                                      "export NO_PROXY=\"localhost,127.0.0.1,::1\"", "export no_proxy=\"localhost,127.0.0.1,::1\""}));
  EXPECT_TRUE(mitmAgentProxyBootLines(false).empty());

  // The pane's secrets file carries the proxy password of its own short id.
  paneStartRecord rec;
  rec.target = "w-1002:main.0";
  rec.agentType = "gemini";
  rec.useMitm = true;
  auto script = buildPaneBootScript(rec, "");
  EXPECT_EQ(script.secrets["ZANU_MITM_PROXY_SECRET"], runningMITMServer()->proxySecret("w-1002")) << script.text;
  EXPECT_NE(script.text.find("export HTTPS_PROXY=" + p), std::string::npos);
  rec.useMitm = false;
  auto without = buildPaneBootScript(rec, "");
  EXPECT_FALSE(without.secrets.contains("ZANU_MITM_PROXY_SECRET"));
  EXPECT_EQ(without.text.find("HTTPS_PROXY"), std::string::npos);
  resetMITMForTest();
}

}  // namespace
}  // namespace zanu
