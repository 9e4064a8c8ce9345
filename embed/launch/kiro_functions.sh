__zanu_local_install_kiro() {
  local tmp arch_raw arch suffix installer base channel manifest file expected actual status
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/kiro-cli-install-XXXXXX")" || return 1
  arch_raw="$(uname -m)"
  case "$arch_raw" in
    x86_64|amd64) arch=x86_64 ;;
    aarch64|arm64) arch=aarch64 ;;
    *) echo "[zanu] unsupported Kiro CLI architecture: $arch_raw"; rm -rf "$tmp"; return 1 ;;
  esac
  suffix=""
  if { ldd --version 2>&1; ldd /bin/ls 2>&1; } | grep -qi musl; then suffix="-musl"; fi
  installer="$tmp/install.sh"
  curl -fsSL --proto '=https' "$_zanu_kiro_installer_url" -o "$installer" || { rm -rf "$tmp"; return 1; }
  base="$(sed -n 's/^[[:space:]]*\(export[[:space:]]\+\)\?BASE_URL=["'"'"']\?\([^"'"'"' ]*\).*/\2/p' "$installer" | head -n 1)"
  channel="$(sed -n 's/^[[:space:]]*\(export[[:space:]]\+\)\?CHANNEL=["'"'"']\?\([^"'"'"' ]*\).*/\2/p' "$installer" | head -n 1)"
  case "$base" in https://*) ;; *) echo "[zanu] Kiro CLI installer has no HTTPS BASE_URL"; rm -rf "$tmp"; return 1 ;; esac
  manifest="${base%/}/${channel:+$channel/}latest/manifest.json"
  file="kirocli-${arch}-linux${suffix}.zip"
  curl -fsSL --proto '=https' "$manifest" -o "$tmp/manifest.json" || { rm -rf "$tmp"; return 1; }
  expected="$(jq -r --arg f "$file" '[.packages[]? | select((.download // "") | endswith($f)) | .sha256][0] // empty' "$tmp/manifest.json" 2>/dev/null)"
  if [ -z "$expected" ]; then echo "[zanu] no Kiro CLI checksum for $file"; rm -rf "$tmp"; return 1; fi
  curl -fL --proto '=https' "${base%/}/${channel:+$channel/}latest/$file" -o "$tmp/$file" || { rm -rf "$tmp"; return 1; }
  actual="$(sha256sum "$tmp/$file" | awk '{print $1}')"
  if [ "$actual" != "$expected" ]; then
    echo "[zanu] Kiro CLI checksum mismatch: expected $expected, got $actual"
    rm -rf "$tmp"; return 1
  fi
  unzip -q "$tmp/$file" -d "$tmp/extract" || { rm -rf "$tmp"; return 1; }
  KIRO_CLI_SKIP_SETUP=1 bash "$tmp/extract/kirocli/install.sh"
  status=$?
  rm -rf "$tmp"
  return $status
}
__zanu_purge_bad_kiro() {
  local bin="$HOME/.local/bin/kiro-cli-chat"
  [ -x "$bin" ] || return 0
  if strings "$bin" 2>/dev/null | grep -Eq 'GLIBC_2\.(38|39)'; then
    echo "[zanu] The installed Kiro CLI needs a newer C library than this system has; removing it."
    rm -f "$HOME/.local/bin/kiro-cli" "$HOME/.local/bin/kiro-cli-chat" "$HOME/.local/bin/kiro-cli-term"
  fi
  return 0
}
__zanu_purge_bad_kiro
