# zanu pane shell: sourced by every pane's interactive shell (bash or zsh) after ~/.bashrc.
# Rewritten by the server at every start; local edits do not survive.

export ZANU_TMUX=1
export ZANU_VERSION=2.2.18
mkdir -p "$HOME/.zanu" 2>/dev/null
# An npm prefix variable breaks nvm.
unset npm_config_prefix NPM_CONFIG_PREFIX
if [ -z "${ZANU_BASE_PATH:-}" ]; then
  export ZANU_BASE_PATH="$PATH"
fi
export ZANU_MANAGED_BIN_DIRS="$HOME/.npm-global/bin:$HOME/.local/bin:$HOME/.opencode/bin"
export PATH="$ZANU_MANAGED_BIN_DIRS:$PATH"

export npm_config_registry="${npm_config_registry:-https://registry.npmmirror.com}"
export PIP_INDEX_URL="${PIP_INDEX_URL:-https://pypi.tuna.tsinghua.edu.cn/simple}"
export GOPROXY="${GOPROXY:-https://goproxy.cn,direct}"
export GOSUMDB="${GOSUMDB:-sum.golang.google.cn}"

# Mirror probe, once per shell: the official upstreams when the npm registry answers.
if [ -z "${ZANU_MIRROR_DETECTED:-}" ]; then
  export ZANU_MIRROR_DETECTED=1
  if curl -s --max-time 3 -o /dev/null "${ZANU_NPM_OFFICIAL_REGISTRY:-https://registry.npmjs.org}" 2>/dev/null; then
    export npm_config_registry="${ZANU_NPM_OFFICIAL_REGISTRY:-https://registry.npmjs.org}"
    export PIP_INDEX_URL="https://pypi.org/simple"
    export GOPROXY="https://proxy.golang.org,direct"
    export GOSUMDB="sum.golang.org"
    unset PIP_TRUSTED_HOST
  fi
fi

# Global npm installs without administrator rights.
if [ -z "${NVM_DIR:-}" ] && [ ! -e "$HOME/.npmrc" ]; then
  printf 'prefix=%s/.npm-global\n' "$HOME" > "$HOME/.npmrc"
fi

case " ${NODE_OPTIONS:-} " in
  *" --max-old-space-size="*) ;;
  *) export NODE_OPTIONS="${NODE_OPTIONS:+$NODE_OPTIONS }--max-old-space-size=3072" ;;
esac

# ---- variables by name (bash and zsh) ----
__zanu_var_is_set() {
  eval "[ -n \"\${$1+x}\" ]"
}
__zanu_var_get() {
  eval "printf '%s' \"\${$1-}\""
}
__zanu_var_set() {
  eval "export $1=\"\$2\""
}

# ---- programs ----
__zanu_path_has() {
  case ":$PATH:" in
    *":$1:"*) return 0 ;;
  esac
  return 1
}

__zanu_refresh_command_path() {
  local name="$1" found dir
  hash -r 2>/dev/null
  if [ -n "${ZANU_BASE_PATH:-}" ]; then
    found="$(PATH="$ZANU_BASE_PATH" command -v "$name" 2>/dev/null)"
    case "$found" in
      /*)
        if [ -x "$found" ]; then
          dir="${found%/*}"
          __zanu_path_has "$dir" || export PATH="$dir:$PATH"
          hash -r 2>/dev/null
          return 0
        fi
        ;;
    esac
  fi
  command -v "$name" >/dev/null 2>&1 && return 0
  for dir in "$HOME/.npm-global/bin" "$HOME/.local/bin" "$HOME/.opencode/bin"; do
    if [ -x "$dir/$name" ]; then
      __zanu_path_has "$dir" || export PATH="$dir:$PATH"
      hash -r 2>/dev/null
    fi
  done
  command -v "$name" >/dev/null 2>&1
}

__zanu_banner() {
  printf '[zanu] %s\n' "=================================================="
}

__zanu_check_command() {
  local name="$1" label="$2"
  __zanu_refresh_command_path "$name" && return 0
  __zanu_banner
  printf '[zanu] %s 未安装，已跳过启动。\n' "$label"
  printf '[zanu] 请在界面上点击「安装 %s」；装好后会自动运行 source .zanu/boot.sh 启动。\n' "$label"
  __zanu_banner
  return 1
}

__zanu_install_result() {
  local name="$1" label="$2" log="$3" install_status="$4" dir
  if [ "$install_status" -ne 0 ]; then
    printf '[zanu] %s 安装失败，最近日志：\n' "$label"
    tail -n 100 "$log" 2>/dev/null
    printf '[zanu] 手动重试: source boot.sh\n'
    return 1
  fi
  if ! __zanu_refresh_command_path "$name"; then
    printf '[zanu] %s 安装完成，但当前 shell 仍找不到命令: %s\n' "$label" "$name"
    printf '[zanu] 当前 PATH: %s\n' "$PATH"
    if [ "$5" = "artifacts" ]; then
      for dir in "$HOME/.opencode/bin" "$HOME/.npm-global/bin"; do
        [ -e "$dir/$name" ] && printf '[zanu] 检测到安装产物: %s\n' "$dir/$name"
      done
    fi
    printf '[zanu] 手动重试: source boot.sh\n'
    return 1
  fi
  printf '[zanu] %s 安装完成\n' "$label"
  return 0
}

# The banner before an install; 1 (with its own notice) when there is no install command.
__zanu_install_banner() {
  local label="$1" install_cmd="$2" note="$3"
  __zanu_banner
  if [ -z "$install_cmd" ]; then
    printf '[zanu] %s 未找到，请更新基础镜像后重启\n' "$label"
    __zanu_banner
    return 1
  fi
  printf '[zanu] %s 未安装，正在安装...\n' "$label"
  printf '[zanu] %s\n' "$note"
  __zanu_banner
}

__zanu_require_command() {
  local name="$1" label="$2" install_cmd="$3" log="$4"
  __zanu_refresh_command_path "$name" && return 0
  __zanu_install_banner "$label" "$install_cmd" '可能需要 1-5 分钟，取决于网络速度' || return 1
  mkdir -p "$(dirname "$log")"
  bash -lc "$install_cmd" >>"$log" 2>&1 &
  local pid=$! secs=0 filled bar pad install_status
  while kill -0 "$pid" 2>/dev/null; do
    filled=$(( secs % 20 + 1 ))
    bar="$(printf '%*s' "$filled" '' | tr ' ' '#')"
    pad="$(printf '%*s' $(( 20 - filled )) '')"
    printf '\r[zanu] [%s%s] 正在安装 %s... %3ss' "$bar" "$pad" "$label" "$secs"
    sleep 1
    secs=$(( secs + 1 ))
  done
  wait "$pid"
  install_status=$?
  printf '\n'
  __zanu_install_result "$name" "$label" "$log" "$install_status" artifacts
}

__zanu_require_command_live() {
  local name="$1" label="$2" install_cmd="$3" log="$4" install_status
  __zanu_refresh_command_path "$name" && return 0
  __zanu_install_banner "$label" "$install_cmd" '正在显示实时下载进度，请稍候' || return 1
  mkdir -p "$(dirname "$log")"
  : > "$log"
  bash -o pipefail -lc "$install_cmd" 2>&1 | tee -a "$log"
  # The installer's status, not tee's; read before any other command resets it.
  install_status="${PIPESTATUS[0]:-${pipestatus[1]:-1}}"
  __zanu_install_result "$name" "$label" "$log" "$install_status" none
}

__zanu_install_kiro_cli_with_progress() {
  local arch_raw arch suffix filename base manifest_url download_url tmp expected actual install_script
  arch_raw="$(uname -m)"
  case "$arch_raw" in
    x86_64|amd64) arch=x86_64 ;;
    aarch64|arm64) arch=aarch64 ;;
    *) printf '[zanu] 不支持的 Kiro CLI 架构: %s\n' "$arch_raw"; return 1 ;;
  esac
  suffix=""
  if { ldd --version 2>&1; ldd /bin/ls 2>&1; } | grep -qi musl; then suffix="-musl"; fi
  filename="kirocli-${arch}-linux${suffix}.zip"
  base="${ZANU_KIRO_DOWNLOAD_BASE:-https://prod.download.cli.kiro.dev/stable}"
  manifest_url="$base/latest/manifest.json"
  download_url="$base/latest/$filename"
  tmp="$(mktemp -d "${TMPDIR:-/tmp}/kiro-cli-install-XXXXXX")" || return 1
  printf '[zanu] 下载地址: %s\n' "$download_url"
  printf '[zanu] 获取校验清单...\n'
  if ! curl -fsSL --proto '=https' "$manifest_url" -o "$tmp/manifest.json"; then
    rm -rf "$tmp"; return 1
  fi
  if command -v jq >/dev/null 2>&1; then
    expected="$(jq -r --arg f "$filename" '[.packages[]? | select((.download // "") | endswith($f)) | .sha256][0] // empty' "$tmp/manifest.json" 2>/dev/null)"
  else
    expected="$(python3 -c 'import json,sys
m=json.load(open(sys.argv[1]))
for p in m.get("packages") or []:
    if str(p.get("download","")).endswith(sys.argv[2]):
        print(p.get("sha256","")); break' "$tmp/manifest.json" "$filename" 2>/dev/null)"
  fi
  if [ -z "$expected" ]; then
    printf '[zanu] 未找到 Kiro CLI 校验和: %s\n' "$filename"
    rm -rf "$tmp"; return 1
  fi
  printf '[zanu] 开始下载 Kiro CLI 安装包...\n'
  if ! curl -fL --proto '=https' --progress-bar "$download_url" -o "$tmp/$filename"; then
    rm -rf "$tmp"; return 1
  fi
  actual="$(sha256sum "$tmp/$filename" | awk '{print $1}')"
  if [ "$actual" != "$expected" ]; then
    printf '[zanu] Kiro CLI 校验失败\n[zanu] expected: %s\n[zanu] actual:   %s\n' "$expected" "$actual"
    rm -rf "$tmp"; return 1
  fi
  unzip -q "$tmp/$filename" -d "$tmp/extract" || { rm -rf "$tmp"; return 1; }
  install_script="$tmp/extract/kirocli/install.sh"
  if [ ! -f "$install_script" ]; then
    printf '[zanu] Kiro CLI 安装脚本不存在: %s\n' "$install_script"
    rm -rf "$tmp"; return 1
  fi
  chmod +x "$install_script"
  KIRO_CLI_SKIP_SETUP=1 "$install_script"
  local install_status=$?
  rm -rf "$tmp"
  return $install_status
}

# ---- proxies ----
__zanu_proxy_vars="HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy NO_PROXY no_proxy"
__zanu_proxy_url_vars="HTTP_PROXY HTTPS_PROXY ALL_PROXY http_proxy https_proxy all_proxy"

__zanu_words() {
  printf '%s\n' "$1" | tr ' ' '\n'
}

__zanu_proxy_config_path() {
  printf '%s' "${ZANU_PROXY_CONFIG:-$HOME/zanu-ai/proxy.json}"
}

__zanu_proxy_agent_user() {
  if [ -n "${X_AGENT_SHORT_ID:-}" ]; then printf '%s' "$X_AGENT_SHORT_ID"; return; fi
  if [ -n "${ZANU_WORKER_ID:-}" ]; then printf '%s' "$ZANU_WORKER_ID"; return; fi
  local rest="${PWD#*/workers/}"
  if [ "$rest" != "$PWD" ] && [ -n "$rest" ]; then printf '%s' "${rest%%/*}"; return; fi
  printf 'w-1001'
}

__zanu_global_proxy_token() {
  local global_json="${ZANU_GLOBAL_JSON:-$HOME/zanu-ai/global.json}"
  if ! command -v jq >/dev/null 2>&1; then echo "zanu_proxy: jq not found" >&2; return 1; fi
  if [ ! -f "$global_json" ]; then echo "zanu_proxy: global config not found: $global_json" >&2; return 1; fi
  jq -r '.proxy_token // empty' "$global_json" 2>/dev/null
}

__zanu_proxy_agent_url() {
  local user token
  user="$(__zanu_proxy_agent_user)"
  token="$(__zanu_global_proxy_token)"
  if [ -z "$token" ]; then echo "zanu_proxy: proxy_token missing in global.json" >&2; return 1; fi
  printf 'http://%s:%s@127.0.0.1:9001' "$user" "$token"
}

__zanu_local_addresses() {
  local ifc addr
  if command -v ipconfig >/dev/null 2>&1; then
    for ifc in en0 en1 en5 en6; do
      addr="$(ipconfig getifaddr "$ifc" 2>/dev/null)"
      [ -n "$addr" ] && printf '%s\n' "$addr"
    done
  else
    hostname -I 2>/dev/null | tr ' ' '\n'
  fi | grep -v '^127\.' | grep -v '^$'
}

__zanu_no_proxy_list() {
  local existing="${NO_PROXY:-${no_proxy:-}}" defaults item out="" seen=","
  defaults="localhost,127.0.0.1,::1,192.168.0.0/16"
  for item in $(__zanu_local_addresses); do defaults="$defaults,$item"; done
  for item in $(printf '%s,%s' "$existing" "$defaults" | tr ',' '\n' | sed 's/^[[:space:]]*//;s/[[:space:]]*$//'); do
    [ -z "$item" ] && continue
    case "$seen" in *",$item,"*) continue ;; esac
    seen="$seen$item,"
    out="${out:+$out,}$item"
  done
  printf '%s' "$out"
}

__zanu_proxy_set_all() {
  local url="$1" np v
  np="$(__zanu_no_proxy_list)"
  for v in $(__zanu_words "$__zanu_proxy_url_vars"); do __zanu_var_set "$v" "$url"; done
  export NO_PROXY="$np" no_proxy="$np"
}

zanu_proxy_on() {
  local url
  url="$(__zanu_proxy_agent_url)" || return 1
  export ZANU_PROXY_URL="$url"
  __zanu_proxy_set_all "$url"
  echo "enabled"
}

zanu_proxy_off() {
  local v
  for v in $(__zanu_words "$__zanu_proxy_vars"); do unset "$v"; done
  unset ZANU_PROXY_KEY ZANU_PROXY_URL
}

__zanu_mihomo_has_in_user_rule() {
  local config="${ZANU_MIHOMO_CONFIG:-$HOME/zanu-ai/db/mihomo.yaml}" user line prefixes p
  user="$(__zanu_proxy_agent_user)"
  if [ ! -f "$config" ]; then echo "zanu_proxy: mihomo config not found: $config" >&2; return 1; fi
  grep -q -- "- *IN-USER,$user," "$config" && return 0
  while IFS= read -r line; do
    prefixes="${line#*IN-USER-PREFIX,}"
    prefixes="${prefixes%%,*}"
    for p in $(printf '%s' "$prefixes" | tr '/' '\n'); do
      case "$user" in "$p"*) [ -n "$p" ] && return 0 ;; esac
    done
  done <<ZANU_RULES_EOF
$(grep -- '- *IN-USER-PREFIX,' "$config")
ZANU_RULES_EOF
  return 1
}

zanu_proxy_test() {
  local url="${1:-${ZANU_IP_ECHO_JSON_URL:-https://ipinfo.io/json}}" user out install_status body total
  user="$(__zanu_proxy_agent_user)"
  if ! __zanu_mihomo_has_in_user_rule; then
    echo "zanu_proxy: mihomo.yaml has no IN-USER rule for ${user}" >&2
    return 1
  fi
  out="$(curl -sS --max-time 20 --connect-timeout 8 -w '\n__ZANU_TIME_TOTAL__=%{time_total}' "$url" 2>&1)"
  install_status=$?
  if [ $install_status -ne 0 ]; then printf '%s\n' "$out"; return $install_status; fi
  body="$(printf '%s\n' "$out" | grep -v '^__ZANU_TIME_TOTAL__=')"
  total="$(printf '%s\n' "$out" | sed -n 's/^__ZANU_TIME_TOTAL__=//p')"
  if command -v jq >/dev/null 2>&1 && printf '%s' "$body" | jq . >/dev/null 2>&1; then
    printf '%s' "$body" | jq .
  else
    printf '%s\n' "$body"
  fi
  printf 'elapsed_ms: %s\n' "$(awk -v t="$total" 'BEGIN { printf "%d", t * 1000 }')"
}

zanu_proxy_show() {
  local mode="${1:-}" v val host="" any=0 i=0 pick ips
  if [ "$mode" = "1" ]; then
    host="$(env -u HTTP_PROXY -u HTTPS_PROXY -u ALL_PROXY -u http_proxy -u https_proxy -u all_proxy \
      curl -s --max-time 10 --connect-timeout 5 "${ZANU_IP_ECHO_TEXT_URL:-https://api.ipify.org}" 2>/dev/null)"
  elif [ "$mode" = "0" ]; then
    ips="$(__zanu_local_addresses)"
    if [ -z "$ips" ]; then echo "zanu_proxy: no LAN IP found" >&2; return 1; fi
    echo "Select LAN IP:"
    for v in $(printf "%s\n" "$ips"); do i=$(( i + 1 )); printf '%s) %s\n' "$i" "$v"; done
    printf 'Enter number (1-%s): ' "$i"
    read -r pick
    i=0
    for v in $(printf "%s\n" "$ips"); do i=$(( i + 1 )); [ "$i" = "$pick" ] && host="$v"; done
  fi
  for v in $(__zanu_words "$__zanu_proxy_vars"); do
    val="$(__zanu_var_get "$v")"
    [ -z "$val" ] && continue
    [ -n "$host" ] && val="$(printf '%s' "$val" | sed "s/127\.0\.0\.1/$host/g")"
    printf 'export %s="%s"\n' "$v" "$val"
    any=1
  done
  [ $any -eq 1 ] || echo "zanu_proxy: no proxy env exported"
}

__zanu_global_proxy_url() {
  printf '%s' "${ZANU_GLOBAL_PROXY_URL:-http://127.0.0.1:9001}"
}

__zanu_mihomo_reachable() {
  # In a subshell: the descriptor closes with it and this shell's stderr is never redirected.
  ( exec 3<>/dev/tcp/127.0.0.1/9001 ) >/dev/null 2>&1
}
if [ -n "${ZSH_VERSION:-}" ]; then
  __zanu_mihomo_reachable() {
    ( zmodload zsh/net/tcp && ztcp 127.0.0.1 9001 && ztcp -c ) >/dev/null 2>&1
  }
fi

zanu_global_proxy_on() {
  __zanu_proxy_set_all "$(__zanu_global_proxy_url)"
}

zanu_global_proxy_off() {
  local v
  for v in $(__zanu_words "$__zanu_proxy_vars"); do unset "$v"; done
}

# ---- proxy profiles (the `proxy` command builds on these) ----
__zanu_proxy_ready() {
  command -v jq >/dev/null 2>&1 && [ -f "$(__zanu_proxy_config_path)" ]
}

__zanu_proxy_get_field() {
  local key="$1" field="$2" config
  config="$(__zanu_proxy_config_path)"
  if ! __zanu_proxy_ready; then echo "proxy: config not ready: $config" >&2; return 1; fi
  jq -r --arg k "$key" --arg f "$field" '.ssh_proxies[]? | select(.name == $k) | .[$f] // empty' "$config" | head -n 1
}

__zanu_proxy_resolve_url() {
  __zanu_proxy_get_field "$1" proxy_url
}

__zanu_proxy_env_url() {
  local url="$1"
  case "$url" in socks5://*) url="http://${url#socks5://}" ;; esac
  printf '%s' "$url"
}

__zanu_proxy_exec_field() {
  local key="$1" field="$2" cmd
  cmd="$(__zanu_proxy_get_field "$key" "$field")" || return 1
  if [ -z "$cmd" ]; then echo "proxy: missing $field for $key" >&2; return 1; fi
  bash -lc "$cmd"
}

__zanu_proxy_ssh_pids() {
  local key="$1" port host
  port="$(__zanu_proxy_get_field "$key" local_port)"
  host="$(__zanu_proxy_get_field "$key" ssh_host_name)"
  [ -z "$host" ] && host="$(__zanu_proxy_get_field "$key" ssh_host)"
  [ -z "$port" ] && return 0
  pgrep -f "ssh .*-D *$port.*$host" 2>/dev/null
}

__zanu_proxy_status_text() {
  if ! __zanu_proxy_ready; then printf '%s' "-"; return; fi
  if [ -n "$(__zanu_proxy_ssh_pids "$1")" ]; then printf 'running'; else printf 'stopped'; fi
}

__zanu_proxy_force_stop() {
  local pids
  pids="$(__zanu_proxy_ssh_pids "$1")"
  [ -z "$pids" ] && return 0
  kill $pids 2>/dev/null || sudo -n kill $pids 2>/dev/null
  sleep 1
  pids="$(__zanu_proxy_ssh_pids "$1")"
  [ -n "$pids" ] && { kill -9 $pids 2>/dev/null || sudo -n kill -9 $pids 2>/dev/null; }
  return 0
}

__zanu_proxy_stop_profile() {
  local key="$1" profile_status
  if [ -z "$key" ]; then echo "proxy: missing key" >&2; return 1; fi
  profile_status="$(__zanu_proxy_status_text "$key")"
  if [ "$profile_status" != "running" ]; then echo "proxy: profile $key is $profile_status"; return 0; fi
  __zanu_proxy_exec_field "$key" stop_cmd >/dev/null 2>&1
  __zanu_proxy_force_stop "$key"
  if [ "$(__zanu_proxy_status_text "$key")" = "running" ]; then
    echo "proxy: failed to stop $key" >&2
    return 1
  fi
  echo "proxy: stopped $key"
}

__zanu_proxy_save_current() {
  local v
  for v in $(__zanu_words "$__zanu_proxy_vars"); do
    if __zanu_var_is_set "$v"; then
      __zanu_var_set "ZANU_PROXY_SAVED_$v" "$(__zanu_var_get "$v")"
    else
      __zanu_var_set "ZANU_PROXY_SAVED_$v" "__ZANU_PROXY_UNSET__"
    fi
  done
}

__zanu_proxy_restore_current() {
  local v saved
  for v in $(__zanu_words "$__zanu_proxy_vars"); do
    __zanu_var_is_set "ZANU_PROXY_SAVED_$v" || continue
    saved="$(__zanu_var_get "ZANU_PROXY_SAVED_$v")"
    if [ "$saved" = "__ZANU_PROXY_UNSET__" ]; then unset "$v"; else __zanu_var_set "$v" "$saved"; fi
    unset "ZANU_PROXY_SAVED_$v"
  done
}

__zanu_proxy_list() {
  local config v val any=0
  config="$(__zanu_proxy_config_path)"
  if __zanu_proxy_ready && [ "$(jq '.ssh_proxies // [] | length' "$config" 2>/dev/null)" != "0" ]; then
    echo "proxy profiles ($config)"
    jq -r '.ssh_proxies[]? | [.name, (.scheme // "-"), (.proxy_url // "-")] | @tsv' "$config" |
      while IFS="$(printf '\t')" read -r name scheme url; do
        printf '  %-16s %-8s %-8s %s\n' "$name" "$scheme" "$(__zanu_proxy_status_text "$name")" "$url"
      done
  else
    echo "proxy profiles: none"
  fi
  echo "proxy env"
  for v in $(__zanu_words "$__zanu_proxy_vars") ZANU_PROXY_URL ZANU_PROXY_KEY; do
    val="$(__zanu_var_get "$v")"
    [ -z "$val" ] && continue
    printf '  %s=%s\n' "$v" "$val"
    any=1
  done
  [ $any -eq 1 ] || echo "  no active proxy env vars"
}

__zanu_proxy_print_on_hint() { echo "请用 proxy on $1 开启代理"; }
__zanu_proxy_auto_test() { echo "proxy: testing $1"; zanu_proxy_test; }
__zanu_proxy_print_selected() {
  echo "proxy: enabled $2"
  echo "proxy: profile $1 $(__zanu_proxy_status_text "$1")"
  echo "proxy: target $2"
}

varnel() {
  local cli="$HOME/projects/zanu-code/skills/varnel"
  if [ -x "$cli" ]; then "$cli" "$@"; return; fi
  if command -v varnel >/dev/null 2>&1; then command varnel "$@"; return; fi
  echo "varnel: command not found: $cli" >&2
  return 1
}

# ---- terminal look ----
export TERM=xterm-256color

if [ -n "${ZSH_VERSION:-}" ]; then
  autoload -Uz vcs_info 2>/dev/null
  setopt PROMPT_SUBST 2>/dev/null
  zstyle ':vcs_info:git:*' formats ' %F{208}(%b)%f' 2>/dev/null
  __zanu_update_zsh_prompt() { vcs_info 2>/dev/null; }
  if [[ -z "${precmd_functions[(r)__zanu_update_zsh_prompt]}" ]]; then
    precmd_functions+=(__zanu_update_zsh_prompt)
  fi
  PROMPT='%1~${vcs_info_msg_0_} %F{cyan}$%f '
elif [ -n "${BASH_VERSION:-}" ]; then
  if declare -F __git_ps1 >/dev/null 2>&1; then
    PS1='\W\[\e[38;5;208m\]$(__git_ps1 " (%s)")\[\e[0m\] \[\e[1;36m\]$\[\e[0m\] '
  else
    PS1='\W \[\e[1;36m\]$\[\e[0m\] '
  fi
fi

if ls --color=auto -d . >/dev/null 2>&1; then
  alias ls='ls --color=auto'
  alias ll='ls -la --color=auto'
else
  alias ls='ls -G'
  alias ll='ls -la -G'
fi

# ---- the shell-wide proxy, decided once per shell ----
if [ "${ZANU_GLOBAL_PROXY_ENABLED:-1}" = "1" ] && [ -z "${ZANU_GLOBAL_PROXY_DONE:-}" ]; then
  export ZANU_GLOBAL_PROXY_DONE=1
  if [ -z "${ZANU_PROXY_URL:-}" ] && ! __zanu_var_is_set HTTP_PROXY && __zanu_mihomo_reachable; then
    zanu_global_proxy_on
  fi
fi
