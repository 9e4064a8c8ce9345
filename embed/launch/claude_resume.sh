ZANU_RESUME=""
if [ -f "$WORKSPACE/.zanu/history/current.json" ]; then
  _cid="$(sed -n 's/.*"conversation_id"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p' "$WORKSPACE/.zanu/history/current.json" 2>/dev/null | head -n 1)"
  case "$_cid" in *[!A-Za-z0-9_-]*) _cid="" ;; esac
  if [ -n "$_cid" ] && ! printf '%s' "$_cid" | grep -Eq '^[0-9a-f]{8}$'; then
    if ls "$HOME"/.claude/projects/*/"$_cid.jsonl" >/dev/null 2>&1; then
      ZANU_RESUME="--resume $_cid"
      echo "[zanu] resuming claude session $_cid"
    fi
  fi
fi
unset _cid
