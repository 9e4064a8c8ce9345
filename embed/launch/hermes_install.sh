if [ ! -x "$ZANU_HERMES_BIN" ]; then
  echo "[zanu] =================================================="
  echo "[zanu] Hermes Agent is not installed. Installing now..."
  echo "[zanu] This may take 1-5 minutes depending on the network."
  echo "[zanu] =================================================="
  rm -rf "$HERMES_INSTALL_DIR"
  mkdir -p "$(dirname "$install_log")"
  _zanu_hermes_tmp="$(mktemp -d "${TMPDIR:-/tmp}/hermes-install-XXXXXX")" || return 1
  _zanu_hermes_script="$_zanu_hermes_tmp/install.sh"
  case "$_zanu_hermes_installer_url" in
    https://*) curl -fsSL --proto '=https' "$_zanu_hermes_installer_url" -o "$_zanu_hermes_script" ;;
    *) echo "[zanu] Hermes installer address is not HTTPS"; false ;;
  esac
  _zanu_hermes_status=$?
  if [ $_zanu_hermes_status -eq 0 ]; then
    _zanu_hermes_sum="$(sha256sum "$_zanu_hermes_script" | awk '{print $1}')"
    if [ -z "$_zanu_hermes_installer_sha" ] || [ "$_zanu_hermes_sum" != "$_zanu_hermes_installer_sha" ]; then
      echo "[zanu] Hermes installer checksum mismatch (expected ${_zanu_hermes_installer_sha:-none}, got $_zanu_hermes_sum); not running it."
      _zanu_hermes_status=1
    fi
  fi
  if [ $_zanu_hermes_status -eq 0 ]; then
    python3 - "$_zanu_hermes_script" <<'ZANU_HERMES_PATCH_PY'
__HERMES_PATCH_PY__
ZANU_HERMES_PATCH_PY
    _zanu_hermes_status=$?
  fi
  if [ $_zanu_hermes_status -eq 0 ]; then
    HERMES_HOME="$HERMES_HOME" HERMES_INSTALL_DIR="$HERMES_INSTALL_DIR" \
      ZANU_HERMES_SOURCE_URL="$_zanu_hermes_source_url" ZANU_HERMES_SOURCE_SHA256="$_zanu_hermes_source_sha" \
      bash -o pipefail -c 'bash "$1" --skip-setup 2>&1 | tee -a "$2"' _ "$_zanu_hermes_script" "$install_log"
    _zanu_hermes_status=$?
  fi
  rm -rf "$_zanu_hermes_tmp"
  if [ $_zanu_hermes_status -ne 0 ]; then
    echo "[zanu] Hermes Agent install failed. Recent log:"
    tail -n 100 "$install_log" 2>/dev/null
    unset _zanu_hermes_tmp _zanu_hermes_script _zanu_hermes_status _zanu_hermes_sum
    return 1
  fi
  echo "[zanu] Hermes Agent install completed."
  unset _zanu_hermes_tmp _zanu_hermes_script _zanu_hermes_status _zanu_hermes_sum
fi
