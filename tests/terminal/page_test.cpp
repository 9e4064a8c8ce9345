#include <gtest/gtest.h>

#include <cstdlib>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "core/state_paths.h"
#include "support/http_test_client.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "terminal/assets.h"
#include "terminal/page.h"

namespace zanu {
namespace {

std::string httpDateOf(TimePoint t) {
  std::time_t secs = static_cast<std::time_t>(unixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(TermdAssets, EmbeddedTree) {
  auto css = Asset("static/css/index.css");
  ASSERT_TRUE(css.has_value()) << css.error().message;
  EXPECT_EQ(css->size(), 181u);
  EXPECT_EQ(Asset("static\\css\\index.css").value_or(""), *css);
  EXPECT_EQ(Asset("static/nope.css").error().message, "Asset static/nope.css not found");

  EXPECT_EQ(AssetDir("").value_or(std::vector<std::string>{}), std::vector<std::string>{"static"});
  EXPECT_EQ(AssetDir("static").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"css", "favicon.png", "index.html", "js"}));
  EXPECT_EQ(AssetDir("static/css").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"index.css", "xterm.css", "xterm_customize.css"}));
  EXPECT_FALSE(AssetDir("static/index.html").has_value());
  EXPECT_FALSE(AssetDir("nowhere").has_value());

  // The bundle is the emulator, its fit addon and our client, in that order.
  auto bundle = Asset("static/js/gotty-bundle.js");
  ASSERT_TRUE(bundle.has_value());
  size_t xterm = bundle->find("This API only accepts integers");
  size_t fit = bundle->find("FitAddon");
  size_t client = bundle->find("window.zanuTerm");
  ASSERT_NE(xterm, std::string::npos);
  ASSERT_NE(fit, std::string::npos);
  ASSERT_NE(client, std::string::npos);
  EXPECT_LT(xterm, client);
  EXPECT_TRUE(Asset("static/favicon.png").value_or("").starts_with("\x89PNG"));
  EXPECT_NE(Asset("static/css/xterm.css").value_or("").find(".xterm"), std::string::npos);
}

TEST(TermdPage, TitleScriptVersionAndEscaping) {
  auto page = renderIndex("w-1001", false);
  ASSERT_TRUE(page.has_value()) << page.error().message;
  EXPECT_NE(page->find("<title>w-1001</title>"), std::string::npos) << *page;
  std::string version;
  ASSERT_TRUE(RE2::PartialMatch(*page, R"re(<script src="\./js/gotty-bundle\.js\?v=([0-9a-f]{12})")re", &version)) << *page;
  EXPECT_EQ(version, sha256Hex(*Asset("static/js/gotty-bundle.js")).substr(0, 12));
  EXPECT_EQ(termdAssetVersion(), version);
  EXPECT_EQ(*renderIndex("w-1001", false), *page);  // the same version on every request
  for (const char* local : {R"(src="./auth_token.js")", R"(src="./config.js")", R"(href="./css/index.css")",
                            R"(href="./favicon.png")"})
    EXPECT_NE(page->find(local), std::string::npos) << local;
  EXPECT_EQ(page->find("integrity"), std::string::npos);
  EXPECT_NE(page->find(R"(<div id="terminal"></div>)"), std::string::npos);

  auto hostile = renderIndex(R"(a<script>"x"&'y')", false);
  ASSERT_TRUE(hostile.has_value());
  EXPECT_NE(hostile->find("<title>a&lt;script&gt;&#34;x&#34;&amp;&#39;y&#39;</title>"), std::string::npos) << *hostile;
  EXPECT_EQ(hostile->find("a<script>"), std::string::npos);
}

TEST(TermdPage, RemoteFilesCarryIntegrity) {
  ::setenv("ZANU_TERMD_CDN", "https://cdn.example.test/termd/v2/", 1);
  auto page = renderIndex("w-2", true);
  ::unsetenv("ZANU_TERMD_CDN");
  ASSERT_TRUE(page.has_value()) << page.error().message;
  auto sri = [](const char* path) { return "sha384-" + base64Encode(sha384(*Asset(std::string("static/") + path))); };
  const std::string base = "https://cdn.example.test/termd/v2";
  for (const char* css : {"css/index.css", "css/xterm.css", "css/xterm_customize.css"}) {
    std::string tag = "<link rel=\"stylesheet\" href=\"" + base + "/" + css + "\" integrity=\"" + sri(css) +
                      "\" crossorigin=\"anonymous\">";
    EXPECT_NE(page->find(tag), std::string::npos) << tag << "\n" << *page;
  }
  std::string script = "<script src=\"" + base + "/js/gotty-bundle.js?v=" + termdAssetVersion() + "\" integrity=\"" +
                       sri("js/gotty-bundle.js") + "\" crossorigin=\"anonymous\"></script>";
  EXPECT_NE(page->find(script), std::string::npos) << *page;
  EXPECT_NE(page->find("href=\"" + base + "/favicon.png\""), std::string::npos);
  EXPECT_NE(page->find(R"(<script src="./auth_token.js"></script>)"), std::string::npos);
  EXPECT_NE(page->find(R"(<script src="./config.js"></script>)"), std::string::npos);

  // The default remote base is a row of the outside-address table.
  EXPECT_EQ(termdStaticPrefix(true), "https://cdn.zanu.ai/termd/v2");
  EXPECT_EQ(termdStaticPrefix(false), ".");
}

class TermdStatic : public ::testing::Test {
 protected:
  test::TempHome home_;
  // The handler sees the sub-path, as the terminal routes hand it over.
  test::TestServer server_{[](ResponseWriter& w, Request& r) {
    if (r.path == "/") {
      if (auto st = WriteIndex(w, r.query("title")); !st) w.writeHeader(500);
      return;
    }
    StaticHandler()(w, r);
  }};
};

TEST_F(TermdStatic, PageIsHTMLAndNeverCached) {
  auto res = test::httpGet(server_.url("/?title=w-5"));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-cache");
  EXPECT_TRUE(res.headers.get("Content-Type").starts_with("text/html")) << res.headers.get("Content-Type");
  EXPECT_NE(res.body.find("<title>w-5</title>"), std::string::npos);
}

TEST_F(TermdStatic, FilesRangesAndConditionalRequests) {
  std::string started = httpDateOf(statePaths().processStartTime);
  auto css = test::httpGet(server_.url("/css/index.css"));
  EXPECT_EQ(css.status, 200);
  EXPECT_TRUE(css.headers.get("Content-Type").starts_with("text/css")) << css.headers.get("Content-Type");
  EXPECT_EQ(css.body.size(), 181u);
  EXPECT_EQ(css.headers.get("Last-Modified"), started);

  auto part = test::httpGet(server_.url("/css/index.css"), {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, css.body.substr(0, 10));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-9/181");
  auto tail = test::httpGet(server_.url("/css/index.css"), {{"Range", "bytes=-5"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, css.body.substr(176));
  auto beyond = test::httpGet(server_.url("/css/index.css"), {{"Range", "bytes=500-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers.get("Content-Range"), "bytes */181");

  auto same = test::httpGet(server_.url("/css/index.css"), {{"If-Modified-Since", started}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  auto older = test::httpGet(server_.url("/css/index.css"), {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);

  EXPECT_EQ(test::httpGet(server_.url("/css/missing.css")).status, 404);
  EXPECT_EQ(test::httpGet(server_.url("/../../etc/passwd")).status, 404);
  auto js = test::httpGet(server_.url("/js/gotty-bundle.js"));
  EXPECT_EQ(js.status, 200);
  EXPECT_TRUE(js.headers.get("Content-Type").starts_with("text/javascript"));
  EXPECT_EQ(js.body, *Asset("static/js/gotty-bundle.js"));
  auto icon = test::httpGet(server_.url("/favicon.png"));
  EXPECT_EQ(icon.headers.get("Content-Type"), "image/png");
}

TEST_F(TermdStatic, DirectoriesList) {
  auto bare = test::httpGet(server_.url("/css"));
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.get("Location"), "css/");
  auto list = test::httpGet(server_.url("/css/"));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(R"(<a href="index.css">index.css</a>)"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(R"(<a href="xterm_customize.css">xterm_customize.css</a>)"), std::string::npos);
  auto root = test::httpGet(server_.url("/js/"));
  EXPECT_NE(root.body.find("gotty-bundle.js"), std::string::npos);
}

}  // namespace
}  // namespace zanu
