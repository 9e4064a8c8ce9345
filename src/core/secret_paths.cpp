#include "core/secret_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/env.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "core/db.h"
#include "core/pane_row.h"
#include "core/state_paths.h"

namespace zanu {

namespace {

// "/a/b" -> {"a", "b"}.
std::vector<std::string> elementsOf(std::string_view p) {
  std::vector<std::string> out;
  for (const std::string& e : splitString(p, "/")) {
    if (!e.empty()) out.push_back(e);
  }
  return out;
}

bool hasWildcard(std::string_view element) { return element.find_first_of("*?[") != std::string_view::npos; }

bool elementMatches(const std::string& pattern, const std::string& name) {
  if (!hasWildcard(pattern)) return pattern == name;
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

}  // namespace

// The patterns by their elements, as a tree: a path is looked up along its own elements (a hash
// lookup each, and the few wildcard elements matched), not against every pattern.
class SecretPatternTree {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  void add(const std::vector<std::string>& elems, size_t index) {
    uint32_t at = 0;
    for (const std::string& e : elems) {
      nodes_[at].deeper = std::min(nodes_[at].deeper, index);
      at = child(at, e);
    }
    nodes_[at].ends = std::min(nodes_[at].ends, index);
  }
  // The first pattern that matches elems or a folder above it; kNone when none does.
  size_t covering(const std::vector<std::string>& elems) const {
    size_t best = kNone;
    std::vector<uint32_t> at{0}, next;
    for (const std::string& e : elems) {
      next.clear();
      for (uint32_t n : at) {
        best = std::min(best, nodes_[n].ends);
        step(n, e, next);
      }
      if (next.empty()) return best;
      at.swap(next);
    }
    for (uint32_t n : at) best = std::min(best, nodes_[n].ends);
    return best;
  }
  // The first pattern longer than elems whose first elements match them; kNone when none is.
  size_t below(const std::vector<std::string>& elems) const {
    std::vector<uint32_t> at{0}, next;
    for (const std::string& e : elems) {
      next.clear();
      for (uint32_t n : at) step(n, e, next);
      if (next.empty()) return kNone;
      at.swap(next);
    }
    size_t best = kNone;
    for (uint32_t n : at) best = std::min(best, nodes_[n].deeper);
    return best;
  }

 private:
  // A pattern of one element and the literal text it begins with: most names differ there, and
  // are passed over without fnmatch.
  struct Wild {
    std::string pattern, prefix;
    uint32_t node;
  };
  struct Node {
    std::unordered_map<std::string, uint32_t> exact;
    std::vector<Wild> wild;  // fnmatch patterns of one element
    size_t ends = kNone;    // the first pattern ending here
    size_t deeper = kNone;  // the first pattern going on below
  };
  uint32_t child(uint32_t at, const std::string& e) {
    if (!hasWildcard(e)) {
      if (auto it = nodes_[at].exact.find(e); it != nodes_[at].exact.end()) return it->second;
    } else {
      for (const Wild& w : nodes_[at].wild) {
        if (w.pattern == e) return w.node;
      }
    }
    const auto n = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
    if (hasWildcard(e)) nodes_[at].wild.push_back(Wild{e, e.substr(0, e.find_first_of("*?[")), n});
    else nodes_[at].exact.emplace(e, n);
    return n;
  }
  void step(uint32_t n, const std::string& e, std::vector<uint32_t>& out) const {
    const Node& node = nodes_[n];
    if (auto it = node.exact.find(e); it != node.exact.end()) out.push_back(it->second);
    for (const Wild& w : node.wild) {
      if (e.starts_with(w.prefix) && elementMatches(w.pattern, e)) out.push_back(w.node);
    }
  }
  std::vector<Node> nodes_{1};
};

namespace {

bool isNameSeparator(char c) { return c == '.' || c == '-' || c == '_'; }

// name without the endings of the copies editors, hands and rotations leave beside a file, any
// number of them: "name.bak", ".old", ".orig", ".save", ".backup", ".tmp" (also after "_" or "-",
// and numbered: ".bak2", "_old"), a bare number (".1", "~1", "-2"), "name~", emacs's "name.~3~"
// and "#name#", vim's ".swp" and ".swo", and a packed copy (".gz", ".bz2", ".xz", ".zst").
std::string_view withoutCopyEnds(std::string_view name) {
  static constexpr std::string_view kWords[] = {"bak", "old", "orig", "save", "backup", "tmp", "swp", "swo"};
  static constexpr std::string_view kPacked[] = {".gz", ".bz2", ".xz", ".zst"};
  for (bool cut = true; cut;) {
    cut = false;
    if (name.size() > 2 && name.front() == '#' && name.back() == '#') {
      name = name.substr(1, name.size() - 2);
      cut = true;
      continue;
    }
    if (name.size() > 1 && name.ends_with('~')) {
      const size_t dot = name.rfind(".~");
      const std::string_view number = dot == std::string_view::npos ? "" : name.substr(dot + 2, name.size() - dot - 3);
      if (dot != std::string_view::npos && dot > 0 && !number.empty() &&
          number.find_first_not_of("0123456789") == std::string_view::npos) {
        name = name.substr(0, dot);
      } else {
        name.remove_suffix(1);
      }
      cut = true;
      continue;
    }
    for (std::string_view end : kPacked) {
      if (name.size() > end.size() && name.ends_with(end)) {
        name.remove_suffix(end.size());
        cut = true;
        break;
      }
    }
    if (cut) continue;
    size_t digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
      digits++;
    }
    const std::string_view body = name.substr(0, name.size() - digits);
    for (std::string_view word : kWords) {
      if (body.size() > word.size() + 1 && body.ends_with(word) && isNameSeparator(body[body.size() - word.size() - 1])) {
        name = body.substr(0, body.size() - word.size() - 1);
        cut = true;
        break;
      }
    }
    if (cut) continue;
    if (digits > 0 && body.size() > 1 && (isNameSeparator(body.back()) || body.back() == '~')) {
      name = body.substr(0, body.size() - 1);
      cut = true;
    }
  }
  return name;
}

bool endsWithNoCase(std::string_view name, std::string_view end) {
  if (name.size() < end.size()) return false;
  const std::string_view tail = name.substr(name.size() - end.size());
  for (size_t i = 0; i < end.size(); i++) {
    const char c = tail[i] >= 'A' && tail[i] <= 'Z' ? static_cast<char>(tail[i] - 'A' + 'a') : tail[i];
    if (c != end[i]) return false;
  }
  return true;
}

// The copies of a project's settings that are meant to be shared.
bool isSharedKind(std::string_view kind) { return kind == "example" || kind == "sample" || kind == "template"; }

// ".env" by its spellings (".env.prod", ".env-prod", ".env_local", "prod.env", ".envrc",
// ".envrc.local") holds a project's keys; the example, sample and template copies do not.
bool isEnvFileName(std::string_view name) {
  std::string_view rest;
  if (name.starts_with(".envrc")) {
    rest = name.substr(6);
  } else if (name.starts_with(".env")) {
    rest = name.substr(4);
  } else if (name.size() > 4 && name.ends_with(".env")) {
    const std::string_view stem = name.substr(0, name.size() - 4);
    const size_t cut = stem.find_last_of(".-_");
    return !isSharedKind(cut == std::string_view::npos ? stem : stem.substr(cut + 1));
  } else {
    return false;
  }
  if (rest.empty()) return true;
  if (!isNameSeparator(rest.front())) return false;
  return !isSharedKind(rest.substr(rest.find_last_of(".-_") + 1));
}

// Private keys and key stores by their usual names: SSH keys however suffixed ("id_rsa_github",
// "id_ed25519_work"), deploy keys, "*.key", "key.pem" and "*-key.pem", PKCS#12 and PuTTY files.
// Public keys (".pub") and certificates are no secret.
bool isPrivateKeyName(std::string_view name) {
  if (endsWithNoCase(name, ".pub")) return false;
  for (std::string_view algo : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_xmss"}) {
    if (name.starts_with(algo) && (name.size() == algo.size() || isNameSeparator(name[algo.size()]))) return true;
  }
  for (std::string_view deploy : {"deploy_key", "deploy-key"}) {
    if (name == deploy) return true;
    if (name.starts_with(deploy) && isNameSeparator(name[deploy.size()])) return true;
    if (name.size() > deploy.size() && name.ends_with(deploy) && isNameSeparator(name[name.size() - deploy.size() - 1])) {
      return true;
    }
  }
  for (std::string_view ext : {".key", ".p12", ".pfx", ".ppk"}) {
    if (name.size() > ext.size() && endsWithNoCase(name, ext)) return true;
  }
  if (name.size() <= 4 || !endsWithNoCase(name, ".pem")) return false;
  // "key.pem", "privkey.pem", "privkey1.pem" (a renewed one), "web-key.pem", "private.pem".
  std::string_view stem = name.substr(0, name.size() - 4);
  while (!stem.empty() && stem.back() >= '0' && stem.back() <= '9') stem.remove_suffix(1);
  if (endsWithNoCase(stem, "privkey") || stem.starts_with("private")) return true;
  return endsWithNoCase(stem, "key") && (stem.size() == 3 || isNameSeparator(stem[stem.size() - 4]));
}

// Names that exist only to hold a login, a key or what was typed, wherever they stand (name
// without the endings of a copy).
bool isCredentialName(std::string_view name) {
  static const std::unordered_set<std::string_view> names = {
      // Registry tokens and stored passwords: npm (and pnpm), yarn, PyPI, netrc, git, PostgreSQL,
      // MySQL, Vault, S3 tools, boto, docker's older file; service and cloud sign-ins.
      ".npmrc", ".yarnrc", ".yarnrc.yml", ".pypirc", ".netrc", "_netrc", ".git-credentials", ".pgpass", ".my.cnf",
      ".vault-token", ".s3cfg", ".boto", ".dockercfg", "credentials.json",
      // Interactive histories of shells, language consoles and database clients: whatever was
      // typed, a password or a token given on a line included.
      ".bash_history", ".zsh_history", ".zhistory", ".histfile", ".sh_history", "fish_history", ".python_history",
      ".node_repl_history", ".ts_node_repl_history", ".psql_history", ".mysql_history", ".sqlite_history",
      ".rediscli_history", ".lesshst", "lesshst", ".irb_history", ".pry_history", ".scala_history", ".Rhistory",
      ".octave_hist", ".dbshell", "mongosh_repl_history", ".cqlsh_history", "cqlsh_history",
      ".clickhouse-client-history", ".duckdb_history", ".mycli-history", ".litecli-history", ".influx_history",
      ".ghci_history", "ghci_history", ".lua_history", ".gdb_history", ".php_history", ".bun_repl_history",
      "repl_history.jl", ".viminfo", "viminfo"};
  if (names.contains(name)) return true;
  // Google Cloud service account keys ("service-account.json", "service-account-prod.json").
  if ((name.starts_with("service-account") || name.starts_with("service_account")) && name.ends_with(".json")) {
    return true;
  }
  return isEnvFileName(name) || isPrivateKeyName(name);
}

// Whether element is name itself or a copy of it.
bool isCopyOf(std::string_view element, std::string_view name) {
  if (element == name) return true;
  const std::string_view bare = withoutCopyEnds(element);
  return bare.size() != element.size() && (bare == name || (bare.front() == '.' && bare.substr(1) == name));
}

// The files of one writer: the file itself and the temporary siblings its writer renames
// into place ("name.tmp", ".name.tmp-XXXXXX"), a database's journals ("name-wal"), and the copies
// editors, hands and rotations leave beside it ("name.bak", "name.1.gz", "name_old", "name~1",
// ".name.swp", "#name#").
void addFile(std::vector<std::string>& out, const std::string& dir, const std::string& name) {
  out.push_back(pathJoin({dir, name}));
  out.push_back(pathJoin({dir, name + ".*"}));
  out.push_back(pathJoin({dir, name + "-*"}));
  out.push_back(pathJoin({dir, name + "_*"}));
  out.push_back(pathJoin({dir, "." + name + ".*"}));
  out.push_back(pathJoin({dir, name + "~*"}));
  out.push_back(pathJoin({dir, "#" + name + "#"}));
}

// Places agents write (their workspaces' ".zanu", "~/logs"), by pattern: how many folder levels
// the server itself keeps below what the pattern matches (kFilesOnly: none, the pattern names a
// file; kAgentsOnly: a folder where the server keeps nothing at all). The hard-link walk covers
// those and skips what an agent made beyond them.
using AgentPlaces = std::map<std::string, int>;
constexpr int kFilesOnly = -1;
constexpr int kAgentsOnly = -2;

// The list for one state folder.
void addStateFolder(std::vector<std::string>& out, AgentPlaces& agent, const std::string& state,
                    const StatePaths& paths) {
  // global.json: the master token, providers' keys, bot tokens, the registry token
  // (core/global_config, core/tokens).
  addFile(out, state, "global.json");
  // db: the database (token rows, messaging accounts, per-pane bots), kv.json, the WeChat
  // sign-in state "im-wechat-<id>.json" (messaging/wechat_client), google.json and the OAuth
  // client (skills/google_signin), mail credentials (audit/mailer), mihomo.yaml with its
  // password (mitm/mihomo_manage), lite-config.json, the asset URL key (workspace/pane_assets),
  // the interception CA's key (mitm/config).
  out.push_back(pathJoin({state, "db"}));
  if (!paths.stateDBDir.empty() && paths.stateDBDir != pathJoin({state, "db"})) out.push_back(paths.stateDBDir);
  // run: each pane's environment with its agent token and proxy secret (launch/pane_env).
  out.push_back(pathJoin({state, "run"}));
  if (!paths.runDir.empty() && paths.runDir != pathJoin({state, "run"})) out.push_back(paths.runDir);
  // Registry tokens (skills/skill_sources, skills/local_registry).
  addFile(out, state, "registries.json");
  addFile(out, state, "local-registry.json");
  // Machine tokens of the node file (workspace/machines).
  addFile(out, state, "zanu-node.json");
  // The interception proxy: its proxy key, configuration and CA (mitm/server, mitm/config).
  out.push_back(pathJoin({state, "mitm"}));
  // Audit: policy.json with the remediation key, the acknowledgement and pre-redaction keys,
  // the event index, mailed notices (audit/*).
  out.push_back(pathJoin({state, "audit"}));
  // The autonomy loop's configuration with its model key and its decisions (audit/autonomy).
  out.push_back(pathJoin({state, "autonomy"}));
  // Per-agent audit data in the worker folders: the event chain, snapshots of flagged bodies,
  // sealed pre-redaction copies, per-agent overrides (audit/store, audit/redact,
  // audit/overrides).
  // These stand in each agent's own workspace: the server keeps its files directly in the two
  // folders and names the others.
  const std::string history = pathJoin({state, "workers", "*", ".zanu", "history"});
  const size_t from = out.size();
  for (const char* name : {"audit.ndjson", "audit-chain.state"}) addFile(out, history, name);
  addFile(out, pathJoin({state, "workers", "*", ".zanu"}), "audit-overrides.json");
  for (size_t i = from; i < out.size(); i++) agent[out[i]] = kFilesOnly;
  for (const char* folder : {"pre-redact", "snapshots"}) {
    out.push_back(pathJoin({history, folder}));
    agent[out.back()] = 0;
  }
}

// A folder named by an environment variable when it holds an absolute path, else its default
// below the home folder; both when they differ, since a pane's program may run with either.
std::vector<std::string> homeOrEnv(const std::string& home, std::string_view var, const std::string& fallback) {
  std::vector<std::string> out{pathJoin({home, fallback})};
  if (std::string v = getEnv(var).value_or(""); !v.empty() && pathIsAbs(v) && pathClean(v) != out.front()) {
    out.push_back(pathClean(v));
  }
  return out;
}

// Where the agent programs this server launches, and the developer tools beside them in the
// home, keep their sign-ins and keys. A folder stands for everything below it; a file for itself
// and the siblings its writer renames into place.
void addCredentialStores(std::vector<std::string>& out, const std::string& home) {
  auto folder = [&](const std::string& rel) { out.push_back(pathJoin({home, rel})); };
  auto file = [&](const std::string& dir, const std::string& name) { addFile(out, dir, name); };
  const auto config = homeOrEnv(home, "XDG_CONFIG_HOME", ".config");
  const auto data = homeOrEnv(home, "XDG_DATA_HOME", ".local/share");

  // Claude Code: the sign-in, ~/.claude.json with its account and API key (and its backups), and
  // its settings, whose "env" may hold ANTHROPIC_API_KEY (and MCP servers' keys).
  for (const auto& dir : homeOrEnv(home, "CLAUDE_CONFIG_DIR", ".claude")) {
    file(dir, ".credentials.json");
    file(dir, "settings.json");
    file(dir, "settings.local.json");
    out.push_back(pathJoin({dir, "backups"}));
  }
  file(home, ".claude.json");
  // Codex: auth.json with its tokens or key; config.toml with a provider's bearer token or
  // MCP servers' keys.
  for (const auto& dir : homeOrEnv(home, "CODEX_HOME", ".codex")) {
    file(dir, "auth.json");
    file(dir, "config.toml");
  }
  // Gemini CLI: Google sign-in, accounts, MCP sign-ins, the key in its .env, its settings (an
  // API key, MCP servers' keys).
  for (const char* name : {"oauth_creds.json", "google_accounts.json", "mcp-oauth-tokens.json",
                           "mcp-oauth-tokens-v2.json", "gemini-credentials.json", ".env", "settings.json"}) {
    file(pathJoin({home, ".gemini"}), name);
  }
  // OpenCode's configuration: providers' keys in their options.
  for (const auto& c : config) {
    for (const char* name : {"opencode.json", "opencode.jsonc", "config.json"}) file(pathJoin({c, "opencode"}), name);
  }
  file(home, ".opencode.json");
  // Kiro's, Cursor Agent's and Copilot's settings and MCP servers (with their keys).
  file(pathJoin({home, ".kiro", "settings"}), "mcp.json");
  file(pathJoin({home, ".kiro", "settings"}), "cli.json");
  file(pathJoin({home, ".cursor"}), "cli-config.json");
  file(pathJoin({home, ".cursor"}), "mcp.json");
  file(pathJoin({home, ".copilot"}), "mcp-config.json");
  // Hermes, in its own home and in the one each pane's start-up makes (launch/boot_lines): the
  // provider key in config.yaml and .env, its sign-ins.
  for (const char* dir : {".hermes", ".hermes-*"}) {
    for (const char* name : {".env", "auth.json", "config.yaml"}) file(pathJoin({home, dir}), name);
  }
  for (const auto& d : data) {
    // OpenCode's provider keys and MCP sign-ins.
    file(pathJoin({d, "opencode"}), "auth.json");
    file(pathJoin({d, "opencode"}), "mcp-auth.json");
    // Kiro CLI (and Amazon Q, before it): its database holds the sign-in tokens.
    out.push_back(pathJoin({d, "kiro-cli"}));
    out.push_back(pathJoin({d, "amazon-q"}));
    // Keyrings kept in files; uv's registry credentials; gem's XDG credentials.
    out.push_back(pathJoin({d, "keyrings"}));
    out.push_back(pathJoin({d, "uv", "credentials"}));
    file(pathJoin({d, "gem"}), "credentials");
  }
  // GitHub Copilot CLI: its tokens when no keyring holds them.
  file(pathJoin({home, ".copilot"}), "config.json");
  for (const auto& c : config) {
    // Cursor Agent's sign-in; the editors' Copilot tokens; GitHub and GitLab CLIs' tokens.
    file(pathJoin({c, "cursor"}), "auth.json");
    file(pathJoin({c, "github-copilot"}), "hosts.json");
    file(pathJoin({c, "github-copilot"}), "apps.json");
    file(pathJoin({c, "gh"}), "hosts.yml");
    file(pathJoin({c, "glab-cli"}), "config.yml");
    out.push_back(pathJoin({c, "hub"}));
    // Google Cloud's credentials and tokens.
    out.push_back(pathJoin({c, "gcloud"}));
    // Registry logins of podman and buildah; git's credential store; package registries.
    file(pathJoin({c, "containers"}), "auth.json");
    file(pathJoin({c, "git"}), "credentials");
    file(pathJoin({c, "pip"}), "pip.conf");
    file(pathJoin({c, "pypoetry"}), "auth.toml");
    file(pathJoin({c, "composer"}), "auth.json");
    file(pathJoin({c, "rclone"}), "rclone.conf");
  }
  for (const auto& dir : homeOrEnv(home, "GH_CONFIG_DIR", ".config/gh")) file(dir, "hosts.yml");
  for (const auto& dir : homeOrEnv(home, "CLOUDSDK_CONFIG", ".config/gcloud")) out.push_back(dir);
  // Cloud: AWS (keys, SSO and CLI caches), Azure (token caches), Kubernetes (cluster keys).
  for (const auto& dir : homeOrEnv(home, "AZURE_CONFIG_DIR", ".azure")) out.push_back(dir);
  folder(".aws");
  for (const char* var : {"AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE"}) {
    if (std::string v = getEnv(var).value_or(""); !v.empty() && pathIsAbs(v)) addFile(out, pathDir(v), pathBase(v));
  }
  file(pathJoin({home, ".kube"}), "config");
  for (const std::string& v : splitString(getEnv("KUBECONFIG").value_or(""), ":")) {
    if (!v.empty() && pathIsAbs(v)) addFile(out, pathDir(v), pathBase(v));
  }
  // Containers: docker's registry logins.
  for (const auto& dir : homeOrEnv(home, "DOCKER_CONFIG", ".docker")) file(dir, "config.json");
  // Package registries: npm (and pnpm), yarn, PyPI, pip, cargo, gem, bundler, maven, gradle,
  // composer, NuGet, Hugging Face, Terraform.
  file(home, ".npmrc");
  file(home, ".yarnrc");
  file(home, ".yarnrc.yml");
  file(home, ".pypirc");
  file(pathJoin({home, ".pip"}), "pip.conf");
  for (const auto& dir : homeOrEnv(home, "CARGO_HOME", ".cargo")) {
    file(dir, "credentials");
    file(dir, "credentials.toml");
  }
  file(pathJoin({home, ".gem"}), "credentials");
  file(pathJoin({home, ".bundle"}), "config");
  file(pathJoin({home, ".m2"}), "settings.xml");
  file(pathJoin({home, ".m2"}), "settings-security.xml");
  file(pathJoin({home, ".gradle"}), "gradle.properties");
  file(pathJoin({home, ".composer"}), "auth.json");
  folder(".nuget/NuGet");
  file(pathJoin({home, ".cache", "huggingface"}), "token");
  file(pathJoin({home, ".cache", "huggingface"}), "stored_tokens");
  file(pathJoin({home, ".huggingface"}), "token");
  file(pathJoin({home, ".terraform.d"}), "credentials.tfrc.json");
  // git and the web: stored credentials, netrc.
  file(home, ".git-credentials");
  file(home, ".netrc");
  file(home, "_netrc");
  // Keyrings and secret stores: GnuPG, pass, Vault's token; database passwords.
  for (const auto& dir : homeOrEnv(home, "GNUPGHOME", ".gnupg")) out.push_back(dir);
  for (const auto& dir : homeOrEnv(home, "PASSWORD_STORE_DIR", ".password-store")) out.push_back(dir);
  file(home, ".vault-token");
  file(home, ".pgpass");
  file(home, ".my.cnf");
  file(home, ".s3cfg");
  file(home, ".boto");
}

// The agent programs' transcripts and prompt histories (other panes' whole conversations, tool
// output included), and the histories other consoles keep in the home, XDG places too.
void addTranscriptsAndHistories(std::vector<std::string>& out, const std::string& home) {
  auto file = [&](const std::string& dir, const std::string& name) { addFile(out, dir, name); };
  const auto data = homeOrEnv(home, "XDG_DATA_HOME", ".local/share");
  const auto state = homeOrEnv(home, "XDG_STATE_HOME", ".local/state");
  // Claude Code: each session's transcript (and its sub-agents') by project; the prompt history.
  for (const auto& dir : homeOrEnv(home, "CLAUDE_CONFIG_DIR", ".claude")) {
    out.push_back(pathJoin({dir, "projects"}));
    file(dir, "history.jsonl");
  }
  // Codex: the session logs, archived ones too; the prompt history.
  for (const auto& dir : homeOrEnv(home, "CODEX_HOME", ".codex")) {
    out.push_back(pathJoin({dir, "sessions"}));
    out.push_back(pathJoin({dir, "archived_sessions"}));
    file(dir, "history.jsonl");
  }
  // Gemini CLI, per project hash: the shell commands run, the prompts, the saved chats.
  const std::string geminiProject = pathJoin({home, ".gemini", "tmp", "*"});
  file(geminiProject, "shell_history");
  file(geminiProject, "logs.json");
  out.push_back(pathJoin({geminiProject, "chats"}));
  out.push_back(pathJoin({geminiProject, "checkpoint*"}));
  // OpenCode: sessions, messages and tool output (as files, or in its database); the prompts.
  for (const auto& d : data) {
    for (const char* folder : {"storage", "project", "tool-output"}) out.push_back(pathJoin({d, "opencode", folder}));
    file(pathJoin({d, "opencode"}), "opencode.db");
  }
  for (const auto& d : state) file(pathJoin({d, "opencode"}), "prompt-history.jsonl");
  // Hermes, in its own home and in each pane's: the session database and transcripts.
  for (const char* dir : {".hermes", ".hermes-*"}) {
    file(pathJoin({home, dir}), "state.db");
    out.push_back(pathJoin({home, dir, "sessions"}));
  }
  // Cursor Agent's chats and transcripts; Copilot CLI's sessions and command history.
  out.push_back(pathJoin({home, ".cursor", "chats"}));
  out.push_back(pathJoin({home, ".cursor", "projects", "*", "agent-transcripts"}));
  for (const char* name : {"session-state", "history-session-state", "command-history-state", "session-store.db"}) {
    file(pathJoin({home, ".copilot"}), name);
  }
  // OpenClaw keeps its sessions in its own folder and Kiro in its data folder, both listed whole.

  // Consoles: IPython's history database per profile, atuin's history (and its key), zsh's
  // usual HISTFILE, less's XDG history, Neovim's and Vim's shared data (command lines, searches,
  // registers).
  for (const auto& dir : homeOrEnv(home, "IPYTHONDIR", ".ipython")) file(pathJoin({dir, "profile_*"}), "history.sqlite");
  for (const auto& d : data) {
    out.push_back(pathJoin({d, "atuin"}));
    out.push_back(pathJoin({d, "nvim", "shada"}));
  }
  for (const auto& d : state) {
    file(d, "lesshst");
    out.push_back(pathJoin({d, "nvim", "shada"}));
    file(pathJoin({d, "vim"}), "viminfo");
  }
  for (const char* name : {".histfile", ".lesshst", ".viminfo", ".python_history", ".node_repl_history",
                           ".mysql_history", ".psql_history", ".sqlite_history", ".rediscli_history"}) {
    file(home, name);
  }
  // The same histories where a variable puts them.
  for (const char* var : {"LESSHISTFILE", "PYTHON_HISTORY", "NODE_REPL_HISTORY", "MYSQL_HISTFILE", "PSQL_HISTORY",
                          "SQLITE_HISTORY", "REDISCLI_HISTFILE"}) {
    if (std::string v = getEnv(var).value_or(""); !v.empty() && pathIsAbs(v)) addFile(out, pathDir(v), pathBase(v));
  }
}

// The path's fixed beginning (before the first element with a wildcard) resolved through
// links, joined with the rest; "" when it resolves to itself or does not exist.
std::string resolvedVariant(const std::string& pattern, std::map<std::string, std::string>& memo) {
  auto elems = elementsOf(pattern);
  size_t fixed = 0;
  while (fixed < elems.size() && elems[fixed].find_first_of("*?[") == std::string::npos) fixed++;
  // Resolve the longest existing fixed prefix.
  for (size_t n = fixed; n > 0; n--) {
    std::string prefix = "/";
    for (size_t i = 0; i < n; i++) prefix = pathJoin({prefix, elems[i]});
    auto [it, fresh] = memo.try_emplace(prefix);
    if (fresh) {
      char buf[PATH_MAX];
      if (::realpath(prefix.c_str(), buf) != nullptr) it->second = buf;
    }
    if (it->second.empty()) continue;
    std::string out = it->second;
    for (size_t i = n; i < elems.size(); i++) out = pathJoin({out, elems[i]});
    return out == pattern ? "" : out;
  }
  return "";
}

}  // namespace

// The set of (device, inode) of files with more than one link under the secret places, and of
// the credential files by name with more than one link in the places a lesser token reaches
// them (the panes' workspaces, the projects folder, the home's own files), so a read of a
// hard-linked file is a lookup however large the server's folders grow. Built by a
// background walk and kept fresh: built again when older than kSetAge, and whenever a read
// meets a file changed since its walk began (making a link changes the file's ctime, so a link
// made after the walk is never vouched for by it). A walk past its bound leaves the set
// incomplete: a file it does not hold is then refused, never served.
class HardLinkIndex : public std::enable_shared_from_this<HardLinkIndex> {
 public:
  HardLinkIndex(std::vector<std::string> places, std::vector<std::string> walkOrder, AgentPlaces agentPlaces,
                std::string home)
      : places_(std::move(places)),
        order_(std::move(walkOrder)),
        agentPlaces_(std::move(agentPlaces)),
        home_(std::move(home)) {}

  const std::vector<std::string>& places() const { return places_; }
  std::string lookup(const struct stat& st);
  // Builds the set now (a hold for tests has ended).
  void resume() {
    std::lock_guard lock(mu_);
    requestLocked();
  }

 private:
  struct Set {
    std::map<std::pair<dev_t, ino_t>, std::string> files;  // the hard-linked secrets, by place
    struct timespec began{};                               // the coarse clock when the walk began
    std::chrono::steady_clock::time_point builtAt;
    std::chrono::steady_clock::duration took{};  // how long the walk ran
    bool complete = true;
    size_t entries = 0;
    size_t skipped = 0;        // folders agents made in their places, beyond what the server keeps there
    std::string skippedIn;     // the first place one was skipped in
  };
  void requestLocked();
  void run();
  std::shared_ptr<const Set> walk() const;
  // levels: how deep the walk goes below the place (kWholePlace: as deep as the bounds allow).
  void walkFolder(int dirfd, Set& set, const std::string& place, int depth, int levels,
                  std::set<std::pair<dev_t, ino_t>>& folders) const;
  // The credential files kept by their names (a workspace's ".npmrc") with another link, below
  // the folder dir (opened as dirfd), at most levels folders down.
  void walkNames(int dirfd, Set& set, const std::string& dir, int depth, int levels,
                 std::set<std::pair<dev_t, ino_t>>& folders) const;
  // Where such files may stand and a lesser token reach them: each pane's workspace, the
  // projects folder, the home's own files.
  std::vector<std::string> namePlaces() const;

  const std::vector<std::string> places_;
  const std::vector<std::string> order_;
  const AgentPlaces agentPlaces_;
  const std::string home_;
  size_t loggedSkipped_ = 0;  // the run thread's own: skips are logged when their number changes
  std::mutex mu_;
  std::condition_variable published_;
  std::shared_ptr<const Set> set_;
  bool building_ = false;
  bool again_ = false;
  std::chrono::steady_clock::time_point loggedAt_{};
};

namespace {

// Entries one walk looks at, and how deep: past either the set is incomplete.
constexpr size_t kWalkBound = 4'000'000;
constexpr int kWalkDepth = 32;
constexpr int kWholePlace = INT_MAX;
// A set older than this, or than twenty times its walk, is built again in the background (used
// meanwhile): however large the secret places grow, the refresh takes a small share of a core.
constexpr auto kSetAge = std::chrono::seconds(30);
constexpr int kWalkShare = 20;

std::mutex g_holdMu;
bool g_hold = false;
std::chrono::milliseconds g_wait{5000};
std::vector<std::weak_ptr<HardLinkIndex>> g_held;

bool before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The mark of a file met in more than one secret place: it names none, so no place holds it.
constexpr std::string_view kSeveralPlaces = "several secret places";

void recordHardLinked(std::map<std::pair<dev_t, ino_t>, std::string>& files, const struct stat& st,
                      const std::string& place) {
  auto [it, fresh] = files.try_emplace({st.st_dev, st.st_ino}, place);
  if (!fresh && it->second != place) it->second = kSeveralPlaces;
}

}  // namespace

void HardLinkIndex::walkFolder(int dirfd, Set& set, const std::string& place, int depth, int levels,
                               std::set<std::pair<dev_t, ino_t>>& folders) const {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return;
  }
  // In a place agents write, what they made beyond the server's own folders is skipped and not
  // counted: a deep or odd tree there must not leave the whole set unknown.
  const bool agentMade = levels != kWholePlace;
  auto skip = [&] {
    if (set.skipped++ == 0) set.skippedIn = place;
  };
  while (set.complete) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (agentMade) {
      if (e->d_type == DT_DIR && depth >= levels) {
        skip();
        continue;
      }
      if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) continue;
    }
    if (++set.entries > kWalkBound) {
      set.complete = false;
      break;
    }
    // The entry's type spares a stat for what is neither a folder nor a file.
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) recordHardLinked(set.files, st, place);
    } else if (S_ISDIR(st.st_mode)) {
      if (agentMade && depth >= levels) {
        set.entries--;  // counted above before its type was known
        skip();
        continue;
      }
      if (!folders.insert({st.st_dev, st.st_ino}).second) continue;
      if (depth >= kWalkDepth) {
        set.complete = false;
        break;
      }
      // own-place: a secret folder walked with O_NOFOLLOW to list it, nothing read
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (sub >= 0) walkFolder(sub, set, place, depth + 1, levels, folders);
    }
  }
  ::closedir(d);
}

void HardLinkIndex::walkNames(int dirfd, Set& set, const std::string& dir, int depth, int levels,
                              std::set<std::pair<dev_t, ino_t>>& folders) const {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    ::close(dirfd);
    return;
  }
  while (set.complete) {
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) continue;
    if (++set.entries > kWalkBound) {
      set.complete = false;
      break;
    }
    // Only a credential's name is looked at closer; a folder is entered.
    const bool named = e->d_type != DT_DIR && isCredentialFileName(name);
    if (e->d_type == DT_REG && !named) continue;
    if (e->d_type == DT_DIR && depth >= levels && levels != kWalkDepth) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      if (named && st.st_nlink > 1) recordHardLinked(set.files, st, pathJoin({dir, e->d_name}));
    } else if (S_ISDIR(st.st_mode)) {
      if (depth >= levels) {
        // Deeper than the walk goes: a tree an agent made in its workspace must not leave the
        // whole set unknown, so it is passed over.
        if (levels == kWalkDepth && set.skipped++ == 0) set.skippedIn = dir;
        continue;
      }
      if (!folders.insert({st.st_dev, st.st_ino}).second) continue;
      // own-place: a folder walked with O_NOFOLLOW to list it, nothing read
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (sub >= 0) walkNames(sub, set, pathJoin({dir, e->d_name}), depth + 1, levels, folders);
    }
  }
  ::closedir(d);
}

std::vector<std::string> HardLinkIndex::namePlaces() const {
  std::vector<std::string> out;
  if (auto panes = listPaneIDs()) {
    for (const std::string& pane : *panes) {
      if (std::string ws = paneWorkspace(pane); !ws.empty() && pathIsAbs(ws)) out.push_back(pathClean(ws));
    }
  }
  if (!home_.empty()) {
    out.push_back(pathJoin({home_, "projects"}));
    // The home last, its own files only: below it, what is neither a workspace nor a secret
    // place holds no credential by a name the list does not give already.
    out.push_back(home_);
  }
  return out;
}

std::shared_ptr<const HardLinkIndex::Set> HardLinkIndex::walk() const {
  auto set = std::make_shared<Set>();
  const auto started = std::chrono::steady_clock::now();
  ::clock_gettime(CLOCK_REALTIME_COARSE, &set->began);
  std::set<std::pair<dev_t, ino_t>> folders;  // each folder once (a resolved variant, a link)
  for (const std::string& pattern : order_) {
    if (!set->complete) break;
    const auto agent = agentPlaces_.find(pattern);
    const int levels = agent == agentPlaces_.end() ? kWholePlace : agent->second;
    glob_t g{};
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
      for (size_t i = 0; i < g.gl_pathc && set->complete; i++) {
        struct stat st{};
        if (::lstat(g.gl_pathv[i], &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
          if (st.st_nlink > 1) recordHardLinked(set->files, st, pattern);
        } else if (S_ISDIR(st.st_mode) && (levels == kFilesOnly || levels == kAgentsOnly)) {
          // A folder an agent made where the server keeps a file, or one only agents fill:
          // passed over, and by the walk of a place that holds it too.
          folders.insert({st.st_dev, st.st_ino});
          if (set->skipped++ == 0) set->skippedIn = pattern;
        } else if (S_ISDIR(st.st_mode) && folders.insert({st.st_dev, st.st_ino}).second) {
          // own-place: a secret folder walked with O_NOFOLLOW to list it, nothing read
          int fd = ::open(g.gl_pathv[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
          if (fd >= 0) walkFolder(fd, *set, pattern, 0, levels, folders);
        }
      }
    }
    ::globfree(&g);
  }
  for (const std::string& dir : namePlaces()) {
    if (!set->complete) break;
    // own-place: a folder walked with O_NOFOLLOW to list it, nothing read
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !folders.insert({st.st_dev, st.st_ino}).second) {
      ::close(fd);
      continue;
    }
    walkNames(fd, *set, dir, 0, dir == home_ ? 0 : kWalkDepth, folders);
  }
  set->builtAt = std::chrono::steady_clock::now();
  set->took = set->builtAt - started;
  return set;
}

void HardLinkIndex::requestLocked() {
  if (building_) {
    again_ = true;
    return;
  }
  {
    std::lock_guard hold(g_holdMu);
    if (g_hold) {
      g_held.push_back(weak_from_this());
      return;
    }
  }
  building_ = true;
  again_ = false;
  spawnTask("hardlink-set", [self = shared_from_this()] { self->run(); });
}

void HardLinkIndex::run() {
  for (;;) {
    auto set = walk();
    if (!set->complete) {
      logf("[secrets] hard-link set incomplete after {} entries: files with more than one link not in it are "
           "refused to lesser tokens",
           set->entries);
    }
    if (set->skipped != loggedSkipped_) {
      loggedSkipped_ = set->skipped;
      if (set->skipped > 0) {
        logf("[secrets] hard-link walk skipped {} folders agents made beyond what the server keeps in their places "
             "(first in {})",
             set->skipped, quoteQ(set->skippedIn));
      }
    }
    {
      std::lock_guard lock(mu_);
      set_ = set;
      published_.notify_all();
      if (!again_) {
        building_ = false;
        return;
      }
      again_ = false;
    }
    // Walks asked for back to back (a hard-linked file changing all the time) leave a pause as
    // long as the walk: at most half a core, never a loop.
    std::this_thread::sleep_for(set->took);
  }
}

std::string HardLinkIndex::lookup(const struct stat& st) {
  const auto deadline = std::chrono::steady_clock::now() + [] {
    std::lock_guard hold(g_holdMu);
    return g_wait;
  }();
  std::unique_lock lock(mu_);
  const char* why = "its set of hard-linked secrets is not built yet";
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (set_ && !building_) {
      const std::chrono::steady_clock::duration age = kSetAge;
      if (now - set_->builtAt > std::max(age, set_->took * kWalkShare)) requestLocked();
    }
    // A set vouches only for a file unchanged since its walk began.
    if (set_ && before(st.st_ctim, set_->began)) {
      if (auto it = set_->files.find({st.st_dev, st.st_ino}); it != set_->files.end()) return it->second;
      if (set_->complete) return "";
      why = "its walk of the secret places stopped at its bound";
      break;
    }
    if (set_) why = "the file changed after its set was built";
    if (now >= deadline) break;
    requestLocked();
    published_.wait_until(lock, deadline);
  }
  if (const auto now = std::chrono::steady_clock::now(); now - loggedAt_ > std::chrono::seconds(10)) {
    loggedAt_ = now;
    logf("[secrets] a file with {} links refused to a lesser token: the hard-link check cannot vouch for it ({})",
         static_cast<unsigned long>(st.st_nlink), why);
  }
  return std::string(kUnvouchedHardLink);
}

void holdHardLinkSetsForTesting(bool hold) {
  std::vector<std::weak_ptr<HardLinkIndex>> waiting;
  {
    std::lock_guard lock(g_holdMu);
    g_hold = hold;
    if (!hold) waiting.swap(g_held);
  }
  for (auto& w : waiting) {
    if (auto idx = w.lock()) idx->resume();
  }
}

void setHardLinkWaitForTesting(std::chrono::milliseconds wait) {
  std::lock_guard lock(g_holdMu);
  g_wait = wait;
}

namespace {

// The variables the list reads besides the state paths: a change of any builds it again.
constexpr const char* kListVars[] = {"HOME", "SQLITE_PATH", "KV_PATH", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                     "CLAUDE_CONFIG_DIR", "CODEX_HOME", "GH_CONFIG_DIR", "CLOUDSDK_CONFIG",
                                     "AZURE_CONFIG_DIR", "AWS_SHARED_CREDENTIALS_FILE", "AWS_CONFIG_FILE",
                                     "KUBECONFIG", "DOCKER_CONFIG", "CARGO_HOME", "GNUPGHOME",
                                     "PASSWORD_STORE_DIR", "HISTFILE", "XDG_STATE_HOME", "IPYTHONDIR",
                                     "LESSHISTFILE", "PYTHON_HISTORY", "NODE_REPL_HISTORY", "MYSQL_HISTFILE",
                                     "PSQL_HISTORY", "SQLITE_HISTORY", "REDISCLI_HISTFILE"};

// What the list is made from, as one text.
std::string listInputs() {
  const StatePaths& sp = statePaths();
  std::string key;
  for (const std::string* part : {&sp.stateRoot, &sp.stateDBDir, &sp.runDir, &sp.logsDir}) {
    key += *part;
    key += '\0';
  }
  key += homeDir();
  key += '\0';
  for (const char* var : kListVars) {
    key += getEnv(var).value_or("");
    key += '\0';
  }
  return key;
}

}  // namespace

struct SecretPaths::Lists {
  std::vector<std::string> patterns;
  std::vector<std::string> suffixes;
  SecretPatternTree tree;                                // the patterns, by their elements
  std::vector<std::vector<std::string>> suffixElems;
};

SecretPaths SecretPaths::build(const std::shared_ptr<HardLinkIndex>& previous) {
  SecretPaths s;
  std::vector<std::string> base;
  const std::string& state = statePaths().stateRoot;
  const std::string home = homeDir();
  AgentPlaces agentPlaces;
  if (!state.empty()) addStateFolder(base, agentPlaces, pathClean(state), statePaths());
  // The files API's "zanu-ai" root is always below the home folder.
  if (!home.empty() && (state.empty() || pathClean(state) != pathJoin({home, "zanu-ai"}))) {
    addStateFolder(base, agentPlaces, pathJoin({home, "zanu-ai"}), StatePaths{});
  }
  if (!home.empty()) {
    // SSH keys, authorized keys and the managed config (provisioning/dotfiles).
    base.push_back(pathJoin({home, ".ssh"}));
    // The older machines file with machine tokens (workspace/machines).
    addFile(base, pathJoin({home, "Private"}), "zanu-nodes.json");
    // OpenClaw's configuration holds its gateway token, read by the gateway (gateway/openclaw)
    // and written by each pane's OpenClaw set-up (launch/openclaw_lines). Its agents work in
    // folders of their own there ("workspace", "workspace-<profile>" for a profile such as a
    // pane's, "sandboxes" for sandboxed agents' copies), which they fill at will and the server
    // keeps nothing in: the hard-link walk passes them over (named first, so the walk of the
    // folder around them does not go in either) and the rest of OpenClaw's folders whole.
    for (const char* folder : {".openclaw", ".openclaw-*"}) {
      for (const char* agents : {"workspace", "workspace-*", "sandboxes"}) {
        base.push_back(pathJoin({home, folder, agents}));
        agentPlaces[base.back()] = kAgentsOnly;
      }
    }
    base.push_back(pathJoin({home, ".openclaw"}));
    base.push_back(pathJoin({home, ".openclaw-*"}));
    addCredentialStores(base, home);
    addTranscriptsAndHistories(base, home);
    // Shell histories: whatever was typed, tokens given on a command line included; bash's
    // rewrite goes through ".bash_history-NNNN.tmp".
    for (const char* name : {".bash_history", ".zsh_history", ".zhistory"}) addFile(base, home, name);
    for (const auto& d : homeOrEnv(home, "XDG_DATA_HOME", ".local/share")) {
      addFile(base, pathJoin({d, "fish"}), "fish_history");
    }
    if (std::string h = getEnv("HISTFILE").value_or(""); !h.empty() && pathIsAbs(h)) {
      addFile(base, pathDir(h), pathBase(h));
    }
  }
  // The database and the key-value file where their variables put them elsewhere.
  if (std::string file = databaseFile(); !file.empty() && pathIsAbs(file)) addFile(base, pathDir(file), pathBase(file));
  if (std::string kv = getEnv("KV_PATH").value_or(""); !kv.empty() && pathIsAbs(kv)) {
    addFile(base, pathDir(kv), pathBase(kv));
  }
  if (const std::string& logs = statePaths().logsDir; !logs.empty()) {
    // The server's own logs, owner-only: the send trace holds pane screens (panes/send_trace),
    // the OpenClaw gateway's log may print its token (gateway/openclaw). Others write there
    // too; the server keeps its logs there and one level of folders (the translation cache).
    base.push_back(pathClean(logs));
    agentPlaces[base.back()] = 1;
  }
  auto lists = std::make_shared<Lists>();
  std::vector<std::string>& patterns = lists->patterns;
  std::map<std::string, std::string> resolved;  // realpath of each prefix, asked once
  std::set<std::string> seen;
  for (const auto& p : base) {
    if (!seen.insert(p).second) continue;
    patterns.push_back(p);
    const auto agent = agentPlaces.find(p);
    if (std::string r = resolvedVariant(p, resolved); !r.empty()) {
      patterns.push_back(r);
      if (agent != agentPlaces.end()) agentPlaces.try_emplace(r, agent->second);
    }
  }
  lists->suffixes = {
      // The liaison's agent key in any workspace (agent/a2a_liaison).
      ".zanu/a2a.json",
      // Credential files of common tools wherever they stand (a project's copy, a pane's home).
      ".docker/config.json", ".kube/config", ".aws/credentials", ".aws/config", ".cargo/credentials",
      ".cargo/credentials.toml", ".gem/credentials", ".m2/settings-security.xml", ".terraform.d/credentials.tfrc.json"};
  for (size_t n = 0; n < patterns.size(); n++) lists->tree.add(elementsOf(patterns[n]), n);
  for (const auto& p : lists->suffixes) lists->suffixElems.push_back(elementsOf(p));
  s.lists_ = lists;
  // The same places keep the set they already have; other places start a set of their own.
  if (previous && previous->places() == patterns) {
    s.links_ = previous;
  } else {
    // Walked credential places first, the server's own large folders (worker snapshots) last.
    std::vector<std::string> early, late;
    std::vector<std::string> stateRoots;
    if (!state.empty()) stateRoots.push_back(pathClean(state) + "/");
    if (!home.empty()) stateRoots.push_back(pathJoin({home, "zanu-ai"}) + "/");
    for (const auto& p : patterns) {
      bool own = false;
      for (const auto& r : stateRoots) own = own || p.starts_with(r);
      (own ? late : early).push_back(p);
    }
    early.insert(early.end(), late.begin(), late.end());
    s.links_ = std::make_shared<HardLinkIndex>(patterns, std::move(early), std::move(agentPlaces), home);
  }
  return s;
}

namespace {

// How long a kept list is used before it is built again: a link made on the way to a secret
// place is followed within this time.
constexpr auto kListAge = std::chrono::seconds(2);

struct KeptList {
  std::mutex mu;
  std::string inputs;
  std::chrono::steady_clock::time_point builtAt;
  std::shared_ptr<const SecretPaths> list;
  bool refreshing = false;  // one reader builds an aged list again; the others keep using it
};

KeptList& keptList() {
  static KeptList* k = new KeptList();
  return *k;
}

}  // namespace

std::shared_ptr<const SecretPaths> SecretPaths::kept() {
  KeptList& k = keptList();
  std::string inputs = listInputs();
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<HardLinkIndex> previous;
  bool refreshing = false;
  {
    std::lock_guard lock(k.mu);
    const bool same = k.list && k.inputs == inputs;
    if (same && (now - k.builtAt < kListAge || k.refreshing)) return k.list;
    if (k.list) previous = k.list->links_;
    // A list that only aged is built again by one reader at a time; one whose inputs changed
    // is built by each reader that finds it so, none of which may use the old one.
    if (same) refreshing = k.refreshing = true;
  }
  // Built without the lock: a slow file system never holds other readers.
  std::shared_ptr<const SecretPaths> fresh;
  try {
    fresh = std::make_shared<const SecretPaths>(build(previous));
  } catch (...) {
    std::lock_guard lock(k.mu);
    if (refreshing) k.refreshing = false;
    throw;
  }
  std::lock_guard lock(k.mu);
  if (refreshing) k.refreshing = false;
  k.inputs = std::move(inputs);
  k.builtAt = now;
  k.list = fresh;
  return fresh;
}

SecretPaths SecretPaths::current() { return *kept(); }

const std::vector<std::string>& SecretPaths::patterns() const {
  static const std::vector<std::string> none;
  return lists_ ? lists_->patterns : none;
}

const std::vector<std::string>& SecretPaths::suffixes() const {
  static const std::vector<std::string> none;
  return lists_ ? lists_->suffixes : none;
}

std::string SecretPaths::coveredBy(std::string_view raw) const {
  const std::string p = pathClean(raw);
  const auto elems = elementsOf(p);
  if (lists_) {
    if (size_t n = lists_->tree.covering(elems); n != SecretPatternTree::kNone) return lists_->patterns[n];
    for (size_t n = 0; n < lists_->suffixElems.size(); n++) {
      const auto& se = lists_->suffixElems[n];
      // The suffix anywhere in the path: the file itself (or a copy of it) or something below it.
      for (size_t at = 0; at + se.size() <= elems.size(); at++) {
        bool match = true;
        for (size_t i = 0; match && i + 1 < se.size(); i++) match = elems[at + i] == se[i];
        if (match && isCopyOf(elems[at + se.size() - 1], se.back())) return lists_->suffixes[n];
      }
    }
  }
  // Files that hold credentials by their name, wherever they stand (a workspace's ".npmrc").
  for (const std::string& e : elems) {
    if (isCredentialFileName(e)) return e;
  }
  return "";
}

std::string SecretPaths::heldBy(std::string_view raw) const {
  if (!lists_) return "";
  const std::string f = pathClean(raw);
  const auto elems = elementsOf(f);
  if (size_t n = lists_->tree.below(elems); n != SecretPatternTree::kNone) return lists_->patterns[n];
  for (size_t n = 0; n < lists_->suffixElems.size(); n++) {
    const auto& se = lists_->suffixElems[n];
    // A folder ending with the suffix's first elements holds the rest of it (".zanu" holds
    // "a2a.json"); any other folder keeps the suffix in place when it moves.
    for (size_t k = 1; k < se.size(); k++) {
      if (k > elems.size()) break;
      bool match = true;
      for (size_t i = 0; match && i < k; i++) match = elems[elems.size() - k + i] == se[i];
      if (match) return lists_->suffixes[n];
    }
  }
  return "";
}

std::string SecretPaths::sharesInode(const struct stat& st) const {
  if (!links_) return "";
  return links_->lookup(st);
}

void SecretPaths::warmHardLinks() const {
  if (links_) links_->resume();
}

bool isCredentialFileName(std::string_view base) {
  // Judged as the file it copies: ".env.example.bak" is the example's copy, "id_rsa.pub.1" the
  // public key's.
  const std::string_view bare = withoutCopyEnds(base);
  if (bare.empty()) return false;
  if (isCredentialName(bare)) return true;
  // A hidden copy of a plain name (vim's ".id_rsa.swp" for "id_rsa").
  return bare.size() != base.size() && bare.size() > 1 && bare.front() == '.' && isCredentialName(bare.substr(1));
}

bool SecretPaths::placeHolds(std::string_view place, std::string_view p) {
  if (!place.starts_with('/')) return false;
  const auto pattern = elementsOf(place);
  const auto elems = elementsOf(pathClean(p));
  if (pattern.size() > elems.size()) return false;
  for (size_t i = 0; i < pattern.size(); i++) {
    if (!elementMatches(pattern[i], elems[i])) return false;
  }
  return true;
}

bool holdsPrivateKey(std::string_view head) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  for (size_t at = head.find(kBegin); at != std::string_view::npos; at = head.find(kBegin, at + 1)) {
    if (at > 0 && head[at - 1] != '\n') continue;
    const size_t labelFrom = at + kBegin.size();
    const size_t end = head.find("-----", labelFrom);
    const size_t eol = head.find('\n', labelFrom);
    if (end == std::string_view::npos || (eol != std::string_view::npos && end > eol)) continue;
    const std::string_view label = head.substr(labelFrom, end - labelFrom);
    if (label.ends_with("PRIVATE KEY") || label.ends_with("PRIVATE KEY BLOCK")) return true;
  }
  return false;
}

bool isSecretPath(std::string_view p) { return SecretPaths::kept()->covers(p); }
bool holdsSecretPath(std::string_view folder) { return SecretPaths::kept()->holds(folder); }

}  // namespace zanu
