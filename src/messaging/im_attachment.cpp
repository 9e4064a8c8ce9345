#include "messaging/im_attachment.h"

#include <atomic>
#include <ctime>

#include <openssl/evp.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/foreign_files.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "core/state_paths.h"
#include "messaging/wechat_client.h"
#include "net/http_client.h"

namespace zanu {

namespace {

std::atomic<int64_t> gIMDownloadTimeoutMs{60000};

std::string inboxStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return buf;
}

bool safeNameChar(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '.' ||
         r == '_' || r == '-';
}

}  // namespace

void setIMDownloadTimeout(std::chrono::milliseconds t) { gIMDownloadTimeoutMs = t.count(); }

IMResult<std::string> imDownloadAttachment(const std::string& url, bool publicOnly) {
  HttpClientRequest req;
  req.url = url;
  if (publicOnly) {
    if (!toLowerASCII(trimSpace(url)).starts_with("https://")) return imFail("attachment download: not an https address");
    req.allowAddress = [](std::string_view ip) { return weChatPublicIP(ip); };
  }
  req.timeout = std::chrono::milliseconds(gIMDownloadTimeoutMs.load());
  req.causeOnlyErrors = true;
  req.headers.set("User-Agent", "zanu-code/im");
  std::string body;
  bool tooLarge = false;
  int status = 0;
  req.onHeaders = [&](int s, const Headers&) { status = s; };
  req.onData = [&](std::string_view chunk) {
    if (status >= 400) {
      body.append(chunk.substr(0, std::min<size_t>(chunk.size(), 512 - std::min<size_t>(body.size(), 512))));
      return body.size() < 512;
    }
    if (body.size() + chunk.size() > static_cast<size_t>(kIMDownloadMaxBytes)) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto resp = httpDo(req);
  if (!resp) return imFail("attachment download: " + resp.error().message);
  if (resp->status >= 400) {
    return imFail("http " + std::to_string(resp->status) + ": " + trimSpace(body.substr(0, 512)));
  }
  if (tooLarge) return imFail("attachment too large (>" + std::to_string(kIMDownloadMaxBytes) + " bytes)");
  return body;
}

std::string imSafeAttachmentFilename(std::string_view name, std::string_view kind) {
  std::string n = trimSpace(name);
  if (n.empty()) n = kind == "image" ? "image.jpg" : kind == "video" ? "video.mp4" : "file.bin";
  // The last path element, whichever separator the sender's system used.
  while (!n.empty() && (n.back() == '/' || n.back() == '\\')) n.pop_back();
  if (n.empty()) {
    n = "\\";
  } else {
    if (n.size() >= 2 && n[1] == ':' && ((n[0] >= 'A' && n[0] <= 'Z') || (n[0] >= 'a' && n[0] <= 'z'))) {
      n = n.substr(2);
    }
    auto sep = n.find_last_of("/\\");
    if (sep != std::string::npos) n = n.substr(sep + 1);
  }
  std::string out;
  for (auto r : runesOf(n)) {
    if (safeNameChar(r.rune)) {
      out.push_back(static_cast<char>(r.rune));
    } else {
      out.push_back('_');
    }
  }
  if (out.empty() || out == "." || out == "..") return "file.bin";
  return out;
}

std::string imRenderAttachmentNote(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::string out = "[user uploaded files]\n";
  for (const auto& p : paths) out += p + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

IMResult<std::string> imAESDecryptECB(std::string_view cipher, std::string_view key) {
  if (key.size() != 16) return imFail("AES-128 key must be 16 bytes, got " + std::to_string(key.size()));
  if (cipher.empty() || cipher.size() % 16 != 0) {
    return imFail("ciphertext length " + std::to_string(cipher.size()) + " not a multiple of 16");
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return imFail("aes: no cipher context");
  std::string plain(cipher.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n1,
                              reinterpret_cast<const unsigned char*>(cipher.data()),
                              static_cast<int>(cipher.size())) == 1 &&
            EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok || n1 < 0 || n2 < 0 || static_cast<size_t>(n1) + static_cast<size_t>(n2) > plain.size()) {
    return imFail("aes: decryption failed");
  }
  plain.erase(static_cast<size_t>(n1) + static_cast<size_t>(n2));
  if (plain.empty()) return imFail("aes: decryption gave no bytes");
  unsigned char p = static_cast<unsigned char>(plain.back());
  if (p < 1 || p > 16 || p > plain.size()) return imFail("invalid PKCS7 pad byte: " + std::to_string(p));
  plain.resize(plain.size() - p);
  return plain;
}

std::string imInboxDir(std::string_view paneID) {
  std::string ws = trimSpace(paneWorkspace(paneID));
  if (ws.empty()) ws = pathJoin({statePaths().workersDir, shortPaneID(normPaneID(trimSpace(paneID)))});
  return pathJoin({ws, ".zanu", "inbox"});
}

std::vector<std::string> imSaveAttachmentsToInbox(std::string_view paneID,
                                                  const std::vector<botAttachment>& atts) {
  std::string pane = shortPaneID(normPaneID(trimSpace(paneID)));
  std::string dir = imInboxDir(paneID);
  // The inbox is in the agent's workspace: made and written below it without following a link.
  const std::string ws = pathDir(pathDir(dir));
  if (auto st = makeForeignDirs({ws, ".zanu/inbox"}); !st) {
    logf("[im] mkdir inbox failed pane={} err={}", pane, st.error().message);
    return {};
  }
  std::string stamp = inboxStamp();
  std::vector<std::string> saved;
  for (size_t i = 0; i < atts.size(); ++i) {
    const auto& a = atts[i];
    std::string bytes = a.Bytes;
    if (bytes.empty() && !isBlank(a.URL)) {
      auto got = imDownloadAttachment(trimSpace(a.URL), a.PublicOnly);
      if (!got && a.PublicOnly && !isBlank(a.FallbackURL)) {
        logf("[im] attachment download failed pane={} kind={} err={}; trying the CDN", pane, a.Kind,
             got.error().message);
        got = imDownloadAttachment(trimSpace(a.FallbackURL));
      }
      if (!got) {
        logf("[im] attachment download failed pane={} kind={} url={} err={}", pane, a.Kind,
             firstCodePoints(a.URL, 80), got.error().message);
      } else {
        bytes = std::move(*got);
      }
    }
    if (bytes.empty()) continue;
    if (a.AESKey.size() == 16) {
      auto plain = imAESDecryptECB(bytes, a.AESKey);
      if (!plain) {
        logf("[im] attachment AES decrypt failed pane={} kind={} size={} err={}", pane, a.Kind,
             bytes.size(), plain.error().message);
        continue;
      }
      logf("[im] attachment decrypted pane={} kind={} encrypted={} plain={}", pane, a.Kind,
           bytes.size(), plain->size());
      bytes = std::move(*plain);
    }
    std::string path = pathJoin({dir, stamp + "-" + std::to_string(i) + "-" +
                                          imSafeAttachmentFilename(a.Filename, a.Kind)});
    if (auto st = writeForeignFile({ws, ".zanu/inbox/" + pathBase(path)}, bytes); !st) {
      logf("[im] write attachment failed pane={} path={} err={}", pane, path, st.error().message);
      continue;
    }
    logf("[im] attachment saved pane={} kind={} size={} path={}", pane, a.Kind, bytes.size(), path);
    saved.push_back(path);
  }
  return saved;
}

}  // namespace zanu
