#include "app/ui.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>

#include "support/http_test_client.h"
#include "support/test_server.h"

namespace zanu {
namespace {

namespace fs = std::filesystem;

const char* kIndex =
    "<html><head><link rel=\"icon\" href=\"/favicon.png\" />"
    "<script src=\"/assets/index-abc.js\"></script></head><body><div id=\"root\"></div></body>"
    "</html>";

void writeFile(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zanu-ui-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& path() const { return dir_; }

 private:
  fs::path dir_;
};

test::TestResponse get(const test::TestServer& s, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
  test::TestRequest req;
  req.target = target;
  req.headers = std::move(headers);
  return test::httpRequest(s.url(target), req);
}

// The embedded application: reserved prefixes, the index fallback and cache rules.
TEST(ServeUI, EmbeddedFilesAndFallback) {
  test::TestServer server(serveUI(UIOptions{}));
  auto index = get(server, "/");
  ASSERT_EQ(index.status, 200);
  ASSERT_NE(index.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(index.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");

  // The application's script: the first "/assets/" reference of the index page.
  auto at = index.body.find("/assets/index-");
  ASSERT_NE(at, std::string::npos);
  std::string script = index.body.substr(at, index.body.find('"', at) - at);

  struct Case {
    std::string path;
    int status;
    std::string cacheControl;
    bool isIndex;
  };
  const std::string immutable = "public, max-age=31536000, immutable";
  for (const Case& c : std::vector<Case>{
           {"/api/nope", 404, "", false},
           {"/sttx", 404, "", false},
           {"/stt/upload", 404, "", false},
           {"/termd/x", 404, "", false},
           {"/api", 200, "", true},
           {"/some/app/route", 200, "", true},
           // The page's sources and npm files beside the build are not embedded.
           {"/package.json", 200, "", true},
           {"/src/main.tsx", 200, "", true},
           {"/node_modules/preact/package.json", 200, "", true},
           {"/assets/missing.js", 200, immutable, true},
           {script, 200, immutable, false},
       }) {
    auto r = get(server, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.headers.get("Cache-Control"), c.cacheControl) << c.path;
    EXPECT_EQ(r.body == index.body, c.isIndex) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.path;
      EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
  }
  auto js = get(server, script);
  EXPECT_EQ(js.headers.get("Content-Type"), "text/javascript; charset=utf-8");

  auto part = get(server, script, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, js.body.substr(0, 10));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-9/" + std::to_string(js.body.size()));
  EXPECT_EQ(get(server, script, {{"Range", "bytes=999999-"}}).status, 416);

  auto redirect = get(server, "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.headers.get("Location"), "/");
}

TEST(ServeUI, CdnRewriteIndex) {
  std::string page = kIndex;
  EXPECT_EQ(cdnRewriteIndex(page, ""), page);
  std::string out = cdnRewriteIndex(page, " https://cdn.example/app/v2/ ");
  EXPECT_NE(out.find("href=\"https://cdn.example/app/v2/favicon.png\""), std::string::npos);
  EXPECT_NE(out.find("src=\"https://cdn.example/app/v2/assets/index-abc.js\""), std::string::npos);
  EXPECT_EQ(out.find("=\"/assets/"), std::string::npos);
}

TEST(ServeUI, PreviewFolderWithCdn) {
  TempDir dist;
  writeFile(dist.path() / "index.html", kIndex);
  writeFile(dist.path() / "assets" / "index-abc.js", "console.log(1)");
  UIOptions o;
  o.preview = true;
  o.previewDir = dist.path().string();
  o.cdn = true;
  o.cdnBase = "https://cdn.example/app/v1";
  test::TestServer server(serveUI(o));
  for (const char* p : {"/", "/index.html", "/app/route"}) {
    auto r = get(server, p);
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_NE(r.body.find("=\"https://cdn.example/app/v1/assets/index-abc.js"), std::string::npos)
        << p;
    EXPECT_NE(r.body.find("=\"https://cdn.example/app/v1/favicon"), std::string::npos) << p;
  }
  EXPECT_EQ(get(server, "/assets/index-abc.js").body, "console.log(1)");
  // A rebuild of the folder is served at once.
  writeFile(dist.path() / "assets" / "index-abc.js", "console.log(2)");
  EXPECT_EQ(get(server, "/assets/index-abc.js").body, "console.log(2)");
}

// Files of the build folder never come from outside it.
TEST(ServeUI, PreviewStaysInItsFolder) {
  TempDir root;
  fs::path dist = root.path() / "dist";
  writeFile(dist / "index.html", kIndex);
  writeFile(dist / "a" / "b", "inside");
  writeFile(root.path() / "secret.txt", "outside");
  fs::create_symlink(root.path() / "secret.txt", dist / "link.txt");
  UIOptions o;
  o.preview = true;
  o.previewDir = dist.string();
  test::TestServer server(serveUI(o));
  EXPECT_EQ(get(server, "/a/b").body, "inside");
  fs::create_directories(root.path() / "elsewhere");
  writeFile(root.path() / "elsewhere" / "c", "outside too");
  fs::create_directory_symlink(root.path() / "elsewhere", dist / "dirlink");
  fs::create_symlink(dist / "a" / "b", dist / "innerlink");
  // A symlink out of the folder, to a file or through a folder, is refused: 404, not the index.
  for (const char* p : {"/a%2fb", "/a%2Fb", "/a%5cb", "/a%00b", "/%2e%2e/secret.txt",
                        "/link.txt", "/dirlink/c"}) {
    auto r = get(server, p);
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << p;
    EXPECT_EQ(r.status, 404) << p;
  }
  // A symlink that stays inside is served; a missing file gets the index page.
  EXPECT_EQ(get(server, "/innerlink").body, "inside");
  EXPECT_EQ(get(server, "/no/such/page").body, kIndex);
}

TEST(ServeUI, HotModeProxiesToTheDevServer) {
  test::TestServer dev([](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/plain");
    w.write("dev:" + r.path + "?" + r.rawQuery);
  });
  UIOptions o;
  o.hot = true;
  o.devServer = dev.url();
  test::TestServer server(serveUI(o));
  auto r = get(server, "/x?y=1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "dev:/x?y=1");
  auto api = get(server, "/api/nope");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "404 page not found\n");
}

}  // namespace
}  // namespace zanu
