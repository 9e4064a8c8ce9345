CODEX_RESUME=""
_n=0
_ws_re="$(printf '%s' "$WORKSPACE" | sed 's/[][\.*^$(){}?+|/]/\\&/g')"
while IFS= read -r _f; do
  _n=$((_n + 1))
  [ "$_n" -gt 80 ] && break
  if head -n 1 "$_f" 2>/dev/null | grep -Eq "\"cwd\"[[:space:]]*:[[:space:]]*\"$_ws_re\""; then
    CODEX_RESUME="resume --last"
    echo "[zanu] resuming codex session in $WORKSPACE"
    break
  fi
done < <(ls -t "$HOME"/.codex/sessions/*/*/*/rollout-*.jsonl 2>/dev/null)
unset _n _f _ws_re
