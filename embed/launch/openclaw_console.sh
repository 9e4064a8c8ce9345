zanu_ts() { date +%H:%M:%S; }
zanu_log() { printf '[%s] [zanu] %s\n' "$(zanu_ts)" "$*"; }
zanu_sep() { zanu_log "=================================================="; }
zanu_pause() { echo; printf '按回车继续...'; read -r _zanu_pause_line; }

resolve_openclaw_tui_session() {
  node -e '
const fs=require("fs"),path=require("path");
const [store,accDir]=process.argv.slice(1);
try{const s=JSON.parse(fs.readFileSync(store,"utf8"));const p="agent:main:openclaw-weixin:direct:";
let best=null;for(const k of Object.keys(s||{}).sort()){if(!k.startsWith(p))continue;const u=Number((s[k]||{}).updatedAt)||0;if(!best||u>best.u)best={k,u};}
if(best){console.log(best.k.slice("agent:main:".length));process.exit(0);}}catch(e){}
try{const fsn=fs.readdirSync(accDir).filter(n=>n.endsWith(".json")&&!n.endsWith(".sync.json")&&!n.endsWith(".context-tokens.json")).sort();
if(fsn.length){const a=JSON.parse(fs.readFileSync(path.join(accDir,fsn[fsn.length-1]),"utf8"));if(a&&a.userId){console.log("openclaw-weixin:direct:"+String(a.userId).toLowerCase());process.exit(0);}}}catch(e){}
console.log("main");' "$openclaw_sessions_store" "$weixin_accounts_dir" 2>/dev/null
}

sync_openclaw_session_key() {
  selected_session="$(resolve_openclaw_tui_session)"
  [ -z "$selected_session" ] && selected_session="main"
  export OPENCLAW_SESSION_KEY="agent:main:$selected_session"
}

latest_channel_session_env() {
  node -e '
const fs=require("fs");const [store,ch]=process.argv.slice(1);
const q=v=>"\x27"+String(v==null?"":v).replace(/\x27/g,"\x27\\\x27\x27")+"\x27";
try{const s=JSON.parse(fs.readFileSync(store,"utf8"));let best=null;
for(const [k,e] of Object.entries(s||{})){if(!e||typeof e!=="object")continue;
const c=String((e.deliveryContext&&e.deliveryContext.channel)||e.lastChannel||(e.origin&&e.origin.provider)||"").toLowerCase();
if(c!==String(ch).toLowerCase())continue;const u=Number(e.updatedAt)||0;if(!best||u>best.u)best={k,e,u};}
if(best){const e=best.e,d=e.deliveryContext||{};const out={session_key:best.k,session_name:best.k.replace(/^agent:main:/,""),
session_display:e.displayName||"",session_target:d.to||e.lastTo||"",session_account_id:d.accountId||e.lastAccountId||"",
session_thread_id:d.threadId||e.lastThreadId||"",session_updated_at:best.u,session_label:e.label||e.displayName||""};
for(const [k,v] of Object.entries(out))console.log(k+"="+q(v));}}catch(e){}' "$openclaw_sessions_store" "$1" 2>/dev/null
}

current_session_display_name() {
  if [ "$selected_session" = "main" ] || [ ! -f "$openclaw_sessions_store" ]; then echo "主会话"; return; fi
  node -e '
const fs=require("fs");const [store,key]=process.argv.slice(1);
try{const s=JSON.parse(fs.readFileSync(store,"utf8"));const e=s[key]||{};const d=e.deliveryContext||{};
const ch=String(d.channel||e.lastChannel||(e.origin&&e.origin.provider)||"").toLowerCase();
const labels={"openclaw-weixin":"微信",feishu:"飞书",webchat:"网页",telegram:"Telegram",slack:"Slack"};
const types={direct:"单聊",group:"群聊",channel:"频道",thread:"话题"};
let label=String(e.label||e.displayName||"");if(!label)label="未命名会话";
else if([...label].length>48){const c=[...label];label=c.slice(0,22).join("")+"..."+c.slice(-18).join("");}
const ct=String(e.chatType||(key.split(":")[3]||""));
console.log((labels[ch]||ch||"会话")+(types[ct]?types[ct]:"")+" | "+label);}catch(e){console.log("主会话");}' \
    "$openclaw_sessions_store" "agent:main:$selected_session" 2>/dev/null
}

openclaw_send_channel_message() {
  local channel="$1" text="$2" env_text params out
  env_text="$(latest_channel_session_env "$channel")"
  [ -z "$env_text" ] && return 1
  local session_key="" session_target="" session_account_id="" session_thread_id=""
  eval "$(printf '%s\n' "$env_text" | grep -E '^session_(key|target|account_id|thread_id)=')"
  params="$(jq -cn --arg channel "$channel" --arg to "$session_target" --arg message "$text" \
    --arg sk "$session_key" --arg id "zanu-$(date +%s%3N)-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')" \
    --arg acc "$session_account_id" --arg th "$session_thread_id" \
    '{channel: $channel, to: $to, message: $message, sessionKey: $sk, idempotencyKey: $id}
     + (if $acc != "" then {accountId: $acc} else {} end) + (if $th != "" then {threadId: $th} else {} end)')"
  out="$("${openclaw_profile_cmd[@]}" gateway call send --json --params "$params" 2>/dev/null)"
  printf '%s' "$out" | jq -e '.messageId // empty' >/dev/null 2>&1
}

sync_openclaw_session_key
zanu_log "已准备 OpenClaw 会话: $selected_session"

openclaw_gateway_ready() {
  ( exec 3<>"/dev/tcp/127.0.0.1/$_zanu_openclaw_port" ) >/dev/null 2>&1
}
gateway_log="$_zanu_openclaw_gateway_log"
openclaw_gateway_running() { pgrep -x openclaw-gateway >/dev/null 2>&1; }

restart_openclaw_gateway_for_session() {
  openclaw_gateway_running || return 0
  zanu_log "重启 OpenClaw gateway 以切换会话..."
  pkill -f "openclaw-gateway|openclaw gateway run" >/dev/null 2>&1
  local i
  for i in $(seq 1 30); do
    pgrep -f "openclaw-gateway|openclaw gateway run" >/dev/null 2>&1 || return 0
    sleep 1
  done
  zanu_log "旧的 gateway 进程仍未退出"
}

ensure_openclaw_gateway() {
  openclaw_gateway_ready && return 0
  if ! openclaw_gateway_running; then
    : > "$gateway_log"
    rm -f "$_zanu_openclaw_old_gateway_log"
    CIAO_DISABLE=1 nohup "${openclaw_profile_cmd[@]}" gateway run --verbose >"$gateway_log" 2>&1 &
  fi
  local i last="" line reported=0
  for i in $(seq 1 120); do
    if openclaw_gateway_ready; then zanu_log "OpenClaw gateway 已就绪 (${i}s)"; return 0; fi
    line="$(tail -n 1 "$gateway_log" 2>/dev/null | tr -cd '[:print:]')"
    if [ -n "$line" ] && [ "$line" != "$last" ]; then zanu_log "$line"; last="$line"; fi
    if [ $reported -eq 0 ] && grep -qE "another gateway instance is already listening on ws://127\.0\.0\.1:$_zanu_openclaw_port|Port $_zanu_openclaw_port is already in use" "$gateway_log" 2>/dev/null; then
      zanu_log "检测到已有 gateway 实例在端口 $_zanu_openclaw_port 上运行"
      reported=1
    fi
    [ $(( i % 5 )) -eq 0 ] && zanu_log "等待 gateway 启动 ${i}s/120s ..."
    sleep 1
  done
  zanu_log "OpenClaw gateway 启动失败，最近日志："
  tail -n 80 "$gateway_log" 2>/dev/null
  return 1
}

[ "$_zanu_openclaw_session" != "w-1001" ] && ensure_openclaw_gateway

weixin_needs_login() {
  [ -s "$weixin_accounts_path" ] || return 0
  jq -e 'type == "array" and length > 0 and any(.[]; type == "string" and (gsub("\\s"; "") != ""))' \
    "$weixin_accounts_path" >/dev/null 2>&1 && return 1
  return 0
}

weixin_latest_account_env() {
  local f
  f="$(ls "$weixin_accounts_dir"/*.json 2>/dev/null | grep -v -e '\.sync\.json$' -e '\.context-tokens\.json$' | sort | tail -n 1)"
  [ -z "$f" ] && return 1
  jq -r '[.accountId // .account_id // "", .userId // .user_id // "", (.savedAt // .saved_at // "" | tostring)] as [$a, $u, $s]
    | if $a != "" and $u != "" and $s != "" then "account_id=\($a | @sh)\nuser_id=\($u | @sh)\nsaved_at=\($s | @sh)" else empty end' "$f" 2>/dev/null
}

weixin_wait_until_ready() {
  local env_text account_id="" user_id="" saved_at="" i reported=0
  env_text="$(weixin_latest_account_env)" || return 0
  [ -z "$env_text" ] && return 0
  eval "$env_text"
  for i in $(seq 1 120); do
    if grep -F "weixin monitor started" "$gateway_log" 2>/dev/null | grep -qF "account=$account_id"; then return 0; fi
    if [ $reported -eq 0 ] && grep -F "[" "$gateway_log" 2>/dev/null | grep -F "$account_id" | grep -qF "] starting weixin provider"; then
      zanu_log "微信通道启动中..."; reported=1
    fi
    [ $(( i % 5 )) -eq 0 ] && zanu_log "等待微信就绪 ${i}s/120s ..."
    sleep 1
  done
  return 1
}

weixin_send_welcome() {
  local env_text account_id="" user_id="" saved_at="" stamp out
  env_text="$(weixin_latest_account_env)" || return 1
  eval "$env_text"
  stamp="$account_id|$saved_at"
  [ "$(cat "$weixin_welcome_state" 2>/dev/null)" = "$stamp" ] && return 0
  out="$("${openclaw_profile_cmd[@]}" message send --channel openclaw-weixin --target "$user_id" --message "你好，我是rarav，有什么可以效劳的吗？" 2>&1)"
  case "$out" in *"Sent via"*) printf '%s' "$stamp" > "$weixin_welcome_state"; return 0 ;; esac
  return 1
}

feishu_has_logged_account() {
  "${openclaw_profile_cmd[@]}" channels status --json --probe --timeout 5000 2>/dev/null |
    jq -e '[.. | objects | select((.channel // .id // "") == "feishu") | .accounts? // empty | .[]?
            | select((.configured // true) and ((.disabled // false) | not))] | length > 0' >/dev/null 2>&1
}

feishu_wait_until_ready() {
  feishu_has_logged_account || return 0
  local i
  for i in $(seq 1 60); do
    "${openclaw_profile_cmd[@]}" channels status --json --probe --timeout 5000 2>/dev/null |
      jq -e '[.. | objects | select((.channel // .id // "") == "feishu") | .accounts? // empty | .[]? | select(.running == true)] | length > 0' \
      >/dev/null 2>&1 && return 0
    [ $(( i % 5 )) -eq 0 ] && zanu_log "等待飞书就绪 ${i}s/60s ..."
    sleep 1
  done
  return 1
}

boot_completed=0
just_booted=0

refresh_openclaw_session() {
  local before="$selected_session"
  session_changed=0
  sync_openclaw_session_key
  if [ "$before" != "$selected_session" ]; then
    session_changed=1
    zanu_log "会话已切换: $selected_session"
  fi
}

weixin_login_and_start() {
  local logged_in=0
  if weixin_needs_login; then
    "${openclaw_profile_cmd[@]}" channels login --channel openclaw-weixin && logged_in=1
  fi
  refresh_openclaw_session
  if [ $logged_in -eq 1 ] || [ "$session_changed" = "1" ]; then restart_openclaw_gateway_for_session; fi
  ensure_openclaw_gateway || return 1
  if weixin_wait_until_ready; then
    feishu_wait_until_ready
    [ $logged_in -eq 1 ] && weixin_send_welcome
    zanu_log "微信已连接，会话: $(current_session_display_name)"
    boot_completed=1
    just_booted=1
  fi
}

show_boot_screen() {
  clear
  echo "你好，我是 rarav。"
  echo "按回车开始微信扫码登录。"
}

show_openclaw_status() {
  "${openclaw_profile_cmd[@]}" status
  "${openclaw_profile_cmd[@]}" gateway probe
  "${openclaw_profile_cmd[@]}" channels status --probe
}

restart_gateway_action() {
  refresh_openclaw_session
  restart_openclaw_gateway_for_session
  ensure_openclaw_gateway
  weixin_wait_until_ready
  feishu_wait_until_ready
}

show_dashboard_url() { "${openclaw_profile_cmd[@]}" dashboard --no-open; }

install_plugin_action() {
  local plugin_ref
  printf '插件名称或地址: '; read -r plugin_ref
  [ -z "$plugin_ref" ] && return 1
  "${openclaw_profile_cmd[@]}" plugins install "$plugin_ref" && restart_gateway_action
}

install_skill_action() {
  local slug
  printf '技能名称: '; read -r slug
  [ -z "$slug" ] && return 1
  "${openclaw_profile_cmd[@]}" skills install "$slug"
}

normalize_feishu_config() {
  node -e '
const fs=require("fs");const f=process.env.OPENCLAW_CONFIG_PATH;const c=JSON.parse(fs.readFileSync(f,"utf8"));
const o=v=>v&&typeof v==="object"&&!Array.isArray(v);
c.plugins=o(c.plugins)?c.plugins:{};c.plugins.entries=o(c.plugins.entries)?c.plugins.entries:{};
c.plugins.entries["openclaw-lark"]=Object.assign({},o(c.plugins.entries["openclaw-lark"])?c.plugins.entries["openclaw-lark"]:{},{enabled:true});
delete c.plugins.entries.feishu;delete c.plugins.entries["feishu-openclaw-plugin"];
c.channels=o(c.channels)?c.channels:{};c.channels.feishu=Object.assign({},o(c.channels.feishu)?c.channels.feishu:{},{enabled:true});
const allow=(Array.isArray(c.plugins.allow)?c.plugins.allow:[]).map(String).map(s=>s.trim()).filter(s=>s&&s!=="feishu"&&s!=="feishu-openclaw-plugin");
for(const a of ["openclaw-lark","openclaw-weixin"])allow.push(a);c.plugins.allow=[...new Set(allow)];
fs.writeFileSync(f,JSON.stringify(c,null,2)+"\n");'
}

install_feishu_action() {
  if npx -y "$_zanu_feishu_installer" install; then
    normalize_feishu_config
    restart_gateway_action
    zanu_log "飞书插件已安装：在飞书中发送 /feishu start 与 /feishu auth"
    zanu_log "开启流式输出: openclaw --profile $_zanu_openclaw_session config set channels.feishu.streaming true"
  fi
}

add_channel_action() {
  local choice name extra
  printf '1) 登录通道  2) 添加通道: '; read -r choice
  case "$choice" in
    1)
      printf '通道名称: '; read -r name
      [ -z "$name" ] && return 1
      "${openclaw_profile_cmd[@]}" channels login --channel "$name"
      refresh_openclaw_session
      ensure_openclaw_gateway
      [ "$name" = "openclaw-weixin" ] && weixin_wait_until_ready
      ;;
    2)
      "${openclaw_profile_cmd[@]}" channels add --help
      printf '参数: '; read -r extra
      local -a words
      read -r -a words <<<"$extra"
      "${openclaw_profile_cmd[@]}" channels add "${words[@]}"
      refresh_openclaw_session
      ensure_openclaw_gateway
      ;;
  esac
}

tail_recent_logs_action() {
  tail -n 120 "$gateway_log" 2>/dev/null
  "${openclaw_profile_cmd[@]}" channels logs
}

send_weixin_test_message_action() {
  local text
  printf '消息内容 (默认测试消息): '; read -r text
  [ -z "$text" ] && text="你好，我是 ZaNu 管理台测试消息。"
  if openclaw_send_channel_message openclaw-weixin "$text"; then zanu_log "已发送"; else zanu_log "发送失败"; fi
}

show_management_menu() {
  [ "$just_booted" = "1" ] || clear
  just_booted=0
  refresh_openclaw_session
  zanu_sep
  zanu_log "会话: $(current_session_display_name)"
  if openclaw_gateway_ready; then zanu_log "gateway: 在线"; else zanu_log "gateway: 离线"; fi
  zanu_log "配置: $OPENCLAW_CONFIG_PATH"
  zanu_sep
  echo " 1) 重新连接微信并启动"
  echo " 2) OpenClaw 状态"
  echo " 3) 重启 gateway"
  echo " 4) 控制台地址"
  echo " 5) 安装插件"
  echo " 6) 安装技能"
  echo " 7) 安装飞书"
  echo " 8) 添加通道"
  echo " 9) 最近日志"
  echo "10) 给微信发测试消息"
  echo " 0) 刷新"
}
