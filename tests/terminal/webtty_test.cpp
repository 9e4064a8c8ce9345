#include <future>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "terminal/fake_tty.h"
#include "terminal/webtty.h"

namespace zanu {
namespace {

using test::eventually;
using test::FakeMaster;
using test::FakeSlave;

const std::string kESC = "\x1b";

// A running WebTTY over in-memory sides.
struct Session {
  std::shared_ptr<FakeMaster> master = std::make_shared<FakeMaster>();
  std::shared_ptr<FakeSlave> slave = std::make_shared<FakeSlave>();
  Context ctx;
  std::future<Error> result;

  void start(std::vector<webtty::Option> opts) {
    auto t = webtty::New(master, slave, opts);
    ASSERT_TRUE(t.has_value());
    auto tty = *t;
    result = std::async(std::launch::async, [tty, c = ctx] { return tty->Run(c); });
  }
  bool ended() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // Frames to the client after the first `skip`.
  std::vector<std::string> sentAfter(size_t skip) {
    auto all = master->sent.items();
    return std::vector<std::string>(all.begin() + std::min(skip, all.size()), all.end());
  }
  ~Session() {
    ctx.cancel();
    master->incoming.close();
    slave->output.close();
    if (result.valid()) result.wait();
  }
};

TEST(WebTTY, InitializeMessagesInOrderBeforeOutput) {
  Json prefs = Json::object();
  prefs["copy-on-select"] = true;
  prefs["use-default-window-copy"] = true;
  prefs["ctrl-c-copy"] = true;
  prefs["ctrl-v-paste"] = true;
  prefs["font-size"] = 10;
  prefs["foreground-color"] = "#c0c0c0";
  Session s;
  s.start({webtty::WithWindowTitle("w-1001"), webtty::WithPermitWrite(), webtty::WithReconnect(30),
           webtty::WithMasterPreferences(prefs)});
  s.slave->output.push("hello");
  ASSERT_TRUE(eventually([&] { return s.master->sent.size() >= 4; }));
  EXPECT_EQ(s.master->sent.items(),
            (std::vector<std::string>{
                "3w-1001", "530",
                R"(4{"copy-on-select":true,"use-default-window-copy":true,"ctrl-c-copy":true,"ctrl-v-paste":true,"font-size":10,"foreground-color":"#c0c0c0"})",
                "1" + base64Encode("hello")}));
}

TEST(WebTTY, TitleAloneWhenNoReconnectOrPreferences) {
  Session s;
  s.start({webtty::WithReconnect(0)});
  s.master->incoming.push("2");
  ASSERT_TRUE(eventually([&] { return s.master->sent.size() >= 2; }));
  EXPECT_EQ(s.master->sent.items(), (std::vector<std::string>{"3", "2"}));
}

// Client messages: what reaches the process, what is resized, and whether the session ends.
struct ClientCase {
  const char* name;
  bool permitWrite;
  std::vector<std::string> messages;
  std::vector<std::string> written;  // slave writes
  std::vector<std::string> resizes;
  std::string endError;              // "" = stays open; prefix match otherwise
  std::string logged;                // a line that must be logged ("" = no webtty-input line)
};

const std::vector<ClientCase> kClientCases = {
    {"input written as is", true, {"1ls\r"}, {"ls\r"}, {}, "", R"([webtty-input] len=3 raw="ls\r")"},
    {"input without line end not logged", true, {"1abc"}, {"abc"}, {}, "", ""},
    {"empty input ignored", true, {"1"}, {}, {}, "", ""},
    {"input refused without permit write", false, {"1ls\r"}, {}, {}, "", ""},
    {"only mouse and device answers", true,
     {"1" + kESC + "[<0;10;5M" + kESC + "[M !!" + kESC + "[?1;2c" + kESC + "[>0;276;0c"}, {}, {}, "", ""},
    {"filtered around text", true, {"1a" + kESC + "[<35;1;1mb" + kESC + "[?6cc\n"}, {"abc\n"}, {}, "",
     R"([webtty-input] len=4 raw="abc\n")"},
    {"resize truncates toward zero", true, {R"(3{"columns": 120.9, "rows": 40})"}, {}, {"120x40"}, "", ""},
    {"resize keys without case", true, {R"(3{"COLUMNS": 80, "Rows": 24, "other": "x"})"}, {}, {"80x24"}, "", ""},
    {"resize with no keys asks for 0x0", true, {"3{}"}, {}, {"0x0"}, "", ""},
    {"resize ignored without permit write", false, {R"(3{"columns": 23, "rows": 7})", "3{}"}, {}, {}, "", ""},
    {"resize without payload", true, {"3"}, {}, {},
     "received malformed remote command for terminal resize: empty payload", ""},
    {"resize that does not decode", true, {"3{"}, {}, {}, "received malformed data for terminal resize: ", ""},
    {"resize of wrong type", true, {R"(3{"columns":"wide"})"}, {}, {}, "received malformed data for terminal resize: ",
     ""},
    {"type 0", true, {"0" + kESC + "[0c"}, {}, {}, "unknown message type `0`", ""},
    {"type 4", true, {"4{}"}, {}, {}, "unknown message type `4`", ""},
    {"type 5", true, {"5"}, {}, {}, "unknown message type `5`", ""},
    {"type 6", true, {"6"}, {}, {}, "unknown message type `6`", ""},
    {"type z", true, {"zz"}, {}, {}, "unknown message type `z`", ""},
    {"empty message", true, {""}, {}, {}, "unexpected zero length read from master", ""},
};

TEST(WebTTY, ClientMessages) {
  for (const auto& c : kClientCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    Session s;
    std::vector<webtty::Option> opts;
    if (c.permitWrite) opts.push_back(webtty::WithPermitWrite());
    s.start(opts);
    for (const auto& m : c.messages) s.master->incoming.push(m);
    if (c.endError.empty()) {
      // The pong proves the earlier messages were handled; the session is still open.
      s.master->incoming.push("2");
      ASSERT_TRUE(eventually([&] { return s.master->sent.size() >= 2; }));
      EXPECT_EQ(s.sentAfter(1), std::vector<std::string>{"2"});
      EXPECT_FALSE(s.ended());
    } else {
      ASSERT_EQ(s.result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      std::string err = s.result.get().message;
      EXPECT_EQ(err.substr(0, c.endError.size()), c.endError) << err;
      if (c.endError.back() == ' ') EXPECT_GT(err.size(), c.endError.size()) << "cause missing";
      else EXPECT_EQ(err, c.endError);
    }
    EXPECT_EQ(s.slave->written.items(), c.written);
    EXPECT_EQ(s.slave->resizes.items(), c.resizes);
    if (c.logged.empty()) EXPECT_FALSE(logs.contains("[webtty-input]")) << logs.text();
    else EXPECT_TRUE(logs.contains(c.logged)) << logs.text();
  }
}

TEST(WebTTY, ProcessOutputDropsDeviceAttributes) {
  Session s;
  s.start({});
  s.slave->output.push(kESC + "[?1;2c" + kESC + "[>0;276;0c");  // nothing else: no message
  s.slave->output.push("ab" + kESC + "[>1;10;0cde");
  s.slave->output.push(kESC + "[?6");  // a sequence split across reads is kept
  s.slave->output.push("c");
  ASSERT_TRUE(eventually([&] { return s.master->sent.size() >= 4; }));
  EXPECT_EQ(s.sentAfter(1), (std::vector<std::string>{"1" + base64Encode("abde"), "1" + base64Encode(kESC + "[?6"),
                                                     "1" + base64Encode("c")}));
}

TEST(WebTTY, EndsWhenEitherSideCloses) {
  {
    Session s;
    s.start({});
    s.slave->output.close();
    ASSERT_EQ(s.result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s.result.get().message, "slave closed");
  }
  {
    Session s;
    s.start({});
    s.master->incoming.close();
    ASSERT_EQ(s.result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s.result.get().message, "master closed");
  }
  {
    Session s;
    s.start({});
    s.ctx.cancel();
    ASSERT_EQ(s.result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s.result.get().message, "context canceled");
  }
}

TEST(WebTTY, WriteFailuresNameTheirDirection) {
  {
    Session s;
    s.master->writeError = "broken pipe";
    s.start({webtty::WithWindowTitle("t")});
    ASSERT_EQ(s.result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s.result.get().message,
              "failed to send initializing message: failed to send window title: failed to write to master: broken pipe");
  }
  {
    Session s;
    s.start({});
    ASSERT_TRUE(eventually([&] { return s.master->sent.size() >= 1; }));
    s.master->writeError = "gone";
    s.slave->output.push("x");
    ASSERT_EQ(s.result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s.result.get().message, "failed to send message to master: failed to write to master: gone");
  }
}

TEST(WebTTY, LongClientMessageCutToBuffer) {
  Session s;
  s.start({webtty::WithPermitWrite()});
  std::string payload(1500, 'a');
  s.master->incoming.push("1" + payload);
  ASSERT_TRUE(eventually([&] { return s.slave->written.size() == 1; }));
  EXPECT_EQ(s.slave->written.items()[0], payload.substr(0, 1023));
}

}  // namespace
}  // namespace zanu
