#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/env.h"
#include "base/files.h"
#include "core/db.h"
#include "messaging/im_attachment.h"
#include "messaging/im_voice.h"
#include "messaging/ecb_fixture.h"
#include "support/fake_peer.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <openssl/evp.h>

namespace zanu {
namespace {

TEST(IMAttachmentTest, SafeFileNames) {
  struct Case {
    const char* name;
    const char* kind;
    const char* want;
  } cases[] = {
      {"..", "file", "file.bin"},
      {"../../x.sh", "file", "x.sh"},
      {"C:\\a\\b.txt", "file", "b.txt"},
      {"名 字.pdf", "file", "___.pdf"},
      {"", "image", "image.jpg"},
      {"  ", "video", "video.mp4"},
      {"", "file", "file.bin"},
      {"dir/", "file", "dir"},
      {"///", "file", "_"},
      {"a b(1).PNG", "image", "a_b_1_.PNG"},
  };
  for (const auto& c : cases) EXPECT_EQ(imSafeAttachmentFilename(c.name, c.kind), c.want) << c.name;
}

TEST(IMAttachmentTest, NoteHasOneLinePerPath) {
  EXPECT_EQ(imRenderAttachmentNote({}), "");
  EXPECT_EQ(imRenderAttachmentNote({"/a/1", "/a/2"}), "[user uploaded files]\n/a/1\n/a/2");
}

TEST(IMAttachmentTest, AESDecryptChecksTheLastPadByte) {
  const std::string key = "0123456789abcdef";
  const std::string data = "sixteen bytes!!!";
  struct Case {
    std::string plain;
    std::string want;  // "" : failure
    std::string error;
  } cases[] = {
      {data + std::string(16, '\x10'), data, ""},
      {data + std::string(15, 'x') + std::string(1, '\x00'), "", "invalid PKCS7 pad byte: 0"},
      {data + std::string(15, 'x') + std::string(1, '\x11'), "", "invalid PKCS7 pad byte: 17"},
      {std::string("abc") + std::string(13, '\x0d'), "abc", ""},
  };
  for (const auto& c : cases) {
    auto r = imAESDecryptECB(test::ecbEncryptBlocks(c.plain, key), key);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  EXPECT_EQ(imAESDecryptECB(std::string(32, 'a'), std::string(15, 'k')).error().message,
            "AES-128 key must be 16 bytes, got 15");
  EXPECT_EQ(imAESDecryptECB(std::string(20, 'a'), key).error().message,
            "ciphertext length 20 not a multiple of 16");
  EXPECT_EQ(imAESDecryptECB("", key).error().message, "ciphertext length 0 not a multiple of 16");
}

TEST(IMAttachmentTest, DownloadCapsAndErrors) {
  test::FakePeer peer;
  peer.reply("/exact", 200, std::string(kIMDownloadMaxBytes, 'a'));
  peer.reply("/over", 200, std::string(kIMDownloadMaxBytes + 1, 'a'));
  peer.reply("/gone", 404, "  not here  ");
  auto exact = imDownloadAttachment(peer.url("/exact"));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), static_cast<size_t>(kIMDownloadMaxBytes));
  auto over = imDownloadAttachment(peer.url("/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "attachment too large (>52428800 bytes)");
  auto gone = imDownloadAttachment(peer.url("/gone?token=SECRET"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "http 404: not here");
}

TEST(IMAttachmentTest, SavesIntoTheInboxAndSkipsFailures) {
  test::TempHome home;
  home.initDatabase();
  test::LogCapture logs;
  std::string ws = home.root() + "/ws";
  ASSERT_TRUE(db()->run("INSERT INTO agent_config (pane_id, workspace, termd_port) VALUES ('w-4401:main.0', ?, 1)",
                        {ws})
                  .has_value());
  test::FakePeer peer;
  const std::string key = "0123456789abcdef";
  peer.reply("/enc", 200, test::ecbEncryptBlocks(std::string("secret!") + std::string(9, '\x09'), key));
  botAttachment broken{"file", "a.txt", peer.url("/missing"), "", "", 0, ""};
  botAttachment doc{"file", "../../x.sh", "", "#!/bin/sh\n", "", 10, ""};
  botAttachment enc{"image", "", peer.url("/enc"), "", "", 0, key};
  botAttachment badKey{"file", "raw.bin", "", "RAW", "", 3, std::string(15, 'k')};
  botAttachment empty{"file", "none", "", "", "", 0, ""};
  auto saved = imSaveAttachmentsToInbox("w-4401", {broken, doc, enc, badKey, empty});
  ASSERT_EQ(saved.size(), 3u);
  std::string inbox = ws + "/.zanu/inbox/";
  for (const auto& p : saved) EXPECT_TRUE(p.starts_with(inbox)) << p;
  // One time prefix for the message; positions count the skipped attachment too.
  std::string stamp = saved[0].substr(inbox.size(), 15);
  EXPECT_EQ(saved[0], inbox + stamp + "-1-x.sh");
  EXPECT_EQ(saved[1], inbox + stamp + "-2-image.jpg");
  EXPECT_EQ(saved[2], inbox + stamp + "-3-raw.bin");
  EXPECT_EQ(readFile(saved[0]).value_or(""), "#!/bin/sh\n");
  EXPECT_EQ(readFile(saved[1]).value_or(""), "secret!");
  EXPECT_EQ(readFile(saved[2]).value_or(""), "RAW");
  struct stat st{};
  ASSERT_EQ(::stat(saved[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(logs.contains("[im] attachment download failed pane=w-4401 kind=file"));
  EXPECT_TRUE(logs.contains("[im] attachment decrypted pane=w-4401 kind=image encrypted=16 plain=7"));

  // A pane without a workspace keeps its inbox in its worker folder.
  auto loose = imSaveAttachmentsToInbox("w-4402:main.0", {doc});
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_TRUE(loose[0].starts_with(home.stateRoot() + "/workers/w-4402/.zanu/inbox/")) << loose[0];
}

TEST(IMVoiceTest, WAVHeaderAndConversionChoices) {
  std::string wav = pcmToWAV("abcd", 24000);
  ASSERT_EQ(wav.size(), 48u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(hexEncode(wav.substr(4, 4)), "28000000");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(hexEncode(wav.substr(16, 20)), "1000000001000100c05d000080bb000002001000");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(hexEncode(wav.substr(40, 4)), "04000000");
  EXPECT_EQ(wav.substr(44), "abcd");

  // No ffmpeg on the search path here.
  std::string oldPath = getEnv("PATH").value_or("");
  setEnv("PATH", "/nonexistent");
  EXPECT_EQ(*imConvertToSTTFormat("AMR", "amr", "voice.amr"), "AMR");
  EXPECT_EQ(*imConvertToSTTFormat("OGG", "ogg", "voice.ogg"), "OGG");
  EXPECT_EQ(*imConvertToSTTFormat("X", "", "a.b/voice"), "X");
  EXPECT_EQ(imConvertToSTTFormat("X", "", "clip.AMR").error().message, "ffmpeg not found for AMR conversion");
  EXPECT_EQ(imConvertToSTTFormat("X", " SILK ", "v").error().message, "silk decoder unavailable");
  auto t = imTranscribeVoice("X", "silk", "voice.silk");
  setEnv("PATH", oldPath);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message, "convert format: silk decoder unavailable");
  EXPECT_EQ(imTranscribeVoice("", "ogg", "voice.ogg").error().message, "empty audio");
  EXPECT_EQ(safeVoiceFilename("dir/"), "voice.wav");
  EXPECT_EQ(safeVoiceFilename(" a\\b\\v.ogg "), "v.ogg");
}

}  // namespace
}  // namespace zanu
