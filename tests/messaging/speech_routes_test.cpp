#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "core/state_paths.h"
#include "core/tokens.h"
#include "messaging/im_voice.h"
#include "messaging/speech_routes.h"
#include "messaging/tg_pane_bots.h"
#include "support/eventually.h"
#include "support/fake_peer.h"
#include "support/fake_upstream.h"
#include "support/log_capture.h"
#include "support/http_test_client.h"
#include "support/route_server.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

class SpeechRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.initDatabase();
    server_.emplace(registerMessagingRoutes);
  }
  void TearDown() override { unsetEnv("ZANU_CLOUDFLARE_API"); }
  // Adds keys to global.json, keeping the access token the route server saved there.
  void setGlobal(const Json& add) {
    Json g = parseJSONObject(readFile(statePaths().globalJSONPath).value_or("{}"));
    for (auto& [k, v] : add.items()) g[k] = v;
    ASSERT_TRUE(writeFileAtomic(statePaths().globalJSONPath, toJSON(g)).has_value());
  }
  test::TestResponse upload(const std::string& filename, const std::string& audio,
                            const std::string& query = "") {
    std::string type;
    std::string body = imMultipartFileBody("file", filename, audio, type);
    test::TestRequest req;
    req.method = "POST";
    req.target = "/api/stt" + query;
    req.body = body;
    req.headers.push_back({"Content-Type", type});
    return server_->request(req);
  }
  static std::string detail(const test::TestResponse& r) { return getString(parseJSONObject(r.body), "detail"); }

  test::TempHome home_;
  std::optional<test::RouteServer> server_;
};

TEST_F(SpeechRoutesTest, STTRefusalsAndTheOpenAICompatiblePath) {
  auto get = server_->call("GET", "/api/stt");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(detail(get), "method not allowed");
  std::string type;
  std::string noFile = "--b\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nx\r\n--b--\r\n";
  test::TestRequest req;
  req.method = "POST";
  req.target = "/api/stt";
  req.body = noFile;
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=b"});
  auto missing = server_->request(req);
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(detail(missing), "file field required");
  auto none = upload("clip.ogg", "OGG");
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(detail(none), "no openai-compatible provider configured for stt");

  test::FakePeer fake;
  fake.reply("/v1/audio/transcriptions", 200, R"({"text":" hello there ","x":1})");
  setGlobal({{"providers",
              {{"default", {{"stt", "oa"}}},
               {"items", Json::array({{{"key", "oa"}, {"url", fake.url("/v1/")}, {"apiKey", "k"},
                                       {"protocol", "openai"}, {"defaultModel", "gpt-4o"}}})}}}});
  auto ok = upload("a/b/clip.ogg", "OGGBYTES");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"text":" hello there ","x":1})");
  ASSERT_EQ(fake.calls().size(), 1u);
  auto call = fake.calls()[0];
  EXPECT_EQ(call.path, "/v1/audio/transcriptions");
  EXPECT_EQ(call.bearer, "k");
  EXPECT_NE(call.body.find("name=\"file\"; filename=\"clip.ogg\""), std::string::npos);
  EXPECT_NE(call.body.find("OGGBYTES"), std::string::npos);
  EXPECT_NE(call.body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);
  EXPECT_EQ(call.body.find("name=\"language\""), std::string::npos);

  fake.reply("/v1/audio/transcriptions", 429, "slow");
  auto limited = upload("clip.ogg", "OGG", "?language=fr");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(detail(limited), "upstream 429: slow");
  EXPECT_NE(fake.calls().back().body.find("name=\"language\"\r\n\r\nfr\r\n"), std::string::npos);
}

TEST_F(SpeechRoutesTest, STTThroughCloudflare) {
  setGlobal({{"providers", {{"default", {{"stt", " CF-AI "}}}, {"items", Json::array({{{"key", "x"}}})}}}});
  auto noCreds = upload("v.ogg", "OGG");
  EXPECT_EQ(noCreds.status, 500);
  EXPECT_EQ(detail(noCreds), "cloudflare credentials missing (.cf.prod.account_id + api_token)");

  test::FakePeer cf;
  cf.answer(200, R"({"success":true,"result":{"text":"bonjour"},"errors":[]})");
  setEnv("ZANU_CLOUDFLARE_API", cf.url());
  setGlobal({{"cf", {{"prod", {{"account_id", "acc1"}, {"api_token", "cft"}}}}}});
  auto ok = upload("v.ogg", "OGGBYTES");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(parseJSONObject(ok.body), Json::parse(R"({"text":"bonjour"})"));
  ASSERT_EQ(cf.calls().size(), 1u);
  EXPECT_EQ(cf.calls()[0].path, "/client/v4/accounts/acc1/ai/run/@cf/openai/whisper");
  EXPECT_EQ(cf.calls()[0].bearer, "cft");
  EXPECT_EQ(cf.calls()[0].body, "OGGBYTES");

  auto bad = upload("v.ogg", "OGG", "?model=@cf/../../user/tokens");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(detail(bad), "invalid model");
  EXPECT_EQ(cf.calls().size(), 1u);
  cf.answer(200, R"({"success":false,"errors":[{"message":"quota"}]})");
  auto failed = upload("v.ogg", "OGG");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(detail(failed), "cloudflare reported failure: quota");
}

// The upstream call is the request's: a client that leaves lets it go at once instead of holding
// it up to its 60 s limit. Both services: Cloudflare and an OpenAI-compatible provider.
TEST_F(SpeechRoutesTest, STTUpstreamCallEndsWhenTheClientLeaves) {
  for (bool cloudflare : {false, true}) {
    SCOPED_TRACE(cloudflare ? "cloudflare" : "openai-compatible");
    test::FakeUpstream up;
    test::FakeReply held = test::FakeUpstream::json(200, R"({"success":true,"result":{"text":"late"}})");
    held.holdAfterChunks = 0;
    up.script({held});
    if (cloudflare) {
      setEnv("ZANU_CLOUDFLARE_API", up.url());
      setGlobal({{"providers", {{"default", {{"stt", "cloudflare"}}}, {"items", Json::array({{{"key", "x"}}})}}},
                 {"cf", {{"prod", {{"account_id", "acc1"}, {"api_token", "cft"}}}}}});
    } else {
      setGlobal({{"providers",
                  {{"default", {{"stt", "oa"}}},
                   {"items", Json::array({{{"key", "oa"}, {"url", up.url() + "/v1"}, {"apiKey", "k"}, {"protocol", "openai"}}})}}}});
    }
    test::LogCapture logs;
    {
      std::string type;
      std::string body = imMultipartFileBody("file", "v.ogg", "OGG", type);
      test::TestConnection c(server_->port());
      ASSERT_TRUE(c.sendRaw("POST /api/stt HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + getFirstToken() +
                            "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body));
      ASSERT_TRUE(test::eventually([&] { return up.hits() == 1; }));
      c.close();
    }
    EXPECT_TRUE(test::eventually([&] { return logs.contains(cloudflare ? "[stt] cloudflare error" : "[stt] upstream"); }))
        << logs.text();
    up.release();
  }
}

TEST(SpeechNamesTest, Table) {
  EXPECT_EQ(sttUpstreamURL("https://h/v1/"), "https://h/v1/audio/transcriptions");
  EXPECT_EQ(sttUpstreamURL("https://h"), "https://h/v1/audio/transcriptions");
  EXPECT_EQ(safeFilename(""), "audio.m4a");
  EXPECT_EQ(safeFilename("x/y\\z.wav"), "z.wav");
  for (const char* ok : {"@cf/openai/whisper", "@cf/openai/whisper-large-v3_turbo"}) {
    EXPECT_TRUE(validCloudflareModel(ok)) << ok;
  }
  for (const char* bad : {"@cf/../x", "@cf/a//b", "@cf/a?b", "openai/whisper", "@cf/", "@cf/a/."}) {
    EXPECT_FALSE(validCloudflareModel(bad)) << bad;
  }
  for (const char* ok : {"zh-CN-XiaoyiNeural", "en-US-AriaNeural", "fil-PH-Angelo"}) {
    EXPECT_TRUE(validTTSVoice(ok)) << ok;
  }
  for (const char* bad : {"--proxy", "zh", "zh-", "x-CN", "zh-CN Neural", "zh-CN-../a"}) {
    EXPECT_FALSE(validTTSVoice(bad)) << bad;
  }
  EXPECT_EQ(cutUTF8Bytes("ab中", 4), "ab");
  EXPECT_EQ(cutUTF8Bytes("ab中", 5), "ab中");
}

class TTSRouteTest : public SpeechRoutesTest {
 protected:
  void SetUp() override {
    oldTmp_ = getEnv("TMPDIR");
    setEnv("TMPDIR", home_.root() + "/tmp");
    ASSERT_TRUE(mkdirAll(home_.root() + "/tmp", 0755).has_value());
    initStatePaths();
    SpeechRoutesTest::SetUp();
    bin_ = home_.home() + "/.local/bin";
    ASSERT_TRUE(mkdirAll(bin_, 0755).has_value());
  }
  void TearDown() override {
    if (oldTmp_) {
      setEnv("TMPDIR", *oldTmp_);
    } else {
      unsetEnv("TMPDIR");
    }
    SpeechRoutesTest::TearDown();
  }
  // A fake edge-tts that counts its runs; with fail set it prints and exits 1.
  void installFake(bool fail) {
    std::string script = "#!/bin/sh\necho run >> \"$HOME/tts-runs\"\n";
    if (fail) {
      script += "echo 'no voice here' >&2\nexit 1\n";
    } else {
      script += "out=''\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --write-media ]; then out=\"$2\"; fi\n  shift\ndone\n"
                "printf 'MP3DATA' > \"$out\"\n";
    }
    ASSERT_TRUE(writeFileAtomic(bin_ + "/edge-tts", script, 0755).has_value());
  }
  size_t runs() const {
    auto t = readFile(home_.home() + "/tts-runs").value_or("");
    return std::count(t.begin(), t.end(), '\n');
  }
  std::optional<std::string> oldTmp_;
  std::string bin_;
};

TEST_F(TTSRouteTest, SpeaksOnceAndServesTheCache) {
  EXPECT_EQ(server_->call("GET", "/api/tts").status, 400);
  EXPECT_EQ(detail(server_->call("GET", "/api/tts?text=")), "missing text");
  installFake(false);
  auto first = server_->call("GET", "/api/tts?text=hello");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "MP3DATA");
  EXPECT_EQ(first.headers.get("Content-Type"), "audio/mpeg");
  EXPECT_EQ(first.headers.get("Cache-Control"), "public, max-age=86400");
  auto second = server_->call("GET", "/api/tts?text=hello");
  EXPECT_EQ(second.body, "MP3DATA");
  EXPECT_EQ(runs(), 1u);
  std::string dir = statePaths().stateRoot + "/tts";
  EXPECT_TRUE(fileExists(dir + "/a6ab81062def526125d2b76b5e1282fd.mp3"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  test::TestRequest ranged;
  ranged.method = "GET";
  ranged.target = "/api/tts?text=hello";
  ranged.headers.push_back({"Range", "bytes=0-1"});
  auto part = server_->request(ranged);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "MP");

  EXPECT_EQ(detail(server_->call("GET", "/api/tts?text=hi&voice=--proxy")), "invalid voice");
  EXPECT_EQ(runs(), 1u);
}

TEST_F(TTSRouteTest, AFailedRunLeavesNoFileAndRunsAgain) {
  installFake(true);
  auto failed = server_->call("GET", "/api/tts?text=again");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(detail(failed), "tts failed: no voice here");
  auto again = server_->call("GET", "/api/tts?text=again");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(runs(), 2u);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(statePaths().stateRoot + "/tts")) {
    left.push_back(e.path().filename());
  }
  EXPECT_TRUE(left.empty()) << left.size();
}

// The cache answers only with files the server made in its own folder: whatever stands under a
// text's cache name in the shared temporary folder, or in the cache as anything but a file of
// the server's own (a link, a hard link to a file elsewhere, a pipe), is never served.
TEST_F(TTSRouteTest, APlantedFileNeverAnswersForAText) {
  installFake(false);
  const std::string secret = home_.home() + "/.ssh/id_rsa";
  ASSERT_TRUE(mkdirAll(pathDir(secret), 0700).has_value());
  ASSERT_TRUE(writeFileAtomic(secret, "SECRET-KEY", 0600).has_value());
  const std::string name = "a6ab81062def526125d2b76b5e1282fd.mp3";  // md5 of "zh-CN-XiaoyiNeural:hello"
  const std::string tmpCache = home_.root() + "/tmp/tts";
  const std::string cache = statePaths().stateRoot + "/tts";
  enum class Plant { HardLink, Link, Pipe, PlainFile };
  struct Case {
    const char* what;
    std::string dir;
    Plant kind;
  };
  const std::vector<Case> cases = {
      {"hard link in the temporary folder", tmpCache, Plant::HardLink},
      {"plain file in the temporary folder", tmpCache, Plant::PlainFile},
      {"hard link in the cache", cache, Plant::HardLink},
      {"link in the cache", cache, Plant::Link},
      {"pipe in the cache", cache, Plant::Pipe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(mkdirAll(c.dir, 0700).has_value());
    const std::string path = c.dir + "/" + name;
    ::unlink((cache + "/" + name).c_str());
    ::unlink(path.c_str());
    const size_t before = runs();
    switch (c.kind) {
      case Plant::HardLink: ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0); break;
      case Plant::Link: ASSERT_EQ(::symlink(secret.c_str(), path.c_str()), 0); break;
      case Plant::Pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Plant::PlainFile: ASSERT_TRUE(writeFileAtomic(path, "PLANTED", 0600).has_value()); break;
    }
    auto r = server_->call("GET", "/api/tts?text=hello");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "MP3DATA");
    // Spoken afresh: what was planted in the cache gave its name to the server's own file.
    EXPECT_EQ(runs(), before + 1);
  }
  EXPECT_EQ(readFile(secret).value_or(""), "SECRET-KEY");
}

}  // namespace
}  // namespace zanu
