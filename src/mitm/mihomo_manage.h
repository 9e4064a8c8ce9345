#pragma once
// The client side of the mihomo proxy program: direct runs of its wrapper, line edits of
// "mihomo.yaml" that mihomo validates first, group selection over the controller and the
// machine's LAN addresses.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "base/error.h"

namespace zanu {

inline constexpr std::string_view kDefaultProxyGroup = "default_proxy_group";

// $ZANU_MIHOMO_BIN trimmed, else "zanu-mihomo" on the search path.
Result<std::string> zanuMihomoBin();

struct MihomoRun {
  std::string output;  // combined standard output and error, trimmed
  std::optional<Error> error;
};
// Runs the wrapper directly (argv, its own process group) until it ends, `limit` passes or
// `cancelled` answers true; then it is killed and reaped.
MihomoRun runZanuMihomo(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                        const std::function<bool()>& cancelled = {});

// The path of "mihomo.yaml" in the state's db folder; an error without a home folder.
Result<std::string> mihomoYAMLPath();
// $ZANU_MIHOMO_GLOBAL_PASSWORD trimmed when set, else the first top-level "globalPassword:"
// line's value of mihomo.yaml; "" otherwise.
std::string readMihomoGlobalPasswordFromYAML();

// The value of a top-level "key:" line: the rest of the trimmed line, trimmed, without leading
// and trailing quotes and blanks. None when no top-level line has the key.
std::optional<std::string> mihomoTopLevelValue(std::string_view yaml, std::string_view key);

// Whether mihomo listens on every interface (on when the file or the line is missing).
struct AllowLAN {
  bool on = true;
  std::optional<Error> error;
};
AllowLAN readMihomoAllowLAN();
// The text with its "allow-lan:" line set (replaced, or inserted after the first key line).
std::string setAllowLANLine(std::string_view yaml, bool on);
// Rewrites the "allow-lan:" line (running the wrapper's "gen-config" first when the file is
// missing) through writeMihomoYAMLValidated.
Status writeMihomoAllowLAN(bool on);

// $MIHOMO_BIN, ~/.local/bin/mihomo (existing non-folders) or "mihomo" on the search path; "".
std::string resolveMihomoBinary();
// Replaces the file (mode 0600, through a sibling and a rename) once "mihomo -t" accepted the
// text; without a mihomo program the text is written unchecked.
Status writeMihomoYAMLValidated(const std::string& path, std::string_view bytes);
// The lines of a rejected test worth showing.
std::string summarizeMihomoTestOutput(std::string_view output);

// The member the group uses now ("" on any failure).
std::string readMihomoGroupSelection(const std::string& group);
Status setMihomoGroupSelection(const std::string& group, const std::string& member);

// The IPv4 addresses of the interfaces that are up and not loopback; none when there is none.
std::optional<std::vector<std::string>> listLANIPv4();

}  // namespace zanu
