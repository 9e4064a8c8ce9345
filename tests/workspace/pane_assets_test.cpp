#include "workspace/pane_assets.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sys/socket.h>

#include "base/files.h"
#include "base/timeutil.h"
#include "core/redis.h"
#include "support/eventually.h"
#include "support/server_process.h"
#include "support/redis_server.h"
#include "support/resp_recorder.h"
#include "workspace/fs_fixture.h"
#include "workspace/notify.h"

namespace zanu {
namespace {

using test::TestResponse;

uint32_t crc32Of(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc32Of(type + data));
}

// A real grey-scale PNG of w×h pixels: one stored deflate block of its rows.
std::string makePNG(uint32_t w, uint32_t h) {
  std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
  std::string raw;
  for (uint32_t y = 0; y < h; y++) raw += '\0' + std::string(w, char(0x80));
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  uint16_t len = static_cast<uint16_t>(raw.size());
  std::string z = std::string("\x78\x01\x01", 3) + char(len & 0xFF) + char(len >> 8) + char(~len & 0xFF) +
                  char((~len >> 8) & 0xFF) + raw + be32((b << 16) | a);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", z) + pngChunk("IEND", "");
}

std::string makeGIF(uint16_t w, uint16_t h) {
  std::string s = "GIF89a";
  s += char(w & 0xFF);
  s += char(w >> 8);
  s += char(h & 0xFF);
  s += char(h >> 8);
  s += std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff", 9);
  s += std::string("\x2c\x00\x00\x00\x00", 5) + char(w & 0xFF) + char(w >> 8) + char(h & 0xFF) + char(h >> 8) +
       std::string("\x00\x02\x02\x44\x01\x00\x3b", 7);
  return s;
}

// A JPEG whose header carries an APP0 segment before its frame: width w, height h.
std::string makeJPEG(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8", 2);
  s += std::string("\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 18);
  s += std::string("\xFF\xC0\x00\x0B\x08", 5) + char(h >> 8) + char(h & 0xFF) + char(w >> 8) + char(w & 0xFF) +
       std::string("\x01\x01\x11\x00", 4);
  s += std::string("\xFF\xD9", 2);
  return s;
}

std::string part(const std::string& fileName, const std::string& data, const std::string& type = "",
                 const std::string& field = "file") {
  std::string head = "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + fileName + "\"\r\n";
  if (!type.empty()) head += "Content-Type: " + type + "\r\n";
  return "--BB\r\n" + head + "\r\n" + data + "\r\n--BB--\r\n";
}

class PaneAssets : public test::FsRoutesFixture {
 protected:
  TestResponse upload(const std::string& fileName, const std::string& data, const std::string& type = "",
                      const std::string& field = "file") {
    return call("POST", "/assets/files?pane=w-5002", part(fileName, data, type, field),
                {{"Content-Type", "multipart/form-data; boundary=BB"}});
  }
  TestResponse anon(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    test::TestRequest req;
    req.target = target;
    req.headers = std::move(headers);
    return test::httpRequest(server_->url(target), req);
  }
};

TEST_F(PaneAssets, UploadStoresAPictureWithItsSizeInTheName) {
  std::string png = makePNG(2, 3);
  auto r = upload("a.png", png, "image/png");
  ASSERT_EQ(r.status, 200) << r.body;
  Json f = json(r)["file"];
  EXPECT_EQ(json(r)["ok"], true);
  std::string name = "a_2_3_" + std::to_string(png.size()) + ".png";
  EXPECT_EQ(f["name"], name);
  EXPECT_EQ(f["size"], png.size());
  EXPECT_EQ(f["content_type"], "image/png");
  EXPECT_EQ(f["is_image"], true);
  std::string path = f["path"];
  EXPECT_TRUE(std::regex_match(path, std::regex(R"(\d{4}/\d{2}/\d{2}/[0-9a-f]{16}__)" + name))) << path;
  std::string url = f["url"];
  EXPECT_TRUE(std::regex_match(url, std::regex("/assets/files/w-5002/" + path + R"(\?token=[0-9a-f]{64}&exp=\d+)")))
      << url;
  EXPECT_EQ(url.find(token_), std::string::npos);  // never the caller's token
  EXPECT_EQ(f["file_ref"], "file://" + ws_.substr(1) + "/assets/" + path);
  EXPECT_EQ(readFile(ws_ + "/assets/" + path).value_or(""), png);

  // Served back through the capability, without a token.
  auto got = anon(url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, png);
  EXPECT_EQ(got.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(got.headers.get("Content-Disposition"), "inline; filename=" + name);
  EXPECT_EQ(got.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(got.headers.get("Content-Security-Policy").empty());
  auto range = anon(url, {{"Range", "bytes=1-3"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "PNG");
  std::string bare = url.substr(0, url.find('?'));
  EXPECT_EQ(anon(bare).status, 401);
  EXPECT_EQ(get(bare).status, 200);  // the server token still works
  // The capability of this asset opens no other.
  put("assets/2020/01/01/x__other.png", png);
  EXPECT_EQ(anon("/assets/files/w-5002/2020/01/01/x__other.png" + url.substr(url.find('?'))).status, 401);
  std::string exp = url.substr(url.find("&exp=") + 5);
  std::string stale = url.substr(0, url.find("&exp=")) + "&exp=" + std::to_string(std::stoll(exp) + 1);
  EXPECT_EQ(anon(stale).status, 401);
}

TEST_F(PaneAssets, ImageHeadersAndNames) {
  put("g.gif", makeGIF(7, 5));
  put("j.jpg", makeJPEG(640, 480));
  put("p.png", makePNG(9, 4));
  put("x.webp", "RIFF\x10\0\0\0WEBPVP8 ");
  struct Case {
    std::string file;
    int64_t w, h;
  } images[] = {{"g.gif", 7, 5}, {"j.jpg", 640, 480}, {"p.png", 9, 4}};
  for (const auto& c : images) {
    auto d = imageDimensionsFromFile(ws_ + "/" + c.file);
    ASSERT_TRUE(d.has_value()) << c.file;
    EXPECT_EQ(d->width, c.w) << c.file;
    EXPECT_EQ(d->height, c.h) << c.file;
  }
  EXPECT_FALSE(imageDimensionsFromFile(ws_ + "/x.webp").has_value());
  EXPECT_EQ(decorateImageAssetFileName("photo.jpg", 12345, ws_ + "/j.jpg"), "photo_640_480_12345.jpg");
  EXPECT_EQ(decorateImageAssetFileName(".png", 1, ws_ + "/p.png"), "image_9_4_1.png");

  struct Name {
    std::string in, out;
  } names[] = {{"My Photo (1).txt", "My_Photo_1_.txt"}, {"..\\..\\secret.txt", "secret.txt"},
               {"日本.txt", "txt"}, {"...", "file"}, {"", "file"}, {"a/b/c.md", "c.md"}, {" -x- ", "x"}};
  for (const auto& n : names) EXPECT_EQ(sanitizeAssetFileName(n.in), n.out) << n.in;
  EXPECT_EQ(assetDownloadName("2025/03/01/abc__a.pdf"), "a.pdf");
  EXPECT_EQ(assetDownloadName("x/plain.txt"), "plain.txt");
  EXPECT_EQ(assetDownloadName("x/abc__ "), "abc__ ");
  for (const char* bad : {"", "a/", "/a", "a//b", "a/../b", ".", "a\\b", "./a"}) {
    EXPECT_FALSE(resolveAssetDiskPath("/w/assets", bad).has_value()) << bad;
  }
  EXPECT_EQ(resolveAssetDiskPath("/w/assets", "2025/01/x").value_or(""), "/w/assets/2025/01/x");
}

TEST_F(PaneAssets, UploadTypesAndErrors) {
  auto txt = json(upload("My Photo (1).txt", "hello"));
  EXPECT_EQ(txt["file"]["name"], "My_Photo_1_.txt");
  EXPECT_EQ(txt["file"]["content_type"], "text/plain; charset=utf-8");
  EXPECT_EQ(txt["file"]["is_image"], false);
  auto declared = json(upload("x.png", makePNG(1, 1), "application/octet-stream"));
  EXPECT_EQ(declared["file"]["content_type"], "image/png");
  auto notes = json(upload("notes", "plain words"));
  EXPECT_EQ(notes["file"]["content_type"], "text/plain; charset=utf-8");
  auto webp = json(upload("pic.webp", "RIFF\x10\0\0\0WEBPVP8 ", "image/webp"));
  EXPECT_EQ(webp["file"]["name"], "pic.webp");
  auto fake = json(upload("fake.png", "not a picture", "image/png"));
  EXPECT_EQ(fake["file"]["name"], "fake.png");
  // Two uploads of one name are two files.
  EXPECT_NE(json(upload("same.txt", "1"))["file"]["path"], json(upload("same.txt", "2"))["file"]["path"]);

  EXPECT_EQ(call("GET", "/assets/files?pane=w-5002").status, 405);
  EXPECT_EQ(detail(call("GET", "/assets/files?pane=w-5002")), "method not allowed");
  EXPECT_EQ(detail(call("POST", "/assets/files", part("a.txt", "x"), {{"Content-Type", "multipart/form-data; boundary=BB"}})),
            "pane required");
  EXPECT_EQ(detail(call("POST", "/assets/files?pane=w-9999", part("a.txt", "x"), {{"Content-Type", "multipart/form-data; boundary=BB"}})),
            "pane not found");
  EXPECT_EQ(detail(upload("a.txt", "x", "", "other")), "file required");
  EXPECT_EQ(detail(call("POST", "/assets/files?pane=w-5002", "junk", {{"Content-Type", "text/plain"}})),
            "invalid multipart form");
}

TEST_F(PaneAssets, ServingPathsLegacyAndDownloads) {
  put("assets/2025/03/01/x__a.pdf", "%PDF-1.4");
  put(".zanu/assets/files/2024/01/01/y__old.txt", "legacy");
  put("assets/2024/01/01/z__both.txt", "new");
  put(".zanu/assets/files/2024/01/01/z__both.txt", "old");
  auto pdf = get("/assets/files/w-5002/2025/03/01/x__a.pdf");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.headers.get("Content-Disposition"), "attachment; filename=a.pdf");
  EXPECT_EQ(get("/assets/files/w-5002/2024/01/01/y__old.txt").body, "legacy");
  EXPECT_EQ(get("/assets/files/w-5002/2024/01/01/z__both.txt").body, "new");
  for (const char* bad : {"/assets/files/w-5002/2025/03/", "/assets/files/w-5002/a%5Cb", "/assets/files/w-5002/"}) {
    auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(detail(r), "bad asset path") << bad;
  }
  auto nothing = get("/assets/files/w-5002");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "404 page not found\n");
  EXPECT_EQ(get("/assets/files/w-5002/2025/03/01/missing.txt").body, "404 page not found\n");
  EXPECT_EQ(detail(get("/assets/files/w-9999/a.txt")), "pane not found");
  EXPECT_EQ(detail(call("POST", "/assets/files/w-5002/2025/03/01/x__a.pdf")), "method not allowed");
  // A link in the assets folder leads nowhere outside it.
  ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (ws_ + "/assets/leak.txt").c_str()), 0);
  EXPECT_EQ(get("/assets/files/w-5002/leak.txt").status, 404);
}

// A planted "assets" link (or a legacy ".zanu" one) is never followed, when serving nor when
// storing an upload.
TEST_F(PaneAssets, PlantedAssetFolderLinksAreNotFollowed) {
  ASSERT_TRUE(mkdirAll(outside_ + "/2025/03/01").has_value());
  ASSERT_TRUE(writeFileDirect(outside_ + "/2025/03/01/x__leak.txt", "outside", 0644, false).has_value());
  ASSERT_EQ(::symlink(outside_.c_str(), (ws_ + "/assets").c_str()), 0);
  auto served = get("/assets/files/w-5002/2025/03/01/x__leak.txt");
  EXPECT_EQ(served.status, 404);
  EXPECT_EQ(served.body, "404 page not found\n");
  auto up = upload("new.txt", "data");
  EXPECT_EQ(up.status, 500) << up.body;
  EXPECT_EQ(detail(up), "failed to create asset directory");
  std::error_code ec;
  int outsideFiles = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(outside_, ec); !ec && it != std::filesystem::end(it); ++it) {
    if (it->is_regular_file()) outsideFiles++;
  }
  EXPECT_EQ(outsideFiles, 2);  // secret.txt and the planted asset: nothing was added
  // The legacy layout: ".zanu" as a link.
  ASSERT_EQ(::unlink((ws_ + "/assets").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (ws_ + "/.zanu").c_str()), 0);
  ASSERT_TRUE(mkdirAll(outside_ + "/assets/files/2025/03/01").has_value());
  ASSERT_TRUE(writeFileDirect(outside_ + "/assets/files/2025/03/01/y__leak.txt", "outside", 0644, false).has_value());
  EXPECT_EQ(get("/assets/files/w-5002/2025/03/01/y__leak.txt").status, 404);
  // So is the state-folder route's ".zanu".
  EXPECT_EQ(get("/api/zanu/file?pane=w-5002&name=secret.txt").status, 404);
  EXPECT_EQ(json(get("/api/zanu/files?pane=w-5002"))["files"], Json::array());
  // A real folder serves as before.
  ASSERT_EQ(::unlink((ws_ + "/.zanu").c_str()), 0);
  auto stored = json(upload("fine.txt", "fine"));
  ASSERT_EQ(stored["ok"], true) << stored;
  EXPECT_EQ(readFile(ws_ + "/assets/" + stored["file"]["path"].get<std::string>()).value_or(""), "fine");
}

// The pane's check answers before a byte of the body was sent: a client that announced a
// large upload and waits for the verdict gets it.
TEST_F(PaneAssets, UploadChecksRunBeforeTheBodyIsRead) {
  for (const auto& [target, want] : std::vector<std::pair<std::string, std::string>>{
           {"/assets/files?pane=w-9999", "pane not found"}, {"/assets/files", "pane required"}}) {
    int fd = test::connectLoopback(server_->port());
    ASSERT_GE(fd, 0);
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                       "\r\nContent-Type: multipart/form-data; boundary=BB\r\nContent-Length: 1073741824\r\n\r\n";
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Only the headers were sent: the reply must come without the body.
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    while (got.find("\r\n\r\n") == std::string::npos || got.find("}") == std::string::npos) {
      if (!test::recvAppend(fd, got)) break;
    }
    ::close(fd);
    EXPECT_NE(got.find(" 40"), std::string::npos) << target << ": " << got;
    EXPECT_NE(got.find(want), std::string::npos) << target << ": " << got;
  }
}

// A large upload reaches its file whole, read piece by piece as it comes (chunked too).
TEST_F(PaneAssets, LargeUploadsStreamToTheirFile) {
  std::string data;
  data.reserve(24u << 20);
  for (int i = 0; data.size() < (24u << 20); i++) data += fmt::format("line {:08d} --BB almost a boundary\r\n", i);
  auto r = upload("big.log", data);
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = json(r);
  EXPECT_EQ(j["file"]["size"], static_cast<int64_t>(data.size()));
  EXPECT_EQ(readFile(ws_ + "/assets/" + j["file"]["path"].get<std::string>()).value_or("") == data, true);
  // A form cut short leaves no file behind.
  std::string cut = part("cut.log", data).substr(0, data.size() / 2);
  auto bad = call("POST", "/assets/files?pane=w-5002", cut, {{"Content-Type", "multipart/form-data; boundary=BB"}});
  EXPECT_EQ(bad.status, 400);
  int cutFiles = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(ws_ + "/assets")) {
    if (e.path().filename().string().ends_with("__cut.log")) cutFiles++;
  }
  EXPECT_EQ(cutFiles, 0);
}

TEST_F(PaneAssets, StateFolderFiles) {
  put(".zanu/b.json", "{}");
  put(".zanu/a.txt", "alpha");
  ASSERT_TRUE(mkdirAll(ws_ + "/.zanu/history").has_value());
  ASSERT_EQ(::symlink("/etc/passwd", (ws_ + "/.zanu/l").c_str()), 0);
  auto list = json(get("/api/zanu/files?pane=w-5002"));
  EXPECT_EQ(list["path"], ws_ + "/.zanu");
  std::vector<std::string> names;
  for (const auto& f : list["files"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.json", "l"}));
  EXPECT_EQ(list["files"][0]["size"], 5);
  EXPECT_TRUE(parseRFC3339(list["files"][0]["modified"].get<std::string>()).has_value());
  EXPECT_EQ(json(get("/api/zanu/files?pane=w-9999")), (Json{{"files", Json::array()}}));

  auto one = get("/api/zanu/file?pane=w-5002&name=a.txt");
  EXPECT_EQ(one.body, "alpha");
  EXPECT_EQ(one.headers.get("Content-Type"), "text/plain; charset=utf-8");
  for (const char* bad : {"../x", "a/b", ""}) {
    auto r = get(std::string("/api/zanu/file?pane=w-5002&name=") + queryEscape(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "bad name\n") << bad;
  }
  auto link = get("/api/zanu/file?pane=w-5002&name=l");
  EXPECT_EQ(link.status, 404);
  EXPECT_EQ(link.body, "not found\n");
  EXPECT_EQ(get("/api/zanu/file?pane=w-9999&name=a.txt").body, "pane not found\n");
}

TEST_F(PaneAssets, PairFindsMasterAndLastWorker) {
  auto add = [](const std::string& pane, const std::string& ws, const std::string& role, int active) {
    ASSERT_TRUE(db()->exec("INSERT INTO agent_config (pane_id, termd_port, workspace, role, active, title) "
                           "VALUES (?, 1, ?, ?, ?, ?)",
                           {pane, ws, role, std::to_string(active), "T " + pane})
                    .has_value());
  };
  add("w-6101:main.0", "/shared", "master", 1);
  add("w-6102:main.0", "/shared", "worker", 1);
  add("w-6103:main.0", "/shared", "worker", 1);
  add("w-6104:main.0", "/shared", "worker", 0);
  add("w-6105:main.0", "/other", "master", 1);
  auto r = json(get("/api/pair?pane=w-6102"));
  EXPECT_EQ(r["master"], (Json{{"pane_id", "w-6101"}, {"title", "T w-6101:main.0"}, {"role", "master"}, {"default_model", ""}}));
  EXPECT_EQ(r["worker"]["pane_id"], "w-6103");
  EXPECT_EQ(json(get("/api/tmux/pair?pane=w-6102:main.0")), r);
  add("w-6201:main.0", "/alone", "worker", 1);
  EXPECT_EQ(json(get("/api/pair?pane=w-6201"))["master"], nullptr);
  EXPECT_EQ(detail(get("/api/pair")), "pane required");
  EXPECT_EQ(detail(get("/api/pair?pane=w-9999")), "pane not found");
  ::setenv("ZANU_RUNTIME_MODE", "apionly", 1);
  auto api = get("/api/pair?pane=w-6102");
  ::unsetenv("ZANU_RUNTIME_MODE");
  EXPECT_EQ(api.status, 501);
  EXPECT_EQ(detail(api), "not_supported_in_api_only_runtime");
}

class NotifyChannel : public test::FsRoutesFixture {
 protected:
  // An open stream: the connection after ": connected" arrived.
  std::unique_ptr<test::TestConnection> stream(const std::string& query) {
    auto c = std::make_unique<test::TestConnection>(server_->port());
    c->sendRaw("GET /api/notify/stream?token=" + token_ + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string head = c->readUntil(": connected\n\n");
    EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
    return c;
  }
  void notify(const Json& body) { EXPECT_EQ(json(post("/api/notify", body)), (Json{{"success", true}})); }
};

std::string dataLine(const std::string& json) { return "data: " + json + "\n\n"; }

void notifyScenario(const std::function<std::unique_ptr<test::TestConnection>(const std::string&)>& open,
                    const std::function<void(const Json&)>& notify) {
  auto mine = open("&pane=w-5002");
  auto other = open("&pane=w-5003");
  auto all = open("");
  auto longForm = open("&pane=w-5002:main.0");
  notify(Json{{"pane", "w-5002"}, {"message", "hi"}});
  std::string hi = R"({"pane":"w-5002","action":"","tab":"","message":"hi","file":""})";
  EXPECT_NE(mine->readUntil(dataLine(hi)), "");
  EXPECT_NE(all->readUntil(dataLine(hi)), "");
  std::string big(5000, 'x');
  notify(Json{{"message", big}, {"tab", "t"}});
  std::string everyone = R"({"pane":"","action":"","tab":"t","message":")" + big + R"(","file":""})";
  // The filtered-out notice came first: up to the one for everyone, the other streams saw no "hi".
  std::string seen = other->readUntil(dataLine(everyone));
  EXPECT_NE(seen.find(dataLine(everyone)), std::string::npos);
  EXPECT_EQ(seen.find(R"("message":"hi")"), std::string::npos);
  seen = longForm->readUntil(dataLine(everyone));
  EXPECT_NE(seen.find(dataLine(everyone)), std::string::npos);
  EXPECT_EQ(seen.find(R"("message":"hi")"), std::string::npos);
  EXPECT_NE(mine->readUntil(dataLine(everyone)).find(dataLine(everyone)), std::string::npos);
}

TEST_F(NotifyChannel, RelaysThroughARealRedis) {
  test::RedisServer redis(home_.root());
  ASSERT_TRUE(redis.running());
  initRedis();
  ASSERT_TRUE(redisMode());
  notifyScenario([this](const std::string& q) { return stream(q); }, [this](const Json& b) { notify(b); });
  // REDIS_DB prefixes the channel the route publishes on and the one streams hear.
  ::setenv("REDIS_DB", "3", 1);
  auto s = stream("");
  notify(Json{{"message", "db3"}});
  EXPECT_NE(s->readUntil(R"("message":"db3")"), "");
  ::unsetenv("REDIS_DB");
  redis.stop();
  auto gone = call("GET", "/api/notify/stream?token=" + token_);
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "redis error\n");
  notify(Json{{"message", "lost"}});  // still success
}

TEST_F(NotifyChannel, PublishesTheExactCommandOnThePrefixedChannel) {
  test::RespRecorder rec;
  ASSERT_GT(rec.port(), 0);
  test::RedisServer probe(home_.root());  // Redis mode on, then point publishing at the recorder
  initRedis();
  ::setenv("REDIS_PORT", std::to_string(rec.port()).c_str(), 1);
  ::setenv("REDIS_DB", "3", 1);
  notify(Json{{"pane", "w-5002"}, {"message", "hi"}});
  ::unsetenv("REDIS_DB");
  std::string json = R"({"pane":"w-5002","action":"","tab":"","message":"hi","file":""})";
  std::string want = "*3\r\n$7\r\nPUBLISH\r\n$15\r\ndb3:kiro_notify\r\n$" + std::to_string(json.size()) + "\r\n" + json + "\r\n";
  EXPECT_TRUE(test::eventually([&] { return rec.received() == want; })) << rec.received();
  ::setenv("REDIS_PORT", std::to_string(probe.port()).c_str(), 1);
}

TEST_F(NotifyChannel, WithoutRedisStreamsStillHearNotices) {
  ::setenv("REDIS_PORT", std::to_string(test::freePort()).c_str(), 1);
  initRedis();
  ASSERT_FALSE(redisMode());
  notifyScenario([this](const std::string& q) { return stream(q); }, [this](const Json& b) { notify(b); });
  ::unsetenv("REDIS_PORT");
}

TEST_F(NotifyChannel, AccessBodyAndKeepalive) {
  ::setenv("REDIS_PORT", std::to_string(test::freePort()).c_str(), 1);
  initRedis();
  auto bearer = call("GET", "/api/notify/stream");  // the bearer header alone is not enough
  EXPECT_EQ(bearer.status, 401);
  EXPECT_EQ(detail(bearer), "Not authenticated");
  for (const char* body : {"x", "", R"({"message":5})"}) {
    auto r = call("POST", "/api/notify", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, "bad json\n") << body;
  }
  setNotifyKeepaliveForTesting(std::chrono::milliseconds(200));
  auto s = stream("");
  EXPECT_NE(s->readUntil(": keepalive\n\n"), "");
  setNotifyKeepaliveForTesting(std::chrono::seconds(30));
  ::unsetenv("REDIS_PORT");
}

}  // namespace
}  // namespace zanu
