#pragma once
// The machine registry: the other machines that run instances of this server or node agents,
// kept as rows of `machines` and fed by the node file, registrations and a remote node
// registry. Also the instance view, the object that stands for a machine in every reply.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"
#include "base/json.h"

namespace zanu {

// One machine as a source gives it (also the body of "/api/machines/register"). ID only
// stands in for the key and label, Online only picks the default status and last_seen_at.
struct machineConfigNode {
  std::string ID, MachineKey, Label, Host;
  int64_t Port = 0;
  std::string URL, Token, Status;
  bool Online = false;
  std::string LastSeenAt;
  Json Capabilities;  // null: absent
};

struct machineConfigFile {
  std::string Default;
  std::vector<machineConfigNode> Machines;
};

// ZANU_DEBUG_MACHINES is 1, true, yes or on.
bool machinesDebugEnabled();
// "zanu-node.json" of the state folder; read at start-up and on every sync, never written.
std::string machinesConfigPath();
// ~/Private/zanu-nodes.json, the older layout, read only when the node file cannot be read.
std::string legacyMachinesConfigPath();
// The node file's machines, normalised; empty when neither file gives any.
machineConfigFile loadMachineConfig();

// Every default filled in: key from id or url, label, port 8008, status from online,
// last_seen_at now for an online node, capabilities with a "runtime_kind".
machineConfigNode normalizeInstanceNode(machineConfigNode n);
// A machine node from a decoded JSON object; a member of the wrong type fails with the
// decoder's text.
Result<machineConfigNode> machineNodeFromJSON(const Json& obj);

// The compact JSON text of v; "{}" for null.
std::string machineCapabilitiesJSON(const Json& v);

// Writes the normalised node, keyed on its machine_key, and returns the row id. With
// registryOnly an existing row is rewritten only when its capabilities say "source":
// "registry" (the id is then 0 when the row was left alone).
Result<int64_t> upsertMachine(const machineConfigNode& node, bool registryOnly = false);
// Writes every machine of the node file; their reduced views in file order.
Result<Json> syncMachinesFromConfig();
// Every row as a view without token, most recently written first.
Result<Json> listMachines();

// The copy of a machine map with "instance_key", "instance_id", "instance_label" and
// "runtime_kind" set from its other keys.
Json instanceView(const Json& m);

// The `machines` row with that id (decimal text, compared as a number) as a view that also
// carries "token"; an error when there is no such row or the read fails. Routes that reply
// with it remove "token" first.
Result<Json> findMachineByID(std::string_view id);

inline constexpr std::chrono::milliseconds kRegistryFetchTimeout{5000};
// The nodes a remote node registry lists at <url>/nodes, in its order, normalised and marked
// "source": "registry". The secret goes as a bearer token when not empty.
Result<std::vector<machineConfigNode>> fetchRegistryNodes(
    std::string_view registryURL, std::string_view secret,
    std::chrono::milliseconds timeout = kRegistryFetchTimeout);

// An address other machines are called at: http or https only.
bool isHTTPURL(std::string_view url);

// Adds a pending row for pane on the peer at url through its "/api/workers/queue" route,
// presenting token as a bearer when it is not empty. A reply of 300 or more fails with its
// trimmed body.
Status remoteQueuePush(std::string_view url, std::string_view token, std::string_view pane,
                       std::string_view message, std::string_view type);

}  // namespace zanu
