#include "base/base64.h"

#include <fmt/format.h>

namespace zanu {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::unexpected<Error> illegalAt(size_t pos) {
  return fail(fmt::format("illegal base64 data at input byte {}", pos));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  int quad[4];
  size_t pos[4];
  int n = 0;
  size_t i = 0;
  auto skipNewlines = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) i++;
  };
  while (true) {
    skipNewlines();
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Padding closes a group of two or three symbols and must end the input.
      if (n < 2) return illegalAt(i);
      size_t need = n == 2 ? 2 : 1;
      for (size_t k = 0; k < need; k++) {
        skipNewlines();
        if (i >= text.size()) return illegalAt(text.size());
        if (text[i] != '=') return illegalAt(i);
        i++;
      }
      skipNewlines();
      if (i < text.size()) return illegalAt(i);
      break;
    }
    int v = sextet(c);
    if (v < 0) return illegalAt(i);
    quad[n] = v;
    pos[n] = i;
    n++;
    i++;
    if (n == 4) {
      uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>((x >> 16) & 0xFF);
      out += static_cast<char>((x >> 8) & 0xFF);
      out += static_cast<char>(x & 0xFF);
      n = 0;
    }
  }
  if (n == 1) return illegalAt(pos[0]);
  if (n == 2 || n == 3) {
    // Unpadded tail: only valid when followed by the padding handled above.
    bool padded = !text.empty() && text.find('=') != std::string_view::npos;
    if (!padded) return illegalAt(text.size());
    uint32_t x = (quad[0] << 18) | (quad[1] << 12) | (n == 3 ? quad[2] << 6 : 0);
    out += static_cast<char>((x >> 16) & 0xFF);
    if (n == 3) out += static_cast<char>((x >> 8) & 0xFF);
  }
  return out;
}

}  // namespace zanu
