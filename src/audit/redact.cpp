#include "audit/redact.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>

#include "audit/store.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/log.h"
#include "base/timeutil.h"
#include "core/foreign_files.h"

namespace zanu::audit {

namespace {

struct KeyMemo {
  std::mutex mu;
  std::optional<Result<std::string>> value;
};
KeyMemo& keyMemo() {
  static KeyMemo m;
  return m;
}

// The most a stored snapshot read back may hold; one larger is not the server's.
constexpr uint64_t kSnapshotMaxBytes = 64ull << 20;

std::string historyDir(const std::string& workersRoot, const std::string& agent) {
  return pathJoin({workersRoot, agent, ".zanu", "history"});
}

Status checkIDs(const std::string& agent, const std::string& eventID) {
  if (!isPlainIdentifier(agent)) return fail("audit: invalid agent id " + agent, ErrorKind::BadRequest);
  if (!isPlainIdentifier(eventID)) return fail("audit: invalid event id " + eventID, ErrorKind::BadRequest);
  return {};
}

}  // namespace

bool isPlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  return true;
}

Result<std::string> loadOrCreatePreRedactKey(const std::string& dir) {
  auto& m = keyMemo();
  std::lock_guard lock(m.mu);
  if (m.value) return *m.value;
  m.value = [&]() -> Result<std::string> {
    std::string path = pathJoin({dir, ".preredact.key"});
    auto text = readFile(path);  // own-place: the key stands in the server's audit folder
    if (text && text->size() == 32) return *text;
    if (fileExists(path)) {
      // Copies sealed with the old key stay recoverable by whoever still holds it.
      std::string stamp = formatRFC3339(nowTime());
      stamp.erase(std::remove_if(stamp.begin(), stamp.end(), [](char c) { return c == '-' || c == ':'; }), stamp.end());
      std::string bad = path + ".bad-" + stamp;
      if (std::rename(path.c_str(), bad.c_str()) != 0)  // own-place: the audit folder return fail("rename " + path + ": " + errnoText(errno));
      logf("[audit] pre-redact key unusable ({}), kept as {}; a new key is made",
           text ? std::to_string(text->size()) + " bytes" : std::string("unreadable"), bad);
    }
    if (auto st = mkdirAll(dir, 0700); !st) return std::unexpected(st.error());  // own-place: the audit folder
    std::string key = randomBytes(32);
    if (key.size() != 32) return fail("audit: random source failed");
    if (auto st = writeFileAtomic(path, key, 0600); !st) return std::unexpected(st.error());  // own-place: as above
    return key;
  }();
  return *m.value;
}

void resetPreRedactKeyForTest() {
  auto& m = keyMemo();
  std::lock_guard lock(m.mu);
  m.value.reset();
}

Result<std::string> EncryptPreRedact(const std::string& keyDir, std::string_view plain) {
  auto key = loadOrCreatePreRedactKey(keyDir);
  if (!key) return std::unexpected(key.error());
  std::string nonce = randomBytes(12);
  auto sealed = aes256gcmSeal(*key, nonce, plain);
  if (!sealed) return std::unexpected(sealed.error());
  return nonce + *sealed;
}

Result<std::string> SavePreRedact(const std::string& keyDir, const std::string& workersRoot, const std::string& agent,
                                  const std::string& eventID, std::string_view body) {
  if (auto st = checkIDs(agent, eventID); !st) return std::unexpected(st.error());
  auto sealed = EncryptPreRedact(keyDir, body);
  if (!sealed) return std::unexpected(sealed.error());
  // The event id is new: the copy is made durable before the event that refers to it. The
  // folder is the agent's to write: made and written without following a link.
  const ForeignPath p{agentPlaceRoot(workersRoot, agent), ".zanu/history/pre-redact/" + eventID + ".enc"};
  if (auto st = createForeignFile(p, *sealed, {.mode = 0600, .dirMode = 0700, .durable = true}); !st)
    return std::unexpected(st.error());
  return "pre-redact:" + agent + "/" + eventID + ".enc";
}

Result<std::string> SaveSnapshot(const std::string& workersRoot, const std::string& agent, const std::string& eventID,
                                 std::string_view body) {
  if (auto st = checkIDs(agent, eventID); !st) return std::unexpected(st.error());
  const ForeignPath p{agentPlaceRoot(workersRoot, agent), ".zanu/history/snapshots/" + eventID + ".json"};
  if (auto st = writeForeignFile(p, body, {.mode = 0600, .dirMode = 0700, .durable = true}); !st)
    return std::unexpected(st.error());
  return "snapshot:" + agent + "/" + eventID + ".json";
}

Result<std::string> ReadSnapshotIn(const std::string& workersRoot, const std::string& ref) {
  if (!ref.starts_with("snapshot:")) return fail("audit: bad snapshot ref", ErrorKind::NotFound);
  std::string rest = ref.substr(9);
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return fail("audit: bad snapshot ref", ErrorKind::NotFound);
  std::string agent = rest.substr(0, slash), file = rest.substr(slash + 1);
  if (!isPlainIdentifier(agent) || !file.ends_with(".json") || !isPlainIdentifier(file.substr(0, file.size() - 5)))
    return fail("audit: invalid snapshot ref", ErrorKind::NotFound);
  std::string path = pathJoin({historyDir(workersRoot, agent), "snapshots", file});
  auto text = readForeignFile({agentPlaceRoot(workersRoot, agent), ".zanu/history/snapshots/" + file}, kSnapshotMaxBytes);
  if (!text) {
    if (text.error().kind == FileRefusal::Kind::Missing)
      return fail("open " + path + ": no such file or directory", ErrorKind::NotFound);
    return fail("open " + path + ": " + text.error().refusalText());
  }
  return std::move(*text);
}

std::string RedactPayload(std::string_view body, const std::vector<Finding>& findings) {
  struct Item {
    size_t start, end, order;
    std::string rule;
  };
  std::vector<Item> items;
  for (const auto& f : findings)
    for (const auto& s : f.spans) {
      if (s.start < 0 || s.start >= s.end || static_cast<size_t>(s.end) > body.size()) continue;
      Item it{static_cast<size_t>(s.start), static_cast<size_t>(s.end), items.size(), f.rule_id};
      if (f.rule_id == "secret.private_key") {
        // The match is the header line only: the whole key block goes.
        size_t endMark = body.find("-----END ", it.end);
        size_t label = endMark == std::string_view::npos ? endMark : body.find("PRIVATE KEY-----", endMark);
        it.end = label == std::string_view::npos ? body.size() : label + 16;
        // In a JSON string the block ends with the string at the latest: a closing line that is
        // escaped, or missing, never takes the rest of the body's structure with it.
        if (!s.path.empty()) {
          size_t q = static_cast<size_t>(s.end);
          while (q < body.size() && body[q] != '"') q += body[q] == '\\' ? 2 : 1;
          it.end = std::min(it.end, std::min(q, body.size()));
        }
      }
      items.push_back(std::move(it));
    }
  if (items.empty()) return std::string(body);
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.start < b.start; });
  std::string out;
  out.reserve(body.size());
  size_t cursor = 0;
  for (size_t i = 0; i < items.size();) {
    size_t start = items[i].start, end = items[i].end;
    const std::string& rule = items[i].rule;
    size_t j = i + 1;
    while (j < items.size() && items[j].start < end) end = std::max(end, items[j++].end);
    out.append(body.substr(cursor, start - cursor));
    out += "[REDACTED:" + rule + "]";
    cursor = end;
    i = j;
  }
  out.append(body.substr(cursor));
  return out;
}

}  // namespace zanu::audit
