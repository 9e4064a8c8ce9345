#include "net/serve_file.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "net/media_types.h"
#include "net/multipart.h"

namespace zanu {
namespace {

TEST(ServeFile, ParseByteRanges) {
  struct Case {
    std::string header;
    uint64_t size;
    bool ok;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // start, length
  } cases[] = {
      {"", 10, true, {}},
      {"bytes=0-0", 10, true, {{0, 1}}},
      {"bytes=2-", 10, true, {{2, 8}}},
      {"bytes=-3", 10, true, {{7, 3}}},
      {"bytes=-30", 10, true, {{0, 10}}},
      {"bytes=5-100", 10, true, {{5, 5}}},
      {"bytes=0-1, 4-5", 10, true, {{0, 2}, {4, 2}}},
      {"bytes=20-,0-0", 10, true, {{0, 1}}},  // one overlapping range is enough
      {"bytes=10-", 10, false, {}},
      {"bytes=5-2", 10, false, {}},
      {"items=0-1", 10, false, {}},
      {"bytes=x-1", 10, false, {}},
      {"bytes=--1", 10, false, {}},
      {"bytes=1", 10, false, {}},
  };
  for (const auto& c : cases) {
    auto got = parseByteRanges(c.header, c.size);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (!got) continue;
    std::vector<std::pair<uint64_t, uint64_t>> flat;
    for (const auto& r : *got) flat.emplace_back(r.start, r.length);
    EXPECT_EQ(flat, c.ranges) << c.header;
  }
}

TEST(ServeFile, MediaTypesBySystemTableThenBuiltins) {
  EXPECT_EQ(mediaTypeByName("a/b.PNG"), "image/png");
  EXPECT_EQ(mediaTypeByName("x.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(mediaTypeByName("x.webp"), "image/webp");
  EXPECT_EQ(mediaTypeByName("noext"), "");
  EXPECT_EQ(mediaTypeByName("dir.d/noext"), "");
  EXPECT_EQ(mediaTypeByName("x.unknownext"), "");
}

std::string body(const std::string& b, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out = "preamble\r\n";
  for (const auto& [head, data] : parts) out += "--" + b + "\r\n" + head + "\r\n\r\n" + data + "\r\n";
  return out + "--" + b + "--\r\nepilogue";
}

Result<MultipartForm> readAll(const std::string& text, MultipartOptions opts = {}, size_t piece = 7) {
  size_t pos = 0;
  // Small pieces, so a delimiter is split across reads.
  BodySource src = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, piece, text.size() - pos});
    std::copy_n(text.data() + pos, k, buf);
    pos += k;
    return k;
  };
  return readMultipart("multipart/form-data; boundary=\"XyZ\"", src, opts);
}

TEST(Multipart, PartsFieldsAndSpill) {
  std::string big(5000, 'b');
  big[100] = '\r';
  big[101] = '\n';
  big[102] = '-';
  big[103] = '-';  // a near-delimiter inside the content
  std::string text = body("XyZ", {{"Content-Disposition: form-data; name=\"note\"", "hello"},
                                  {"Content-Disposition: form-data; name=\"file\"; filename=\"C:/dir/a.bin\"\r\n"
                                   "Content-Type: image/png",
                                   big},
                                  {"Content-Disposition: form-data; name=\"empty\"; filename=\"\"", ""}});
  MultipartOptions opts;
  opts.memoryLimit = 1000;
  std::string spillDir = "/tmp/zanu-spill-XXXXXX";
  ASSERT_NE(::mkdtemp(spillDir.data()), nullptr);
  opts.tempDir = spillDir;
  auto form = readAll(text, opts);
  ASSERT_TRUE(form.has_value()) << form.error().message;
  EXPECT_EQ(form->value("note"), "hello");
  const MultipartPart* f = form->file("file");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->fileName, "a.bin");
  EXPECT_EQ(f->contentType, "image/png");
  EXPECT_EQ(f->size, big.size());
  EXPECT_NE(f->spill, nullptr);  // past the memory threshold
  EXPECT_EQ(f->readAll().value_or(""), big);
  auto reopened = f->open();
  ASSERT_TRUE(reopened.has_value());
  std::string again(big.size() + 1, '\0');
  EXPECT_EQ(::read(reopened->get(), again.data(), again.size()), static_cast<ssize_t>(big.size()));
  EXPECT_EQ(again.substr(0, big.size()), big);
  // The temporary folder is shared: no name in it leads to the spilled content, so nothing put
  // there can stand in for it.
  EXPECT_TRUE(std::filesystem::is_empty(spillDir));
  const MultipartPart* e = form->file("empty");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->fileName, "");
  EXPECT_EQ(e->size, 0u);
  form = std::unexpected(Error("gone"));
  std::filesystem::remove_all(spillDir);

  MultipartOptions capped;
  capped.maxBodyBytes = 100;
  EXPECT_FALSE(readAll(text, capped).has_value());
  EXPECT_FALSE(readAll("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunterminated").has_value());
  EXPECT_FALSE(readMultipart("text/plain", [](char*, size_t) -> Result<size_t> { return size_t{0}; }).has_value());
}

// Parts read one at a time as the body arrives: any piece size on either side, content left
// unread skipped by the next part, nothing kept but a small window.
TEST(Multipart, StreamReadsPartsInPieces) {
  std::string big(200000, 'b');
  for (size_t i = 1000; i < big.size(); i += 9973) big.replace(i, 6, "\r\n--Xy");  // near-delimiters
  std::string text = body("XyZ", {{"Content-Disposition: form-data; name=\"skip\"; filename=\"s.bin\"", big},
                                  {"Content-Disposition: form-data; name=\"file\"; filename=\"dir/f.txt\"\r\n"
                                   "Content-Type: text/plain",
                                   big + "tail"},
                                  {"Content-Disposition: form-data; name=\"after\"", "x"}});
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    for (size_t readSize : {size_t{3}, size_t{512}, size_t{65536}}) {
      SCOPED_TRACE(std::to_string(piece) + "/" + std::to_string(readSize));
      size_t pos = 0;
      BodySource src = [&](char* buf, size_t n) -> Result<size_t> {
        size_t k = std::min({n, piece, text.size() - pos});
        std::copy_n(text.data() + pos, k, buf);
        pos += k;
        return k;
      };
      auto stream = MultipartStream::open("multipart/form-data; boundary=XyZ", src);
      ASSERT_TRUE(stream.has_value());
      MultipartPart part;
      ASSERT_EQ(stream->next(part).value_or(false), true);
      EXPECT_EQ(part.name, "skip");  // left unread
      ASSERT_EQ(stream->next(part).value_or(false), true);
      EXPECT_EQ(part.name, "file");
      EXPECT_EQ(part.fileName, "f.txt");
      EXPECT_EQ(part.contentType, "text/plain");
      std::string got, buf(readSize, '\0');
      for (;;) {
        auto n = stream->read(buf.data(), buf.size());
        ASSERT_TRUE(n.has_value()) << n.error().message;
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
      EXPECT_EQ(got == big + "tail", true) << got.size();
      ASSERT_EQ(stream->next(part).value_or(false), true);
      EXPECT_EQ(part.name, "after");
      EXPECT_EQ(stream->next(part).value_or(true), false);
      EXPECT_TRUE(stream->finished());
    }
  }
  // A body cut inside a part fails when the reading gets there, not before.
  std::string cut = text.substr(0, text.size() / 2);
  size_t pos = 0;
  BodySource src = [&](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min(n, cut.size() - pos);
    std::copy_n(cut.data() + pos, k, buf);
    pos += k;
    return k;
  };
  auto stream = MultipartStream::open("multipart/form-data; boundary=XyZ", src);
  ASSERT_TRUE(stream.has_value());
  MultipartPart part;
  ASSERT_EQ(stream->next(part).value_or(false), true);
  EXPECT_FALSE(stream->next(part).has_value());
}

}  // namespace
}  // namespace zanu
