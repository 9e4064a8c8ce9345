#include "agent/reseed_memory.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "agent/memory_templates.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "core/foreign_files.h"
#include "core/db.h"
#include "core/pane_ids.h"
#include "core/pane_row.h"
#include "platform/tmux.h"
#include "core/pane_targets.h"

namespace zanu {

namespace {

constexpr std::string_view kCustomMarker = "<!-- zanu:custom -->";

struct ReseedFlags {
  std::string ids, outDir;
  bool offline = false, all = false, dryRun = false;
};

struct FlagDef {
  const char* name;
  bool isSwitch;
  const char* help;
};
const FlagDef kReseedFlags[] = {
    {"all", true, "target every agent in agent_config (online ones too)"},
    {"dry-run", true, "report what would change, write nothing"},
    {"ids", false, "comma-separated agent ids (w-10042,w-10043)"},
    {"offline", true, "target every agent with no live tmux session"},
    {"out-dir", false, "preview mode: write regenerated files under <out-dir>/<agent>/<file> instead of in place (no backups taken)"},
};

void printReseedUsage() {
  std::string t =
      "Usage: zanu-code reseed-memory (--ids w-1,w-2 | --offline | --all) [--dry-run]\n"
      "\n"
      "Regenerates guidance files (CLAUDE.md/AGENTS.md) from the current memory\n"
      "templates. Always backs the old file up to <ws>/.zanu/memory-backups/; content\n"
      "below a \"<!-- zanu:custom -->\" line is preserved.\n";
  for (const auto& f : kReseedFlags) {
    t += std::string("  -") + f.name + (f.isSwitch ? "" : " string") + "\n    \t" + f.help + "\n";
  }
  std::fputs(t.c_str(), stderr);
}

enum class ParseOutcome { Ok, Help, Error };

// One or two leading dashes; a value joined with "=" or given as the next word. Parsing stops
// at the first word that is not a flag.
ParseOutcome parseReseedFlags(const std::vector<std::string>& args, ReseedFlags& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      printReseedUsage();
      return ParseOutcome::Help;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kReseedFlags) {
      if (name == f.name) def = &f;
    }
    if (def == nullptr || name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      printReseedUsage();
      return ParseOutcome::Error;
    }
    if (def->isSwitch) {
      bool on = true;
      if (value) {
        std::string v = toLowerASCII(*value);
        if (v == "1" || v == "t" || v == "true") {
          on = true;
        } else if (v == "0" || v == "f" || v == "false") {
          on = false;
        } else {
          std::fprintf(stderr, "invalid boolean value %s for -%s: parse error\n", quoteQ(*value).c_str(), name.c_str());
          printReseedUsage();
          return ParseOutcome::Error;
        }
      }
      if (name == "all") out.all = on;
      if (name == "offline") out.offline = on;
      if (name == "dry-run") out.dryRun = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        printReseedUsage();
        return ParseOutcome::Error;
      }
      value = args[++i];
    }
    if (name == "ids") out.ids = *value;
    if (name == "out-dir") out.outDir = *value;
  }
  return ParseOutcome::Ok;
}

Result<std::vector<reseedTarget>> loadReseedTargets() {
  if (db() == nullptr) return fail("database not open");
  auto rows = listPaneRows();
  if (!rows) return std::unexpected(rows.error());
  std::vector<reseedTarget> out;
  for (const PaneRow& row : *rows) {
    reseedTarget t;
    t.paneID = row.paneID;
    t.shortID = shortPaneID(t.paneID);
    t.workspace = expandHome(trimSpace(row.workspace));
    t.agentType = row.agentType;
    t.projectTemplate = row.projectTemplate;
    t.roleTemplate = row.roleTemplate;
    out.push_back(std::move(t));
  }
  return out;
}

std::string backupStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Status reseedOne(const reseedTarget& t, bool dryRun, const std::string& outDir) {
  if (t.workspace.empty()) return fail("no workspace configured");
  std::string file = guidanceFilenameForAgentType(t.agentType);
  if (file.empty()) return fail("agent_type " + quoteQ(t.agentType) + " has no guidance file — skipped");
  std::string path = pathJoin({t.workspace, file});
  std::string generated = composeGuidanceContent(t.workspace, t.agentType, t.paneID, t.projectTemplate, t.roleTemplate);
  // The workspace is the agent's: its guidance file is read link-free, within a bound.
  auto read = readForeignFileIfAny({t.workspace, file}, kRequestFileMaxBytes);
  if (!read) return std::unexpected(read.error());
  std::optional<std::string> old = std::move(*read);
  std::string next = reseededText(generated, old.value_or(""), old.has_value());
  if (old && next == *old) {
    std::printf("  %s: %s unchanged\n", t.shortID.c_str(), file.c_str());
    return {};
  }
  if (!outDir.empty()) {
    std::string preview = pathJoin({outDir, t.shortID, file});
    if (auto st = mkdirAll(pathDir(preview), 0755); !st) return st;  // own-place: the folder the operator named
    if (auto st = writeTemplateFile(preview, next); !st) return st;
    std::printf("  %s: %s differs → %s\n", t.shortID.c_str(), file.c_str(), preview.c_str());
    return {};
  }
  if (dryRun) {
    std::printf("  %s: would rewrite %s (backup first)\n", t.shortID.c_str(), file.c_str());
    return {};
  }
  if (old) {
    const ForeignPath backup{t.workspace, ".zanu/memory-backups/" + pathBase(file) + "." + backupStamp()};
    if (auto st = writeForeignFile(backup, *old); !st) return fail("backup write: " + st.error().message);
  }
  if (auto st = writeForeignFile({t.workspace, file}, next); !st) return st;
  std::printf("  %s: %s reseeded\n", t.shortID.c_str(), file.c_str());
  return {};
}

}  // namespace

long customMarkerOffset(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (trimSpace(line) == kCustomMarker) return static_cast<long>(pos);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return -1;
}

std::string reseededText(std::string_view generated, std::string_view old, bool oldRead) {
  if (!oldRead) return std::string(generated);
  long offset = customMarkerOffset(old);
  if (offset < 0) return std::string(generated);
  // A template that carries the marker itself is cut before it, so runs never stack markers.
  std::string head(generated);
  if (long own = customMarkerOffset(head); own >= 0) head.resize(static_cast<size_t>(own));
  while (!head.empty() && head.back() == '\n') head.pop_back();
  return head + "\n\n" + std::string(old.substr(static_cast<size_t>(offset)));
}

int runReseedMemory(const std::vector<std::string>& args) {
  ReseedFlags flags;
  switch (parseReseedFlags(args, flags)) {
    case ParseOutcome::Help: return 0;
    case ParseOutcome::Error: return 2;
    case ParseOutcome::Ok: break;
  }
  int selectors = (!flags.ids.empty() ? 1 : 0) + (flags.offline ? 1 : 0) + (flags.all ? 1 : 0);
  if (selectors != 1) {
    printReseedUsage();
    return 2;
  }
  initDB();
  auto targets = loadReseedTargets();
  if (!targets) {
    std::fprintf(stderr, "reseed-memory: %s\n", targets.error().message.c_str());
    return 1;
  }
  std::vector<reseedTarget> selected;
  if (!flags.ids.empty()) {
    std::set<std::string> wanted;
    for (const auto& piece : splitString(flags.ids, ",")) {
      std::string id = trimSpace(piece);
      if (!id.empty()) wanted.insert(shortPaneID(normPaneID(id)));
    }
    for (const auto& t : *targets) {
      if (wanted.erase(t.shortID) > 0) selected.push_back(t);
    }
    for (const auto& id : wanted) std::fprintf(stderr, "reseed-memory: %s not found in agent_config — skipped\n", id.c_str());
  } else if (flags.all) {
    selected = *targets;
  } else {
    for (const auto& t : *targets) {
      if (!tmuxOnSession("has-session", t.shortID)) selected.push_back(t);
    }
  }
  if (selected.empty()) {
    std::printf("reseed-memory: no matching agents\n");
    return 0;
  }
  int done = 0;
  for (const auto& t : selected) {
    std::fflush(stdout);
    if (auto st = reseedOne(t, flags.dryRun, flags.outDir); !st) {
      std::fflush(stdout);
      std::fprintf(stderr, "reseed-memory: %s: %s\n", t.shortID.c_str(), st.error().message.c_str());
    } else {
      ++done;
    }
  }
  std::printf("reseed-memory: %d/%zu done (dry-run=%s)\n", done, selected.size(), flags.dryRun ? "true" : "false");
  std::fflush(stdout);
  return done == static_cast<int>(selected.size()) ? 0 : 1;
}

}  // namespace zanu
