// The secret list by names and places: the spellings a credential file takes in a workspace
// (copies, rotations, packed copies, ".env" variants, keys), the transcripts and histories the
// agent programs and consoles keep in the home, and the names beside them that stay readable.
#include <gtest/gtest.h>

#include "core/secret_paths.h"
#include "support/temp_home.h"

namespace zanu {
namespace {

TEST(SecretPaths, CredentialNamesInEverySpellingAndTheirReadableNeighbours) {
  test::TempHome home;
  const SecretPaths s = SecretPaths::current();
  const std::string ws = home.home() + "/projects/app";
  struct Case {
    std::string name;
    bool secret;
  };
  const std::vector<Case> cases = {
      // Copies by rotation, hand and packer.
      {".npmrc.1", true}, {".npmrc.bak2", true}, {".npmrc_old", true}, {".npmrc-old", true}, {".pgpass~1", true},
      {".zsh_history.old.gz", true}, {".netrc.zst", true}, {".git-credentials.2.bz2", true}, {"#.npmrc#", true},
      {"id_rsa.~2~", true}, {".bash_history-1234.tmp", true},
      // ".env" by its spellings.
      {".env-prod", true}, {".env_local", true}, {"prod.env", true}, {".envrc", true}, {".envrc.local", true},
      {".env.prod.bak", true}, {".env.example", false}, {".env-sample", false}, {"example.env", false},
      {".env.template.bak", false}, {".environment", false}, {"env.md", false},
      // Keys by name; public keys and certificates stay readable.
      {"id_rsa_github", true}, {"id_ed25519_work", true}, {"id_ecdsa_sk", true}, {"deploy_key", true},
      {"github_deploy_key", true}, {"deploy-key.txt", true}, {"server.key", true}, {"SERVER.KEY", true},
      {"key.pem", true}, {"web-key.pem", true}, {"privkey1.pem", true}, {"private.pem", true},
      {"client.p12", true}, {"client.pfx", true}, {"putty.ppk", true}, {"id_rsa.pub", false},
      {"id_rsa_github.pub", false}, {"id_rsa-cert.pub", false}, {"id_rsa.pub.bak", false}, {"server.crt", false},
      {"cert.pem", false}, {"monkey.pem", false}, {"deploy_keys.md", false}, {"keys.txt", false},
      // Service credentials.
      {"credentials.json", true}, {"service-account.json", true}, {"service_account-prod.json", true},
      {"credentials.md", false}, {"service-account.yaml", false},
      // Histories by name.
      {".histfile", true}, {"lesshst", true}, {".python_history.1", true},
      // Plain files and their numbered names.
      {"notes.1", false}, {"notes.txt", false}, {"python3.11", false}, {"config.json", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(s.covers(ws + "/" + c.name), c.secret) << c.name;
    EXPECT_EQ(isCredentialFileName(c.name), c.secret) << c.name;
  }
}

TEST(SecretPaths, TranscriptsAndHistoriesInTheHome) {
  test::TempHome home;
  const std::string h = home.home();
  const SecretPaths s = SecretPaths::current();
  struct Case {
    std::string path;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"/.claude/projects/-home-u-app/0b5e.jsonl", true}, {"/.claude/history.jsonl", true},
      {"/.claude/history.jsonl.bak", true}, {"/.codex/sessions/2026/01/02/rollout-1.jsonl", true},
      {"/.codex/archived_sessions/rollout-1.jsonl", true}, {"/.codex/history.jsonl", true},
      {"/.gemini/tmp/9f86d08/shell_history", true}, {"/.gemini/tmp/9f86d08/logs.json", true},
      {"/.gemini/tmp/9f86d08/chats/session-1.json", true}, {"/.gemini/tmp/9f86d08/checkpoint-a.json", true},
      {"/.local/share/opencode/storage/part/p1.json", true}, {"/.local/share/opencode/opencode.db-wal", true},
      {"/.local/state/opencode/prompt-history.jsonl", true}, {"/.hermes-w-1001/state.db", true},
      {"/.hermes/sessions/s1.jsonl", true}, {"/.cursor/chats/ab/cd/store.db", true},
      {"/.cursor/projects/home-u-app/agent-transcripts/t1.txt", true},
      {"/.copilot/session-state/ab/events.jsonl", true}, {"/.copilot/command-history-state.json", true},
      {"/.ipython/profile_default/history.sqlite", true}, {"/.ipython/profile_work/history.sqlite-journal", true},
      {"/.local/share/atuin/history.db", true}, {"/.local/share/atuin/key", true}, {"/.histfile", true},
      {"/.local/state/lesshst", true}, {"/.local/share/nvim/shada/main.shada", true},
      {"/.local/state/nvim/shada/main.shada", true}, {"/.local/state/vim/viminfo", true},
      // Beside them: the programs' instructions, agents and prompts.
      {"/.claude/CLAUDE.md", false}, {"/.claude/agents/reviewer.md", false}, {"/.codex/prompts/fix.md", false},
      {"/.gemini/GEMINI.md", false}, {"/.copilot/copilot-instructions.md", false},
      {"/.local/share/nvim/site/pack/x.lua", false}, {"/.ipython/profile_default/startup/00.py", false}};
  for (const Case& c : cases) EXPECT_EQ(s.covers(h + c.path), c.secret) << c.path;
}

TEST(SecretPaths, PrivateKeyHeaders) {
  struct Case {
    std::string head;
    bool key;
  };
  const std::vector<Case> cases = {
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n", true},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n", true},
      {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIE\n", true},
      {"-----BEGIN EC PRIVATE KEY-----\nMHcC\n", true},
      {"-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQ\n", true},
      {"Bag Attributes\n    localKeyID: 01 02\n-----BEGIN PRIVATE KEY-----\nMIIE\n", true},
      {"-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\nMIIE\n", true},
      {"-----BEGIN CERTIFICATE-----\nMIID\n-----END CERTIFICATE-----\n", false},
      {"-----BEGIN PUBLIC KEY-----\nMIIB\n", false},
      {"-----BEGIN OPENSSH PRIVATE KEY", false},
      {"Paste the key, which starts with -----BEGIN RSA PRIVATE KEY-----, below.\n", false},
      {"", false}};
  for (const Case& c : cases) EXPECT_EQ(holdsPrivateKey(c.head), c.key) << c.head;
}

}  // namespace
}  // namespace zanu
