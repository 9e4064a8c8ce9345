#include "skills/skill_cmd.h"

#include "skills/cmd_words.h"
#include "skills/registry_cmd.h"
#include "skills/skill_sources.h"

namespace zanu::skillcmd {

std::string usageText() {
  return "zanu-code skill \u2014 manage zanu skills\n"
         "\n"
         "Usage:\n"
         "  zanu-code skill list [--query <q>] [--category <c>] [--agent <id>] [--json]\n"
         "  zanu-code skill search <query> [--json]\n"
         "  zanu-code skill info <name>[@<version>] [--json]\n"
         "  zanu-code skill install <name>[@<version>] [--json]\n"
         "  zanu-code skill update <name> [--json]\n"
         "  zanu-code skill update --all [--json]\n"
         "  zanu-code skill remove <name> [--json]\n"
         "  zanu-code skill installed [--json]\n"
         "  zanu-code skill dev <path> [--json]\n"
         "  zanu-code skill eject <name> [--json]\n"
         "  zanu-code skill registry <serve|publish|add|remove|sources> ...\n"
         "  zanu-code skill --help\n"
         "\n"
         "Environment:\n"
         "  ZANU_SKILLS_REGISTRY        Override registry base URL \u2014 single source, ignores\n" +
         std::string(30, ' ') + "registries.json (default: " + defaultRegistryURL() + ")\n" +
         "  ZANU_SKILLS_REGISTRY_TOKEN  Bearer token for the ZANU_SKILLS_REGISTRY override\n"
         "  ZANU_SKILLS_ROOT            Override skills root dir (default: ~/zanu-ai/skills)\n"
         "\n"
         "Private registries: a client can query multiple registries (the public one plus\n"
         "per-team private ones). Manage them with \"skill registry add/remove/sources\"\n"
         "(stored in ~/zanu-ai/registries.json). Host your own with \"skill registry serve\".\n"
         "\n"
         "Spec:   docs/skills-v2-design.md\n";
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    printOut(usageText());
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    printOut(usageText());
    return 0;
  }
  if (word == "registry") return RunRegistry(rest);
  printErr("unknown subcommand: " + word + "\n\n" + usageText());
  return 2;
}

}  // namespace zanu::skillcmd
