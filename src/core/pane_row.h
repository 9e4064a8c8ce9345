#pragma once
// The one reader of a pane's `agent_config` row. Other modules read a pane's settings here
// rather than with SQL of their own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "base/thread_memo.h"

namespace zanu {

// The columns readers use; a NULL text reads as "", a NULL number as 0.
struct PaneRow {
  int64_t id = 0;
  std::string paneID;
  std::string title;
  int64_t termdPort = 0;
  std::string workspace;  // as stored
  std::string agentType;  // as stored, not canonicalised
  std::string role;
  std::string config;  // the pane's JSON config text
  bool active = false;
  std::optional<int64_t> machineID;  // NULL: a local pane
  std::string defaultModel;
  std::string initScript;
  std::string nodeURL;  // the machine that hosts the pane; "" for this one
  // Start-up flags; NULL reads as false, `use_mitm` as true.
  bool allowAllActions = false;
  bool replyInChinese = false;
  bool useCustomGateway = false;
  bool useMitm = true;
  bool proxyEnable = false;
  std::string projectTemplate;
  std::string roleTemplate;
  std::string sourceKind;
  std::string sourceRef;
  // The pane's own Telegram bot; `tgEnable` holds when the column is 1.
  std::string tgToken;
  std::string tgChatID;
  bool tgEnable = false;
};

// The row of the pane (any identifier form; not trimmed). Nothing without a row; an error when
// the database is closed or the read fails.
Result<std::optional<PaneRow>> loadPaneRow(std::string_view pane);

// The rows of the panes in use (`active` = 1), in table order.
Result<std::vector<PaneRow>> listActivePaneRows();

// Every row (inactive ones too), by pane id.
Result<std::vector<PaneRow>> listPaneRows();

// The roster of the panes: every row with a title and an agent type (a NULL in either leaves the
// row out), inactive ones too, highest `termd_port` first, then by pane id.
Result<std::vector<PaneRow>> listPaneRoster();

// The ids of the panes whose stored agent type is the built-in agent's, under its name or an
// older one ("zanu", "dispatcher", "secretary", exactly as stored); localOnly
// leaves out the panes of other machines (a `machine_id` other than NULL or 0).
Result<std::vector<std::string>> listBuiltInAgentPaneIDs(bool localOnly);

// The rows of the panes that live on the machine with this id (compared as SQLite compares the
// text with the integer column), most recently updated first.
Result<std::vector<PaneRow>> listPaneRowsOfMachine(std::string_view machineID);

// Whether a pane names this node address (`node_url` without its trailing "/"); a blank address
// names none.
Result<bool> anyPaneOnNode(std::string_view nodeURL);

// The rows whose own Telegram bot is switched on (`tg_enable` = 1) with exactly this bot token.
Result<std::vector<PaneRow>> listPaneRowsWithTGToken(std::string_view token);

// The distinct bot tokens of the panes whose Telegram bot is switched on; no empty ones.
Result<std::vector<std::string>> listEnabledTGTokens();

// While one lives, loadPaneRow on this thread reads each pane's row once and hands out that
// copy again: one request sees one row however many of its steps look at the pane. Scopes nest;
// the outermost one owns the memo.
struct PaneRowMemo;
class PaneRowReadScope {
 public:
  PaneRowReadScope();
  ~PaneRowReadScope();

 private:
  ThreadMemoScope<PaneRowMemo> memo_;
};

// How many pane rows are stored (every row, whatever its id); an error when the database is
// closed or the read fails.
Result<int64_t> countPaneRows();

// Every stored pane id in table order; rows whose id is not text are skipped.
Result<std::vector<std::string>> listPaneIDs();

// The pane's stored `agent_type`, trimmed but not canonicalised; "" without a row.
std::string storedPaneAgentType(std::string_view pane);

// The canonical agent type stored in the pane's row; "" without a row or on a read error.
std::string paneAgentType(std::string_view pane);

// The pane's workspace directory as resolved from its row ("~", $VARS and the legacy "/zanu"
// form expanded); "" for a blank id, no row, an empty workspace or a read error.
std::string paneWorkspace(std::string_view pane);

}  // namespace zanu
