#include "messaging/im_voice.h"

#include "base/crypto.h"
#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/tokens.h"
#include "net/http_client.h"

namespace zanu {

namespace {

std::string fileExtension(std::string_view name) {
  auto sep = name.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? name : name.substr(sep + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  return toLowerASCII(base.substr(dot));
}

void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

ProcessResult runFFmpeg(const std::string& ffmpeg, const std::vector<std::string>& args,
                        std::string_view input) {
  std::vector<std::string> argv{ffmpeg};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.stdinData = std::string(input);
  opts.timeout = std::chrono::seconds(60);
  return runProcess(argv, opts);
}

std::string processError(const ProcessResult& r) {
  return r.error.empty() ? "exit status " + std::to_string(r.exitCode) : r.error;
}

}  // namespace

std::string pcmToWAV(std::string_view pcm, uint32_t sampleRate) {
  std::string out;
  out.reserve(44 + pcm.size());
  uint32_t n = static_cast<uint32_t>(pcm.size());
  out += "RIFF";
  putLE(out, n + 36, 4);
  out += "WAVE";
  out += "fmt ";
  putLE(out, 16, 4);
  putLE(out, 1, 2);
  putLE(out, 1, 2);
  putLE(out, sampleRate, 4);
  putLE(out, sampleRate * 2, 4);
  putLE(out, 2, 2);
  putLE(out, 16, 2);
  out += "data";
  putLE(out, n, 4);
  out.append(pcm);
  return out;
}

IMResult<std::string> silkToWAV(std::string_view data) {
  std::string ffmpeg = lookPath("ffmpeg");
  if (!ffmpeg.empty()) {
    auto r = runFFmpeg(ffmpeg, {"-f", "silk", "-i", "pipe:0", "-f", "wav", "-ar", "24000", "-ac", "1",
                                "-acodec", "pcm_s16le", "pipe:1"},
                       data);
    if (r.ok() && !r.out.empty()) {
      logf("[im-voice] ffmpeg silk\u2192wav: {}\u2192{} bytes", data.size(), r.out.size());
      return r.out;
    }
    logf("[im-voice] ffmpeg silk\u2192wav failed: {}, stderr={}", processError(r), trimSpace(r.err));
  }
  // Compressed SILK wrapped as PCM would reach the transcriber as noise and come back as
  // invented words: without a decoder the voice note fails instead.
  return imFail("silk decoder unavailable");
}

IMResult<std::string> amrToWAV(std::string_view data) {
  std::string ffmpeg = lookPath("ffmpeg");
  if (ffmpeg.empty()) return imFail("ffmpeg not found for AMR conversion");
  auto r = runFFmpeg(ffmpeg, {"-f", "amr", "-i", "pipe:0", "-f", "wav", "-ar", "16000", "-ac", "1",
                              "-acodec", "pcm_s16le", "pipe:1"},
                     data);
  if (!r.ok()) return imFail("ffmpeg amr\u2192wav: " + processError(r));
  return r.out;
}

IMResult<std::string> imConvertToSTTFormat(std::string_view data, std::string_view format,
                                           std::string_view filename) {
  std::string f = toLowerASCII(trimSpace(format));
  if (!f.empty()) {
    if (f == "silk") return silkToWAV(data);
    return std::string(data);
  }
  std::string ext = fileExtension(filename);
  if (ext == ".amr") return amrToWAV(data);
  if (ext == ".silk") return silkToWAV(data);
  return std::string(data);
}

std::string safeVoiceFilename(std::string_view name) {
  std::string n = trimSpace(name);
  auto sep = n.find_last_of("/\\");
  if (sep != std::string::npos) n = n.substr(sep + 1);
  return n.empty() ? "voice.wav" : n;
}

std::string imMultipartFileBody(std::string_view field, std::string_view filename,
                                std::string_view data, std::string& contentType,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string boundary = randomHex(16);
  auto quoteName = [](std::string_view s) {
    return replaceAll(replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\""), "\r\n", " ");
  };
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"" + quoteName(field) + "\"; filename=\"" +
          quoteName(filename) + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(data);
  body += "\r\n";
  for (const auto& [k, v] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + quoteName(k) + "\"\r\n\r\n";
    body += v + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  contentType = "multipart/form-data; boundary=" + boundary;
  return body;
}

IMResult<std::string> imCallSTT(std::string_view audio, std::string_view filename) {
  std::string port = trimSpace(getEnv("ZANU_PORT").value_or(""));
  if (port.empty()) port = trimSpace(getEnv("PORT").value_or(""));
  if (port.empty()) port = "8008";
  HttpClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + port + "/api/stt";
  std::string contentType;
  req.body = imMultipartFileBody("file", filename, audio, contentType);
  req.headers.set("Content-Type", contentType);
  if (std::string token = trimSpace(getFirstToken()); !token.empty()) {
    req.headers.set("Authorization", "Bearer " + token);
  }
  req.timeout = std::chrono::seconds(60);
  req.causeOnlyErrors = true;
  std::string body;
  req.onData = [&](std::string_view chunk) {
    size_t room = 1048576 - body.size();
    body.append(chunk.substr(0, std::min(room, chunk.size())));
    return body.size() < 1048576;
  };
  auto resp = httpDo(req);
  if (!resp) return imFail("stt http: " + resp.error().message);
  if (resp->status >= 400) {
    return imFail("stt " + std::to_string(resp->status) + ": " + trimSpace(body));
  }
  if (auto j = parseJSON(body); j && j->is_object()) {
    if (std::string text = getString(*j, "text"); !text.empty()) return text;
    if (const Json* results = getMember(*j, "results"); results && results->is_array()) {
      std::vector<std::string> parts;
      for (const auto& r : *results) {
        const Json* alts = r.is_object() ? getMember(r, "alternatives") : nullptr;
        if (!alts || !alts->is_array() || alts->empty()) continue;
        std::string t = getString((*alts)[0], "transcript");
        if (!t.empty()) parts.push_back(t);
      }
      if (!parts.empty()) return joinStrings(parts, "\n");
    }
  }
  if (body.empty()) return imFail("STT returned empty response");
  return imFail("unexpected STT response: " + body.substr(0, 200));
}

IMResult<std::string> imTranscribeVoice(std::string_view data, std::string_view format,
                                        std::string_view filename) {
  if (data.empty()) return imFail("empty audio");
  if (data.size() > 104857600) return imFail("audio too large: " + std::to_string(data.size()) + " bytes");
  auto converted = imConvertToSTTFormat(data, format, filename);
  if (!converted) return std::unexpected(converted.error().wrap("convert format"));
  auto text = imCallSTT(*converted, safeVoiceFilename(filename));
  if (!text) return std::unexpected(text.error().wrap("stt"));
  return trimSpace(*text);
}

}  // namespace zanu
