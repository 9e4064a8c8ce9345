// Texts the server writes in Chinese for people (the built-in agent's turn outcomes and queue
// notes, the usage analysis's verdicts and advice, the audit's readiness gaps, messaging logins
// and accounts, the seeded panes' titles), shown in the page's language. Every view that shows one of
// them passes it through here, so Chat, History and the pane read alike.
import { lang, t, tf } from './i18n';

// The built-in agent leaves one of these as the reply of a turn it stopped or could not
// answer: the outcome text, then (for a failed turn) the reason on the lines after it. The
// kind is read from the outcome text alone, never from the reason.
export type Outcome = { kind: 'cancelled' | 'failed' | 'interrupted'; reason: string };
export function outcomeOf(text: string): Outcome | null {
  const s = String(text ?? '').trim();
  if (s === '已停止生成') return { kind: 'cancelled', reason: '' };
  if (s === '生成失败') return { kind: 'failed', reason: '' };
  if (!s.startsWith('（本轮未生成回复') && !s.startsWith('⟦zanu-turn-outcome⟧')) return null;
  const cut = s.indexOf('\n');
  const head = cut < 0 ? s : s.slice(0, cut);
  const reason = cut < 0 ? '' : s.slice(cut + 1).trim();
  if (head.includes('已停止') || head.includes('cancelled')) return { kind: 'cancelled', reason };
  // Cut short by the server's stop: nobody cancelled it and the model did not fail.
  if (head.includes('服务重启中断')) return { kind: 'interrupted', reason };
  return { kind: 'failed', reason };
}

// A conversation message's text: its text blocks on their lines, a tool call by its name.
export function messageText(m: any): string {
  if (typeof m?.content === 'string') return m.content;
  if (Array.isArray(m?.content)) return m.content.map((c: any) => c?.text ?? (c?.type === 'tool_use' ? `🔧 ${c.name}` : '')).filter(Boolean).join('\n');
  return '';
}

// A failed model call's reason in words: the model service's answer ("gateway 500: {json}")
// by its status and the message its JSON body carries, not the body itself.
export function reasonInWords(reason: string): string {
  const m = /^gateway (\d{3}):\s*([\s\S]*)$/.exec(String(reason ?? '').trim());
  if (!m) return reason;
  let said = m[2].trim();
  try {
    const j = JSON.parse(said);
    const e = j?.error ?? j;
    const msg = typeof e === 'string' ? e : e?.message ?? e?.detail ?? j?.message ?? j?.detail;
    if (typeof msg === 'string' && msg.trim()) said = msg.trim();
  } catch { /* plain text, or cut short: as it is */ }
  return said ? tf('the model service answered {status}: {message}', { status: m[1], message: said }) : tf('the model service answered {status}', { status: m[1] });
}

// An outcome as the page says it.
export function outcomeText(o: Outcome): string {
  if (o.kind === 'cancelled') return t('The turn was cancelled.');
  if (o.kind === 'interrupted') return t('The turn was interrupted by a server restart: no reply came.');
  return o.reason ? t('The turn failed:') + ' ' + reasonInWords(o.reason) : t('The turn failed: no reply.');
}

// A pattern made from the server's format ("%d", "%s", "%v", "%.0f" stand for values).
function pattern(format: string): RegExp {
  const parts = format.split(/(%\.0f|%d|%s|%v|%%)/);
  const re = parts.map((p) => (p === '%%' ? '%' : /^%/.test(p) ? '(.+?)' : p.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))).join('');
  return new RegExp('^' + re + '$', 's');
}

// The names the analysis gives the parts of a conversation.
const KINDS: Record<string, string> = {
  '思考': 'thinking', '工具调用': 'tool calls', '用户消息': 'user messages', '工具输出': 'tool output', '助手回复': 'assistant replies',
};

// [server format, English with {1}.. for its values]
const TEXTS: [string, string][] = [
  ['缓存工作正常', 'The prompt cache works.'],
  ['样本不足（仅 1 次请求），再发起一次即可对比', 'Not enough samples (only 1 request): one more request allows a comparison.'],
  ['System 提示在两次请求间发生变化，使整个前缀缓存失效（常见原因：system 里注入了时间戳/日期等动态内容）',
    'The system prompt changed between the two requests, so the whole cached prefix was lost (a common cause: a time stamp, date or other changing text in the system prompt).'],
  ['工具集（tools 定义）发生变化，使缓存前缀失效——检查是否在请求间增删了 skill/工具',
    'The tool set (the tool definitions) changed, so the cached prefix was lost: check whether skills or tools were added or removed between the requests.'],
  ['历史头部消息被改写（本应 append-only），导致缓存前缀失效',
    'The first messages of the history were rewritten (they should only be appended to), so the cached prefix was lost.'],
  ['两次请求间隔约 %d 秒，超过缓存 TTL(~5 分钟)，缓存已过期',
    'About {1} seconds passed between the two requests, longer than the cache lifetime (about 5 minutes): the cache had expired.'],
  ['前缀未变化但命中率偏低——可能是 provider 未启用缓存，或上轮缓存写入尚未生效',
    'The prefix did not change but few tokens came from the cache: the provider may not cache prompts, or the last turn\'s cache write has not taken effect yet.'],
  ['历史对话占据了大部分上下文', 'The conversation history takes most of the context'],
  ['历史消息占输入约 %.0f%%（%d 条）。考虑总结/压缩早期对话，或开一个新会话来降低每轮成本。',
    'History messages are about {1}% of the input ({2} messages). Summarise or compact the early conversation, or start a new conversation, to lower the cost of each turn.'],
  ['工具输出占据了大部分历史', 'Tool output takes most of the history'],
  ['工具输出（命令/文件读取结果）约 %s tokens，占历史的 %.0f%%（%d 段）。这些是最容易裁剪的部分——避免把大文件/长命令输出整段塞进上下文，或在工具层做截断。',
    'Tool output (command and file-read results) is about {1} tokens, {2}% of the history ({3} pieces). It is the easiest part to trim: keep whole large files and long command output out of the context, or cut them in the tool.'],
  ['单条消息异常大', 'One message is unusually large'],
  ['最大的一段「%v」约 %s tokens（占历史 %.0f%%）：%v', 'The largest piece ("{1}") is about {2} tokens ({3}% of the history): {4}'],
  ['缓存命中率偏低', 'Few tokens come from the prompt cache'],
  ['本轮缓存命中率仅 %.0f%%。上下文头部（system / tools）若每轮变化会使缓存失效——检查是否在 prompt 里注入了时间戳等动态内容。',
    'Only {1}% of this turn\'s input came from the cache. A context head (system / tools) that changes every turn defeats the cache: check whether the prompt holds a time stamp or other changing text.'],
  ['工具定义占用较多 token', 'Tool definitions take many tokens'],
  ['Tools 占输入约 %.0f%%（%d 个）。精简用不到的 skill/工具可直接缩小每轮上下文。',
    'Tools are about {1}% of the input ({2} tools). Removing skills and tools that are not used makes every turn\'s context smaller.'],
  ['输入 token 呈上升趋势', 'Input tokens are rising'],
  ['最近几次请求的平均输入（约 %s）比早前（约 %s）高出 %.0f%%，成本会随之增长——通常是历史累积所致。',
    'The latest requests average about {1} input tokens, {3}% more than earlier (about {2}); the cost grows with them, usually because the history piles up.'],
  ['用量状况良好', 'Usage looks healthy'],
  ['当前没有明显的优化点：缓存命中良好、上下文构成合理。', 'Nothing clear to improve: the cache hits well and the context is well composed.'],
  // The built-in agent's answer to a message sent while a turn runs.
  ['已加入队列,当前回复完成后一起处理。', 'Queued: it is taken up together with the reply under way once that ends.'],
  // The audit's readiness gaps.
  ['审计子系统未初始化', 'The audit pipeline is not initialised (audit is off)'],
  ['事件响应总开关未开 (incident_response.enabled) — 命中也不会触发任何响应',
    'Incident response is off (incident_response.enabled): a match triggers no response'],
  ['未配置责任人 (responsible_persons) — 严重事件无人接收', 'No responsible persons are set (responsible_persons): nobody receives serious incidents'],
  ['邮件仅落盘、未真正投递 (需 Resend 凭证+email_from / db/google.json Gmail OAuth / db/smtp.json SMTP) — 责任人收不到',
    'Mail is only written to disk, not delivered (needs Resend credentials and email_from, Gmail OAuth in db/google.json, or SMTP in db/smtp.json): the responsible persons get nothing'],
  ['实时拦截未开 (preventive.enabled) — 只审计、不阻断正在发生的泄露',
    'Real-time blocking is off (preventive.enabled): leaks are audited, not stopped as they happen'],
  ['AI 研判未开 (ai_remediation) — 无自动处置建议', 'AI assessment is off (ai_remediation): no remediation is suggested'],
  ['微信未绑定 — SMTP 仍默认发;在 IM 面板扫码绑微信可加一路实时告警(可选)',
    'WeChat is not bound: mail is still sent; binding WeChat by its QR code in Messaging adds real-time alerts (optional)'],
  ['微信未绑定 — 邮件也未真正投递,告警目前送不到任何人;在 IM 面板扫码绑微信可加一路实时告警',
    'WeChat is not bound, and mail is not delivered either: no alert reaches anybody now. Binding WeChat by its QR code in Messaging adds real-time alerts'],
  // The lines of a notification test's summary.
  ['邮件: 跳过(未给收件人 to)', 'Mail: skipped (no recipient given).'],
  ['邮件(%s)→%s: 已发', 'Mail ({1}) to {2}: handed over.'],
  ['邮件(%s)→%s: 失败 %v', 'Mail ({1}) to {2}: failed: {3}'],
  ['微信: 未绑定(跳过)', 'WeChat: not bound (skipped).'],
  ['微信: 已发', 'WeChat: sent.'],
  ['微信: 失败 %v', 'WeChat: failed: {1}'],
  // Messaging: WeChat logins and accounts.
  ['获取二维码失败: %s', 'Could not get the QR code: {1}'],
  ['刷新二维码失败: %s', 'Could not refresh the QR code: {1}'],
  ['已扫码，请在微信确认', 'Scanned: confirm the login in WeChat'],
  ['二维码多次过期，请重新生成', 'The QR code expired several times: start a new login'],
  ['登录超时，请重新生成二维码', 'The login timed out: start a new login for a new QR code'],
  ['登录返回缺少 %s', 'The login reply lacks {1}'],
  ['创建账号失败: %s', 'Could not create the account: {1}'],
  ['已有未登录成功的微信账号，请先在它的『登录』里完成扫码，或删掉它',
    'A WeChat account has not finished logging in: finish its QR login first, or delete it.'],
  ['请用『添加微信』(扫码登录) 来添加微信账号', 'Add a WeChat account with "Add WeChat" (a QR login).'],
  ['待填写 Bot Token', 'Bot token not entered yet'],
  ['无法连接 Telegram 验证 token（检查网络/代理），已保存: %s',
    'Telegram could not be reached to check the token (check the network or proxy); saved: {1}'],
  ['无法连接 Telegram 验证 token（检查网络/代理）: %s', 'Telegram could not be reached to check the token (check the network or proxy): {1}'],
  ['账号尚未连接。请先在「登录」区完成微信扫码。', 'The account is not connected yet. Finish the WeChat QR login first.'],
  ['账号尚未连接。', 'The account is not connected yet.'],
  ['还没有可发送的目标。请先向这个 bot 发一条消息以绑定 chat。', 'There is nobody to send to yet. Send this bot a message first to bind the chat.'],
  ['还没有可发送的目标。请先完成扫码登录并在微信里给它发一条消息。',
    'There is nobody to send to yet. Finish the QR login and send it a message in WeChat first.'],
  ['微信机器人只能在「用户刚给它发过消息」的会话窗口内推送(ilink 协议限制,主动推送会被拒)。请先在微信里给这个 bot 发一条消息,再点测试。',
    'A WeChat bot can only send within the window after the user wrote to it (a limit of the ilink protocol; other sends are refused). Send this bot a message in WeChat first, then test again.'],
];
const MATCHERS = TEXTS.map(([format, en]) => ({ re: pattern(format), en }));

// Short texts of the built-in agent's that are quoted inside other texts (a preview in an advice,
// a system line in the conversation): replaced wherever they stand.
const QUOTED: [string, string][] = [
  ['（本轮未生成回复·已停止）', '(no reply this turn: cancelled)'],
  ['（本轮未生成回复·生成失败）', '(no reply this turn: failed)'],
  ['已停止生成', 'Cancelled'],
  ['生成失败', 'Failed'],
  ['处理排队的输入…', 'Working on the queued input…'],
  ['没有可重试的回合', 'There is no turn to retry'],
  ['正在生成中,请稍候', 'A reply is being generated; please wait'],
];
function quotedInEnglish(s: string): string {
  let out = s;
  for (const [zh, en] of QUOTED) out = out.split(zh).join(en);
  return out;
}

// A text the server wrote, in the page's language: an outcome as the page says it; in the
// English page, a known Chinese text in English (unknown texts stay as they are).
export function serverText(text: unknown): string {
  const s = String(text ?? '');
  const o = outcomeOf(s);
  if (o) return outcomeText(o);
  if (lang.value === 'zh') return s;
  const trimmed = s.trim();
  for (const { re, en } of MATCHERS) {
    const m = re.exec(trimmed);
    if (m) return en.replace(/\{(\d)\}/g, (_, i) => KINDS[m[Number(i)]] ?? quotedInEnglish(m[Number(i)] ?? ''));
  }
  return quotedInEnglish(s);
}

// The titles the server gives the panes it creates on its first start, by pane: [its title,
// the title in English]. Only a title still as seeded is said in English; one a person typed
// (or changed) is shown as written.
const SEEDED_TITLES: Record<string, [string, string][]> = {
  'w-1001': [['项目经理', 'Project manager'], ['团队助手', 'Team assistant']],
  'w-1000': [['产品经理', 'Product manager']],
  'w-999': [['QA测试工程师', 'QA engineer']],
  'w-998': [['法务', 'Legal']],
  'w-997': [['HR', 'HR']],
  'w-996': [['Token优化', 'Token optimisation']],
  'w-995': [['架构师', 'Architect']],
  'w-994': [['全栈开发工程师', 'Full-stack developer']],
  'w-993': [['软件工程师', 'Software engineer']],
  'w-992': [['运维工程师', 'DevOps engineer']],
};
export function paneTitle(p: { pane_id?: string; title?: string } | null | undefined): string {
  const title = String(p?.title ?? '');
  if (lang.value === 'zh' || !title) return title;
  const id = String(p?.pane_id ?? '').replace(/:.*$/, '');
  return SEEDED_TITLES[id]?.find(([zh]) => zh === title)?.[1] ?? title;
}

// The built-in workflow skills the server lists under the names it gives them: in the English
// page, their English names. A skill whose label is not the built-in one keeps its own words.
const SKILLS: Record<string, [string, string, string, string]> = {
  'review': ['代码审查', '创建 review step', 'Code review', 'Creates a review step'],
  'qa': ['QA 测试', '创建 QA step', 'QA testing', 'Creates a QA step'],
  'ship': ['发布', '创建 review → qa → ship workflow', 'Ship', 'Creates a review → QA → ship workflow'],
  'investigate': ['调试', '创建 investigate step', 'Debug', 'Creates an investigate step'],
  'office-hours': ['CEO 顾问', '直接发送顾问 prompt', 'CEO advisor', 'Sends the advisor prompt directly'],
  'document-release': ['更新文档', '创建文档更新 step', 'Update the docs', 'Creates a docs update step'],
};
export function skillText(s: { id?: string; label?: string; description?: string }): { label: string; description: string } {
  const label = String(s.label || s.id || '');
  const description = String(s.description || '');
  const known = SKILLS[String(s.id || '')];
  if (lang.value === 'zh' || !known) return { label, description };
  return { label: label === known[0] ? known[2] : label, description: description === known[1] ? known[3] : description };
}
