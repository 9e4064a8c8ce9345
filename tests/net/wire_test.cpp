#include "net/wire.h"

#include <gtest/gtest.h>

namespace zanu {
namespace {

TEST(HttpDate, FixedEnglishFormInUTC) {
  const std::pair<int64_t, std::string> cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {1797249599, "Mon, 14 Dec 2026 11:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
  };
  for (const auto& [sec, want] : cases) {
    EXPECT_EQ(httpDate(fromUnixNanos(sec * 1'000'000'000 + 999'999'999)), want) << sec;
  }
}

TEST(SniffContentType, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {" \n<!doctype html><p>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag must end with space or ">"
      {"<p", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
      {"GIF89a..", "image/gif"},
      {std::string("\x1f\x8b\x08\0", 4), "application/x-gzip"},
      {std::string("\0asm", 4), "application/wasm"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("ab\x01", 3), "application/octet-stream"},
      {"tab\tand\r\nnewline\x1b", "text/plain; charset=utf-8"},  // ESC (0x1B) is text
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sniffContentType(in), want) << in;
  std::string late(600, 'a');
  late.push_back('\x01');  // past the first 512 bytes: not looked at
  EXPECT_EQ(sniffContentType(late), "text/plain; charset=utf-8");
}

TEST(HeaderChecks, NamesAndValues) {
  for (const char* ok : {"X-Trace", "content-type", "A", "x_y.z~!#$%&'*+^`|"}) {
    EXPECT_TRUE(validHeaderName(ok)) << ok;
  }
  for (const char* bad : {"", "X Trace", "X:Y", "a\r\nb", "é", "(x)", "a/b", "a=b", "{x}"}) {
    EXPECT_FALSE(validHeaderName(bad)) << bad;
  }
  EXPECT_EQ(cleanHeaderValue("a\r\nSet-Cookie: x"), "a  Set-Cookie: x");
  EXPECT_EQ(cleanHeaderValue(" \tv\n"), "v");
  EXPECT_TRUE(bodyAllowedForStatus(200));
  EXPECT_TRUE(bodyAllowedForStatus(404));
  for (int s : {100, 101, 199, 204, 304}) EXPECT_FALSE(bodyAllowedForStatus(s)) << s;
}

TEST(ParseTarget, Table) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string path, rawPath, rawQuery, host;
  };
  const Case cases[] = {
      {"GET", "/a/b?x=1", true, "/a/b", "/a/b", "x=1", ""},
      {"GET", "/a%20b", true, "/a b", "/a%20b", "", ""},
      {"GET", "/a%zz", false, "", "/a%zz", "", ""},
      {"GET", "HTTP://Example.com:8/p?q", true, "/p", "/p", "q", "Example.com:8"},
      {"GET", "https://h", true, "/", "/", "", "h"},
      {"GET", "http://h?q=1", true, "/", "/", "q=1", "h"},
      {"CONNECT", "host:443", true, "", "", "", "host:443"},
      {"GET", "/?", true, "/", "/", "", ""},
  };
  for (const auto& c : cases) {
    Request r;
    EXPECT_EQ(parseTarget(c.method, c.target, r), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
    EXPECT_EQ(r.rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(r.host, c.host) << c.target;
  }
}

}  // namespace
}  // namespace zanu
