#pragma once
// The managed files in the home folder (tmux configuration, pane shell script, bash rc file)
// and the user's SSH key pair, authorised keys and client defaults.
#include <string>
#include <string_view>

namespace zanu {

// The managed tmux configuration and bash rc file, as embedded.
std::string_view managedTmuxConf();
std::string_view managedShellInit();
// The block every ~/.ssh/config ends up holding.
inline constexpr std::string_view kManagedSSHBlock =
    "# zanu-code managed ssh defaults\nHost *\n  IdentityFile ~/.ssh/id_rsa\n  IdentitiesOnly yes\n";

// Writes ~/<name> with the content (0644), keeping a differing user file as "<name>.bak" (a
// differing older backup is kept too: the new one gets ".bak.<unix seconds>"). In dev mode the
// file is a link to the same name in the working folder. Ends the process when it cannot.
void ensureManagedDotfile(std::string_view name, std::string_view content);
// Writes ~/.zanu_shell_init when it differs; failures are ignored.
void ensureZanuShellInit();

// ~/.ssh with a 4096-bit RSA key pair, the public key in authkeys and authorized_keys and the
// managed block in config. Ends the process when ssh-keygen is missing or a file cannot be
// read or written.
void ensureSSHKeyPair();
void ensureSSHAuthKeysFile(const std::string& path, std::string_view publicKey);
void ensureSSHConfigFile(const std::string& path);

}  // namespace zanu
