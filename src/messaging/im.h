#pragma once
// Messaging accounts: the stored record, the transport every chat platform implements, the
// errors callers tell apart, and the memory of who last wrote to each account.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zanu {

// The failures callers act on; every other failure is Plain.
enum class IMErrorKind { Plain, SessionExpired, WeChatNoActiveSession, NoEdit };

// A messaging error: its text, its kind, and the error it wraps. Callers test the kind along
// the chain (`is`), never the text.
struct IMError {
  std::string message;
  IMErrorKind kind = IMErrorKind::Plain;
  std::shared_ptr<const IMError> cause;

  IMError() = default;
  explicit IMError(std::string m, IMErrorKind k = IMErrorKind::Plain)
      : message(std::move(m)), kind(k) {}
  const std::string& what() const { return message; }
  bool is(IMErrorKind k) const;
  // context + ": " + this message, with this error as the cause.
  IMError wrap(std::string_view context) const;
};

template <typename T>
using IMResult = std::expected<T, IMError>;
using IMStatus = std::expected<void, IMError>;

inline std::unexpected<IMError> imFail(std::string message) {
  return std::unexpected<IMError>(IMError(std::move(message)));
}

IMError errIMSessionExpired();
IMError errWeChatNoActiveSession();
IMError errBotTransportNoEdit();

// Where a message goes: a Telegram chat id, or a WeChat user with the token of their latest
// message.
struct botPeer {
  std::string ChatID;
  std::string ContextToken;
  bool operator==(const botPeer&) const = default;
};
Json botPeerJSON(const botPeer& p);

struct botAttachment {
  std::string Kind;  // "image", "video", "file"
  std::string Filename;
  std::string URL;  // where to download it when Bytes is empty
  std::string Bytes;
  std::string MD5;
  int64_t Size = 0;
  std::string AESKey;  // 16 bytes when the downloaded content is encrypted
  // URL came from chat content: fetched only when it connects to a public address; otherwise
  // (or when that fails) FallbackURL, when there is one.
  bool PublicOnly = false;
  std::string FallbackURL;
};

// One inbound message.
struct botMsg {
  std::string Text;
  botPeer Peer;
  std::string FromID;
  std::string LangCode;
  std::string VoiceData;
  std::string VoiceFormat;
  std::vector<botAttachment> Attachments;
};

struct botPollResult {
  std::vector<botMsg> messages;
  std::string cursor;  // empty: no new cursor
};

// One live connection of an account to its chat platform.
class botTransport {
 public:
  virtual ~botTransport() = default;
  virtual bool CanEdit() const = 0;
  virtual IMStatus Edit(const botPeer& peer, std::string_view messageID, std::string_view text) = 0;
  virtual std::string Kind() const = 0;
  // One long poll after cursor. stopped (optional) is asked while the poll waits; when it
  // answers true the poll is abandoned and fails.
  virtual IMResult<botPollResult> Poll(std::string_view cursor,
                                       const std::function<bool()>& stopped = {}) = 0;
  // The platform's message id (empty when it gives none).
  virtual IMResult<std::string> Send(const botPeer& peer, std::string_view text) = 0;
  virtual IMStatus Typing(const botPeer& peer) = 0;
};

// One row of `im_accounts`.
struct imAccount {
  int64_t ID = 0;
  std::string Platform;
  std::string Name;
  std::string Secret;
  // The configuration keys; shared with the poll worker's own map (see the manager), so a
  // fresh read can carry the worker's cursor and captured chat.
  std::shared_ptr<Json> Config;
  bool Enabled = true;
  std::string State;
  std::string StateDetail;
  std::string BoundPaneID;
  bool InboundToAgent = true;
  std::string CreatedAt, UpdatedAt;

  // Sets key to a non-empty text value, removes it otherwise (the record only).
  void setConfig(std::string_view key, const Json& value);
  // The key's value when it is a string, else "".
  std::string configString(std::string_view key) const;
};

// Store (the process-wide database; without it readers fail "store not ready" and writers do
// nothing).
IMResult<std::vector<imAccount>> imListAccounts();
IMResult<imAccount> imGetAccount(int64_t id);
std::vector<imAccount> imAccountsForPane(std::string_view paneID);
void imSaveAccountConfig(const imAccount& acc);
void imSetAccountState(int64_t id, std::string_view state, std::string_view detail);
bool imAccountStateIs(int64_t id, std::string_view state);
void imSetAccountSecret(int64_t id, std::string_view secret);

// The one chat or user an account serves once it is known: Telegram's config "chat_id",
// WeChat's "ilink_user_id", trimmed; "" while the owner is unknown. Until then the account
// serves no command and no button; only an ordinary message reaches the pane.
std::string imOwnerChat(const imAccount& acc);
// Whether a button of acc may act on the pane: the account's own bound pane, or a pane that
// no other enabled account of another owner (another platform, another owner chat, or an
// owner not yet known) is bound to.
bool imAccountServesPane(const imAccount& acc, std::string_view paneID);

std::string normalizeIMPlatform(std::string_view platform);
// A new transport for the account's platform.
IMResult<std::shared_ptr<botTransport>> imBuildTransport(const imAccount& acc,
                                                         const std::function<bool()>& stopped = {});
// The WeChat transport lives in its own files; until it is installed, WeChat accounts fail.
// stopped (optional) answers true once the caller's worker is stopped: a builder that waits
// (a QR login) gives up then.
using IMTransportBuilder = std::function<IMResult<std::shared_ptr<botTransport>>(
    const imAccount&, const std::function<bool()>& stopped)>;
void setWeChatTransportBuilder(IMTransportBuilder builder);

// Peers, kept in memory only.
void imRememberPeer(int64_t accountID, std::string_view chatID, std::string_view contextToken);
void imRecordInbound(int64_t accountID);
bool imContextTokenStillValid(int64_t accountID);
struct imPeer {
  std::string chatID, contextToken;
};
imPeer imPeerForAccount(const imAccount& acc);
// Tests: forget the remembered peers and inbound times.
void imResetPeersForTests();
// Tests: how old an inbound time must be before a context token counts as stale.
void setIMContextTokenMaxAge(std::chrono::milliseconds age);

}  // namespace zanu
