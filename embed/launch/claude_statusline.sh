#!/usr/bin/env bash
# Claude Code status line: model (when not on the zanu gateway), context use and window size.
input="$(cat)"
__MODEL_LINE__
used="$(printf '%s' "$input" | jq -r '.context_window.used_percentage // empty' 2>/dev/null)"
if [ -n "$used" ]; then used="$(printf '%.0f' "$used" 2>/dev/null || echo "?")"; else used="?"; fi
size="$(printf '%s' "$input" | jq -r '.context_window.context_window_size // 0' 2>/dev/null)"
size="${size%%.*}"
[ -z "$size" ] && size=0
if [ "$size" -ge 1000000 ] 2>/dev/null; then
  size_text="$(awk -v s="$size" 'BEGIN { v = s / 1000000; if (v == int(v)) printf "%dM", v; else printf "%gM", v }')"
elif [ "$size" -ge 1000 ] 2>/dev/null; then
  size_text="$(( size / 1000 ))k"
else
  size_text="$size"
fi
cwd="$(printf '%s' "$input" | jq -r '.workspace.current_dir // .cwd // empty' 2>/dev/null)"
if [ -n "$cwd" ] && [ -d "$cwd/.zanu/history" ]; then
  ctx_model="$(printf '%s' "$input" | jq -r '.model.display_name // .model.id // ""' 2>/dev/null)"
  jq -cn --arg u "$used" --argjson w "$size" --arg m "$ctx_model" \
    '{used_pct: (($u | tonumber?) // $u), window_size: $w, model: $m}' \
    > "$cwd/.zanu/history/context.json" 2>/dev/null || true
fi
__PRINT_LINE__
