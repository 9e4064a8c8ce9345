#include "messaging/speech_routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#include "base/crypto.h"
#include "base/env.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/outside_addresses.h"
#include "base/process.h"
#include "base/strings.h"
#include "core/bind_route.h"
#include "core/foreign_files.h"
#include "core/global_config.h"
#include "core/state_paths.h"
#include "messaging/im_voice.h"
#include "net/frame.h"
#include "net/http_client.h"
#include "net/multipart.h"
#include "net/serve_file.h"
#include "platform/confined_fs.h"

namespace zanu {

namespace {

constexpr size_t kSTTMaxBody = 110u << 20;

void writeJSONBody(ResponseWriter& w, std::string_view body) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

void runCloudflareAISTT(ResponseWriter& w, Request& r, const MultipartForm& form,
                        const std::string& audio) {
  auto creds = loadCloudflareCreds();
  if (!creds) return httpErr(w, 500, "cloudflare credentials missing (.cf.prod.account_id + api_token)");
  std::string model = trimSpace(form.value("model"));
  if (model.empty()) model = trimSpace(r.query("model"));
  if (model.empty()) model = "@cf/openai/whisper";
  // The model goes into the path of a request that carries the owner's API token.
  if (!validCloudflareModel(model)) return httpErr(w, 400, "invalid model");
  HttpClientRequest req;
  req.method = "POST";
  req.url = outsideAddress(OutsideAddress::CloudflareAPI) + "/client/v4/accounts/" +
            pathEscape(creds->accountID) + "/ai/run/" + model;
  req.body = audio;
  req.headers.set("Authorization", "Bearer " + creds->apiToken);
  req.headers.set("Content-Type", "application/octet-stream");
  req.timeout = std::chrono::seconds(60);
  req.causeOnlyErrors = true;
  // Tied to the request: a client that leaves lets the upstream call go.
  req.cancelled = [&w] { return w.clientGone(); };
  auto resp = httpDo(req);
  if (!resp) {
    logf("[stt] cloudflare error: {}", resp.error().message);
    return httpErr(w, 502, "cloudflare error: " + resp.error().message);
  }
  if (resp->status >= 400) {
    logf("[stt] cloudflare {}: {}", resp->status, resp->body);
    return httpErr(w, resp->status, "cloudflare " + std::to_string(resp->status) + ": " + resp->body);
  }
  auto parsed = parseJSON(resp->body);
  if (!parsed || !parsed->is_object()) return httpErr(w, 502, "parse cloudflare response: invalid JSON");
  if (!getBool(*parsed, "success")) {
    std::string msg = "cloudflare reported failure";
    if (const Json* errs = getMember(*parsed, "errors"); errs && errs->is_array() && !errs->empty()) {
      msg += ": " + getString((*errs)[0], "message");
    }
    return httpErr(w, 502, msg);
  }
  std::string text;
  if (const Json* res = getMember(*parsed, "result"); res && res->is_object()) text = getString(*res, "text");
  writeJSONBody(w, toJSON(Json{{"text", text}}) + "\n");
}

void runOpenAICompatibleSTT(ResponseWriter& w, Request& r, const MultipartForm& form,
                            const std::string& audio, const std::string& filename,
                            const std::string& key) {
  auto p = pickOpenAISTTProvider(key);
  if (!p) return httpErr(w, 500, "no openai-compatible provider configured for stt");
  std::string model = trimSpace(form.value("model"));
  if (model.empty()) model = trimSpace(r.query("model"));
  if (model.empty()) {
    std::string def = trimSpace(p->DefaultModel);
    model = containsStr(toLowerASCII(def), "whisper") ? def : "whisper-1";
  }
  std::string language = trimSpace(form.value("language"));
  if (language.empty()) language = trimSpace(r.query("language"));
  std::vector<std::pair<std::string, std::string>> fields{{"model", model}};
  if (!language.empty()) fields.emplace_back("language", language);
  HttpClientRequest req;
  req.method = "POST";
  req.url = sttUpstreamURL(p->URL);
  std::string contentType;
  req.body = imMultipartFileBody("file", filename, audio, contentType, fields);
  req.headers.set("Content-Type", contentType);
  req.headers.set("Authorization", "Bearer " + p->APIKey);
  req.timeout = std::chrono::seconds(60);
  req.causeOnlyErrors = true;
  req.cancelled = [&w] { return w.clientGone(); };
  auto resp = httpDo(req);
  if (!resp) {
    logf("[stt] upstream {} error: {}", req.url, resp.error().message);
    return httpErr(w, 502, "upstream error: " + resp.error().message);
  }
  if (resp->status >= 400) {
    logf("[stt] upstream {} {}: {}", req.url, resp->status, resp->body);
    return httpErr(w, resp->status, "upstream " + std::to_string(resp->status) + ": " + resp->body);
  }
  writeJSONBody(w, resp->body);
}

std::string md5Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_md5(), nullptr);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

// The cache folder opened below the state folder without following a link: a folder of this
// user, mode 0700 (set again when it differs). Nobody else writes there.
std::optional<ForeignDir> openTTSCache() {
  auto place = foreignPathUnder(statePaths().stateRoot, statePaths().ttsCacheDir);
  if (!place) return std::nullopt;
  auto dir = openForeignDir(*place, true, 0700);
  if (!dir) {
    logf("[tts] cache folder {}: {}", quoteQ(statePaths().ttsCacheDir), errnoText(dir.error()));
    return std::nullopt;
  }
  struct stat st{};
  if (::fstat(dir->get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  if ((st.st_mode & 0777) != 0700) (void)::fchmod(dir->get(), 0700);
  return std::move(*dir);
}

// The cache file at name, opened when it is one this server made there: a regular file of this
// user with no other name, reached without a link. Anything else (a link, a pipe, a hard link to
// a file elsewhere) answers for no text; a fresh synthesis takes its name.
std::optional<UniqueFd> openOwnTTSFile(int dirfd, const std::string& name) {
  auto fd = openBeneathNoLinks(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return std::move(*fd);
}

// One synthesis per cache file at a time.
std::shared_ptr<std::mutex> ttsKeyLock(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lk(mu);
  auto& slot = locks[key];
  auto m = slot.lock();
  if (!m) {
    m = std::make_shared<std::mutex>();
    slot = m;
  }
  std::erase_if(locks, [](const auto& kv) { return kv.second.expired(); });
  return m;
}

std::string edgeTTSProgram() {
  std::string home = getEnv("HOME").value_or("");
  for (const std::string& p : {home.empty() ? std::string() : home + "/.local/bin/edge-tts",
                               std::string("/usr/local/bin/edge-tts")}) {
    if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "edge-tts";
}

}  // namespace

std::optional<cloudflareCreds> loadCloudflareCreds() {
  auto cfg = readGlobalJSONConfig();
  if (!cfg) return std::nullopt;
  const Json* cf = getMember(*cfg, "cf");
  if (!cf || !cf->is_object()) return std::nullopt;
  const Json* prod = getMember(*cf, "prod");
  if (!prod || !prod->is_object()) return std::nullopt;
  cloudflareCreds c{trimSpace(getString(*prod, "account_id")), trimSpace(getString(*prod, "api_token"))};
  if (c.accountID.empty() || c.apiToken.empty()) return std::nullopt;
  return c;
}

std::optional<providerConfig> pickOpenAISTTProvider(std::string_view key) {
  auto cfg = loadProvidersConfig();
  if (!cfg) return std::nullopt;
  if (!trimSpace(key).empty()) {
    if (auto p = loadProviderByKey(trimSpace(key))) return p;
  }
  for (const auto& p : cfg->Items) {
    if (equalFoldASCII(p.Protocol, "openai") && !trimSpace(p.APIKey).empty()) return p;
  }
  return std::nullopt;
}

std::string sttUpstreamURL(std::string_view providerURL) {
  std::string u(providerURL);
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.ends_with("/v1")) return u + "/audio/transcriptions";
  return u + "/v1/audio/transcriptions";
}

std::string safeFilename(std::string_view name) {
  std::string n = trimSpace(name);
  auto sep = n.find_last_of("/\\");
  if (sep != std::string::npos) n = n.substr(sep + 1);
  return n.empty() ? "audio.m4a" : n;
}

bool validCloudflareModel(std::string_view model) {
  if (!model.starts_with("@cf/")) return false;
  auto segs = splitString(model.substr(4), "/");
  for (const auto& s : segs) {
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                c == '_' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

bool validTTSVoice(std::string_view voice) {
  auto parts = splitString(voice, "-");
  if (parts.size() < 2) return false;
  if (parts[0].size() < 2 || parts[0].size() > 3) return false;
  for (char c : parts[0]) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    if (parts[i].empty()) return false;
    for (char c : parts[i]) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
  }
  return true;
}

std::string cutUTF8Bytes(std::string_view text, size_t n) {
  if (text.size() <= n) return std::string(text);
  size_t end = 0;
  for (const auto& r : runesOf(text)) {
    if (end + r.bytes.size() > n) break;
    end += r.bytes.size();
  }
  return std::string(text.substr(0, end));
}

std::string ttsCacheDir() { return openTTSCache() ? statePaths().ttsCacheDir : std::string(); }

void handleSTT(ResponseWriter& w, Request& r) {
  if (r.method != "POST") return httpErr(w, 405, "method not allowed");
  auto form = readMultipartRequest(r);
  if (!form) return httpErr(w, 400, "multipart parse: " + form.error().message);
  const MultipartPart* file = form->file("file");
  if (!file) return httpErr(w, 400, "file field required");
  auto audio = file->readAll();
  if (!audio) return httpErr(w, 500, "read audio: " + audio.error().message);
  std::string choice;
  if (auto cfg = loadProvidersConfig()) {
    auto it = cfg->Default.find("stt");
    if (it != cfg->Default.end()) choice = trimSpace(it->second);
  }
  std::string lowered = toLowerASCII(choice);
  if (lowered == "cloudflare-ai" || lowered == "cf-ai" || lowered == "cloudflare") {
    return runCloudflareAISTT(w, r, *form, *audio);
  }
  runOpenAICompatibleSTT(w, r, *form, *audio, safeFilename(file->fileName), choice);
}

void handleTTS(ResponseWriter& w, Request& r) {
  std::string text = r.query("text");
  if (text.empty()) return httpErr(w, 400, "missing text");
  text = cutUTF8Bytes(text, 2000);
  std::string voice = r.query("voice");
  if (voice.empty()) voice = "zh-CN-XiaoyiNeural";
  if (!validTTSVoice(voice)) return httpErr(w, 400, "invalid voice");
  auto dir = openTTSCache();
  if (!dir) return httpErr(w, 500, "tts failed: no cache folder");
  const int dfd = dir->get();
  const std::string key = md5Hex(voice + ":" + text);
  const std::string name = key + ".mp3";
  std::optional<UniqueFd> fd;
  {
    auto lock = ttsKeyLock(key);
    std::lock_guard lk(*lock);
    fd = openOwnTTSFile(dfd, name);
    if (!fd) {
      const std::string tmp = "." + name + ".tmp-" + randomHex(8);
      ProcessOptions opts;
      opts.mergeStderr = true;
      opts.timeout = std::chrono::seconds(120);
      auto run = runProcess({edgeTTSProgram(), "--voice", voice, "--text=" + text, "--write-media",
                             pathJoin({statePaths().ttsCacheDir, tmp})},
                            opts);
      struct stat st{};
      if (!run.ok() || ::fstatat(dfd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        ::unlinkat(dfd, tmp.c_str(), 0);
        return httpErr(w, 500, "tts failed: " + trimSpace(run.out));
      }
      // Over whatever held the name: the entry is replaced, never written through.
      if (::renameat(dfd, tmp.c_str(), dfd, name.c_str()) != 0) {
        ::unlinkat(dfd, tmp.c_str(), 0);
        return httpErr(w, 500, "tts failed: cannot store the result");
      }
      fd = openOwnTTSFile(dfd, name);
    }
  }
  if (!fd) return httpErr(w, 500, "tts failed: cannot open the result");
  w.header().set("Content-Type", "audio/mpeg");
  w.header().set("Cache-Control", "public, max-age=86400");
  serveFile(w, r, fd->get(), name);
}

void registerSpeechRoutes(Router& router) {
  bindRoute(router, "/api/stt", RouteClass::AuthOnly, handleSTT);
  router.setBodyLimit("/api/stt", kSTTMaxBody);
  bindRoute(router, "/api/tts", RouteClass::WA, handleTTS);
}

}  // namespace zanu
