#include "messaging/wechat_media.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/http_client.h"

namespace zanu {

namespace {

constexpr size_t kWeChatMediaCap = 104857600;

template <typename T>
std::optional<T> weChatRecord(const Json& item, const char* key, T (*decode)(const Json&, bool&)) {
  const Json* v = getMember(item, key);
  if (!v || v->is_null()) return std::nullopt;
  bool ok = v->is_object();
  if (!ok) return std::nullopt;
  T out = decode(*v, ok);
  if (!ok) return std::nullopt;
  return out;
}

// Strict field readers: a present key of the wrong type makes the whole record not fit.
std::string weChatStr(const Json& j, const char* key, bool& ok) {
  const Json* v = getMember(j, key);
  if (!v || v->is_null()) return "";
  if (!v->is_string()) {
    ok = false;
    return "";
  }
  return v->get<std::string>();
}
int64_t weChatInt(const Json& j, const char* key, bool& ok) {
  const Json* v = getMember(j, key);
  if (!v || v->is_null()) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  ok = false;
  return 0;
}

weChatCDNMedia weChatMediaFrom(const Json& j, bool& ok) {
  weChatCDNMedia m;
  m.encrypt_query_param = weChatStr(j, "encrypt_query_param", ok);
  m.aes_key = weChatStr(j, "aes_key", ok);
  m.encrypt_type = weChatInt(j, "encrypt_type", ok);
  m.full_url = weChatStr(j, "full_url", ok);
  return m;
}
std::optional<weChatCDNMedia> weChatMediaField(const Json& j, const char* key, bool& ok) {
  const Json* v = getMember(j, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_object()) {
    ok = false;
    return std::nullopt;
  }
  return weChatMediaFrom(*v, ok);
}
weChatTextItem weChatTextFrom(const Json& j, bool& ok) { return {weChatStr(j, "text", ok)}; }
weChatVoiceItem weChatVoiceFrom(const Json& j, bool& ok) {
  weChatVoiceItem v;
  v.media = weChatMediaField(j, "media", ok);
  v.encode_type = weChatInt(j, "encode_type", ok);
  v.bits_per_sample = weChatInt(j, "bits_per_sample", ok);
  v.sample_rate = weChatInt(j, "sample_rate", ok);
  v.playtime = weChatInt(j, "playtime", ok);
  v.text = weChatStr(j, "text", ok);
  return v;
}
weChatImageItem weChatImageFrom(const Json& j, bool& ok) {
  weChatImageItem v;
  v.media = weChatMediaField(j, "media", ok);
  v.thumb_media = weChatMediaField(j, "thumb_media", ok);
  v.aeskey = weChatStr(j, "aeskey", ok);
  v.url = weChatStr(j, "url", ok);
  return v;
}
weChatFileItem weChatFileFrom(const Json& j, bool& ok) {
  weChatFileItem v;
  v.media = weChatMediaField(j, "media", ok);
  v.file_name = weChatStr(j, "file_name", ok);
  v.md5 = weChatStr(j, "md5", ok);
  v.len = weChatStr(j, "len", ok);
  return v;
}
weChatVideoItem weChatVideoFrom(const Json& j, bool& ok) {
  weChatVideoItem v;
  v.media = weChatMediaField(j, "media", ok);
  v.thumb_media = weChatMediaField(j, "thumb_media", ok);
  v.video_size = weChatInt(j, "video_size", ok);
  v.play_length = weChatInt(j, "play_length", ok);
  v.video_md5 = weChatStr(j, "video_md5", ok);
  return v;
}

Json weChatMediaJSON(const std::optional<weChatCDNMedia>& m) {
  return Json{{"encrypt_query_param", m->encrypt_query_param},
              {"aes_key", m->aes_key},
              {"encrypt_type", m->encrypt_type},
              {"full_url", m->full_url}};
}

// Where a media reference is fetched from: a full address from the message (https only, and
// checked against private addresses on connect), else the CDN form of its parameter.
struct weChatMediaSource {
  std::string url;
  bool publicOnly = false;
  std::string fallback;
};

std::string weChatCDNFormOf(const std::optional<weChatCDNMedia>& m) {
  if (!m) return "";
  std::string q = trimSpace(m->encrypt_query_param);
  if (q.empty()) return "";
  return weChatCDNOrigin() + "/c2c/download?encrypted_query_param=" + queryEscape(q);
}

weChatMediaSource weChatSourceOf(const std::optional<weChatCDNMedia>& m) {
  weChatMediaSource s;
  if (!m) return s;
  std::string full = trimSpace(m->full_url);
  std::string cdn = weChatCDNFormOf(m);
  if (!full.empty() && weChatContentURLAllowed(full)) {
    s.url = full;
    s.publicOnly = true;
    s.fallback = cdn;
  } else {
    s.url = cdn;
  }
  return s;
}

std::optional<std::string> weChatHexKey(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < 32; i += 2) {
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

std::optional<std::string> weChatKeyOfMedia(const std::optional<weChatCDNMedia>& m) {
  if (!m) return std::nullopt;
  return weChatParseAESKey(m->aes_key);
}

std::string weChatHexPrefix(std::string_view bytes, size_t n) { return hexEncode(bytes.substr(0, n)); }

}  // namespace

weChatItem weChatItemFromJSON(const Json& j) {
  weChatItem it;
  if (!j.is_object()) return it;
  if (const Json* t = getMember(j, "type"); t && t->is_number()) it.type = getInt(j, "type");
  it.text_item = weChatRecord<weChatTextItem>(j, "text_item", weChatTextFrom);
  it.voice_item = weChatRecord<weChatVoiceItem>(j, "voice_item", weChatVoiceFrom);
  it.image_item = weChatRecord<weChatImageItem>(j, "image_item", weChatImageFrom);
  it.file_item = weChatRecord<weChatFileItem>(j, "file_item", weChatFileFrom);
  it.video_item = weChatRecord<weChatVideoItem>(j, "video_item", weChatVideoFrom);
  for (auto& [k, v] : j.items()) {
    if (k != "type" && k != "text_item" && k != "voice_item" && k != "image_item" && k != "file_item" &&
        k != "video_item") {
      it.extra[k] = v;
    }
  }
  return it;
}

Json weChatItemToJSON(const weChatItem& it) {
  Json j{{"type", it.type}};
  if (it.text_item) j["text_item"] = Json{{"text", it.text_item->text}};
  if (it.voice_item) {
    Json v{{"encode_type", it.voice_item->encode_type},
           {"bits_per_sample", it.voice_item->bits_per_sample},
           {"sample_rate", it.voice_item->sample_rate},
           {"playtime", it.voice_item->playtime},
           {"text", it.voice_item->text}};
    if (it.voice_item->media) v["media"] = weChatMediaJSON(it.voice_item->media);
    j["voice_item"] = v;
  }
  if (it.image_item) {
    Json v{{"aeskey", it.image_item->aeskey}, {"url", it.image_item->url}};
    if (it.image_item->media) v["media"] = weChatMediaJSON(it.image_item->media);
    if (it.image_item->thumb_media) v["thumb_media"] = weChatMediaJSON(it.image_item->thumb_media);
    j["image_item"] = v;
  }
  if (it.file_item) {
    Json v{{"file_name", it.file_item->file_name}, {"md5", it.file_item->md5}, {"len", it.file_item->len}};
    if (it.file_item->media) v["media"] = weChatMediaJSON(it.file_item->media);
    j["file_item"] = v;
  }
  if (it.video_item) {
    Json v{{"video_size", it.video_item->video_size},
           {"play_length", it.video_item->play_length},
           {"video_md5", it.video_item->video_md5}};
    if (it.video_item->media) v["media"] = weChatMediaJSON(it.video_item->media);
    if (it.video_item->thumb_media) v["thumb_media"] = weChatMediaJSON(it.video_item->thumb_media);
    j["video_item"] = v;
  }
  return j;
}

bool weChatContentURLAllowed(std::string_view url) {
  std::string u = toLowerASCII(trimSpace(url));
  return u.starts_with("https://") && u.size() > 8;
}

std::string weChatCDNDownloadURL(const std::optional<weChatCDNMedia>& m) { return weChatSourceOf(m).url; }

std::optional<std::string> weChatParseAESKey(std::string_view keyText) {
  std::string t = trimSpace(keyText);
  if (t.empty()) return std::nullopt;
  auto raw = base64Decode(t);
  if (!raw) return std::nullopt;
  if (raw->size() == 16) return *raw;
  if (raw->size() == 32) return weChatHexKey(*raw);
  return std::nullopt;
}

std::string weChatGuessFilename(std::string_view fallback, std::string_view address) {
  std::string a = trimSpace(address);
  if (a.empty()) return std::string(fallback);
  size_t scheme = a.find("://");
  if (scheme == std::string::npos) return std::string(fallback);
  size_t pathStart = a.find('/', scheme + 3);
  if (pathStart == std::string::npos) return std::string(fallback);
  std::string path = a.substr(pathStart);
  path = path.substr(0, path.find_first_of("?#"));
  auto decoded = pathUnescape(path);
  if (!decoded || decoded->empty()) return std::string(fallback);
  std::string p = *decoded;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string seg = p.substr(p.rfind('/') + 1);
  if (seg.empty() || seg == "." || seg == "/" || seg.find('.') == std::string::npos) return std::string(fallback);
  return seg;
}

std::optional<botAttachment> weChatBuildAttachmentFromImage(const std::optional<weChatImageItem>& img) {
  if (!img) return std::nullopt;
  botAttachment a;
  a.Kind = "image";
  std::string url = trimSpace(img->url);
  auto media = weChatSourceOf(img->media);
  if (!url.empty() && weChatContentURLAllowed(url)) {
    a.URL = url;
    a.PublicOnly = true;
    a.FallbackURL = media.publicOnly ? media.fallback : media.url;
    a.Filename = weChatGuessFilename("image.jpg", url);
  } else {
    // A plain-http or odd address from the message is never fetched: the CDN form instead.
    a.URL = media.url;
    a.PublicOnly = media.publicOnly;
    a.FallbackURL = media.fallback;
    a.Filename = weChatGuessFilename("image.jpg", url);
  }
  if (a.URL.empty()) return std::nullopt;
  if (auto k = weChatHexKey(trimSpace(img->aeskey))) {
    a.AESKey = *k;
  } else if (auto mk = weChatKeyOfMedia(img->media)) {
    a.AESKey = *mk;
  }
  return a;
}

std::optional<botAttachment> weChatBuildAttachmentFromFile(const std::optional<weChatFileItem>& f) {
  if (!f) return std::nullopt;
  auto src = weChatSourceOf(f->media);
  if (src.url.empty()) return std::nullopt;
  botAttachment a;
  a.Kind = "file";
  a.Filename = trimSpace(f->file_name);
  if (a.Filename.empty()) a.Filename = "file.bin";
  a.URL = src.url;
  a.PublicOnly = src.publicOnly;
  a.FallbackURL = src.fallback;
  a.MD5 = trimSpace(f->md5);
  a.Size = parseInt64(trimSpace(f->len)).value_or(0);
  if (auto k = weChatKeyOfMedia(f->media)) a.AESKey = *k;
  return a;
}

std::optional<botAttachment> weChatBuildAttachmentFromVideo(const std::optional<weChatVideoItem>& v) {
  if (!v) return std::nullopt;
  auto src = weChatSourceOf(v->media);
  if (src.url.empty()) return std::nullopt;
  botAttachment a;
  a.Kind = "video";
  a.Filename = "video.mp4";
  a.URL = src.url;
  a.PublicOnly = src.publicOnly;
  a.FallbackURL = src.fallback;
  a.MD5 = trimSpace(v->video_md5);
  a.Size = v->video_size;
  if (auto k = weChatKeyOfMedia(v->media)) a.AESKey = *k;
  return a;
}

std::vector<botAttachment> weChatExtractAttachments(const std::vector<weChatItem>& items) {
  std::vector<botAttachment> out;
  for (const auto& it : items) {
    std::optional<botAttachment> a;
    if (it.image_item) {
      a = weChatBuildAttachmentFromImage(it.image_item);
    } else if (it.file_item) {
      a = weChatBuildAttachmentFromFile(it.file_item);
    } else if (it.video_item) {
      a = weChatBuildAttachmentFromVideo(it.video_item);
    }
    if (a) out.push_back(std::move(*a));
  }
  return out;
}

IMResult<std::string> weChatDownloadFile(const std::string& address, bool publicOnly) {
  if (publicOnly && !weChatContentURLAllowed(address)) return imFail("refused: not an https address");
  HttpClientRequest req;
  req.url = address;
  req.timeout = std::chrono::seconds(60);
  req.causeOnlyErrors = true;
  weChatCommonHeaders(req.headers);
  if (publicOnly) req.allowAddress = [](std::string_view ip) { return weChatPublicIP(ip); };
  std::string body;
  int status = 0;
  req.onHeaders = [&](int s, const Headers&) { status = s; };
  req.onData = [&](std::string_view chunk) {
    size_t cap = status >= 400 ? 1024 : kWeChatMediaCap;
    size_t room = cap - std::min(body.size(), cap);
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return body.size() < cap;
  };
  auto resp = httpDo(req);
  if (!resp) return imFail(resp.error().message);
  if (resp->status >= 400) return imFail("HTTP " + std::to_string(resp->status) + ": " + trimSpace(body));
  return body;
}

std::string weChatDownloadVoiceCDN(const std::optional<weChatVoiceItem>& voice) {
  if (!voice || !voice->media) return "";
  auto src = weChatSourceOf(voice->media);
  if (src.url.empty()) return "";
  logf("[im] wechat downloading voice from CDN: {}", firstCodePoints(src.url, 80));
  auto got = weChatDownloadFile(src.url, src.publicOnly);
  if (!got && !src.fallback.empty()) got = weChatDownloadFile(src.fallback);
  if (!got) {
    logf("[im] wechat CDN voice download failed: {}", got.error().message);
    return "";
  }
  logf("[im] wechat CDN voice downloaded: {} bytes", got->size());
  return *got;
}

std::string weChatDownloadVoiceByMsgID(const weChatState& st, std::string_view msgID,
                                       std::string_view contextToken) {
  std::string id = queryEscape(msgID);
  const std::chrono::seconds timeout(20);
  for (const std::string& path : {"ilink/bot/getmsgmedia?msg_id=" + id, "ilink/bot/getmedia?message_id=" + id,
                                  "ilink/bot/download?message_id=" + id + "&type=voice"}) {
    logf("[im] wechat trying endpoint: {}", path);
    auto got = weChatGet(st.base_url, path, timeout);
    if (!got) {
      logf("[im] wechat endpoint {} failed: {}", path, got.error().message);
      continue;
    }
    if (got->empty()) continue;
    logf("[im] wechat endpoint {} returned {} bytes (first 100: {})", path, got->size(), weChatHexPrefix(*got, 100));
    if (got->size() > 1024) return *got;
    logf("[im] wechat endpoint {} small response: {}", path, *got);
  }
  for (const char* path : {"ilink/bot/getmsgmedia", "ilink/bot/getmedia"}) {
    Json body{{"message_id", std::string(msgID)}, {"context_token", std::string(contextToken)}};
    logf("[im] wechat trying POST {} with msg_id={}", path, msgID);
    auto got = weChatPost(st.base_url, path, st.bot_token, &body, timeout);
    if (!got) {
      logf("[im] wechat POST {} failed: {}", path, got.error().message);
      continue;
    }
    if (got->empty()) continue;
    logf("[im] wechat POST {} returned {} bytes (first 100: {})", path, got->size(), weChatHexPrefix(*got, 100));
    if (got->size() > 1024) return *got;
    logf("[im] wechat POST {} small response: {}", path, *got);
  }
  return "";
}

}  // namespace zanu
