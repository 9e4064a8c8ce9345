#pragma once
// Files that people send to a messaging account: saved into the bound pane's inbox and
// announced in the text the pane receives.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "messaging/im.h"

namespace zanu {

inline constexpr int64_t kIMDownloadMaxBytes = 52428800;

// The saved files' full paths, in attachment order.
std::vector<std::string> imSaveAttachmentsToInbox(std::string_view paneID,
                                                  const std::vector<botAttachment>& atts);
std::string imRenderAttachmentNote(const std::vector<std::string>& paths);
// A GET of an attachment: 60 s at most, 50 MiB at most, a status of 400 or more fails. The
// error never names the address (bot tokens travel in it).
// publicOnly: the connection must go to a public address (addresses from chat content).
IMResult<std::string> imDownloadAttachment(const std::string& url, bool publicOnly = false);
void setIMDownloadTimeout(std::chrono::milliseconds t);
std::string imSafeAttachmentFilename(std::string_view name, std::string_view kind);
// AES-128-ECB with PKCS#7 padding (only the last byte is checked), the WeChat media encryption.
IMResult<std::string> imAESDecryptECB(std::string_view cipher, std::string_view key);
// The inbox folder of a pane: <workspace>/.zanu/inbox, else <workers>/<pane>/.zanu/inbox.
std::string imInboxDir(std::string_view paneID);

}  // namespace zanu
