// An agent's history: its turns with tool calls and replies, and its usage and cost.
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { get, shortId } from '../api';
import { onHub } from '../hub';
import { t } from '../i18n';
import { outcomeOf, paneTitle, serverText } from '../server_text';
import { ErrorLine, fmtCost, fmtCostShort, useActiveChannel, useReconnect } from '../ui';

// A turn's status word from the history view, as people say it.
const TURN_STATUS: Record<string, string> = {
  text: 'completed', done: 'completed', tool_use: 'tool calls', streaming: 'answering', pending: 'pending',
};

// The usage records of each turn: those from its question up to the next turn's question.
function turnRecords(turns: any[], usage: any[]): any[][] {
  // The route lists the newest first: of records in the same second, the later one is listed
  // first and goes last here.
  const at = usage.map((r, i) => ({ ts: Date.parse(String(r.ts || '')) / 1000, r, i })).filter((x) => isFinite(x.ts));
  return turns.map((turn, i) => {
    const from = Number(turn.start_ts) || Number(turn.ts) || 0;
    const next = turns.slice(i + 1).map((x) => Number(x.start_ts) || 0).find((v) => v > 0) ?? Infinity;
    if (from <= 0) return [];
    return at.filter((x) => x.ts >= from - 1 && x.ts < next).sort((a, b) => a.ts - b.ts || b.i - a.i).map((x) => x.r);
  });
}

// The model a turn was recorded with: its own usage records name the model of each call (the
// last one answered); the history's word is the fallback, since for older turns it may be the
// agent's current model rather than the one that served them.
function turnModel(turn: any, records: any[]): string {
  // The server names each turn's model from the calls recorded for that turn.
  if (String(turn.model || '').trim()) return String(turn.model);
  for (let i = records.length - 1; i >= 0; i--) {
    const m = String(records[i].model || '').trim();
    if (m) return m;
  }
  return String(turn.model || '');
}

// Each turn's cost: the sum over its records, or the live cost of the turn in progress.
function turnCost(turn: any, records: any[]): number {
  const sum = records.reduce((a, r) => a + (Number(r.cost_credit) || 0), 0);
  return Math.max(sum, Number(turn.credit) || 0);
}

// What happened in a turn. The built-in agent leaves an outcome text as the reply of a turn it stopped
// or could not answer. Otherwise the turn's last usage record tells: a failed call with an error
// status (or none) failed; a failed call whose reply had begun was cut off before it was whole,
// which is the agent's call ended by a cancel. A turn answering right now keeps its live word.
function turnLabel(turn: any, records: any[]): string {
  const outcome = outcomeOf(String(turn.a || ''));
  if (outcome) return outcome.kind === 'interrupted' ? 'interrupted by a server restart' : outcome.kind;
  // A turn under way is labelled by that alone: its status so far says nothing of how it ends.
  if (turn.running) return 'running';
  const hasTools = (turn.steps || []).some((s: any) => s.type === 'tool');
  let live = TURN_STATUS[turn.status] || turn.status || '';
  // A turn that ended without text: "tool calls" only when a tool ran; else nothing answered.
  if (turn.status === 'tool_use' && !hasTools) live = 'no reply';
  if (turn.status === 'done' || turn.status === 'pending') live = 'empty answer';
  const last = records[records.length - 1];
  // The agent closed the call: recorded as a cancel.
  if (last && String(last.status || '') === 'cancelled') return 'cancelled';
  if (last && String(last.status || '') === 'failed') {
    const code = Number(last.status_code) || 0;
    return code >= 200 && code < 400 ? 'cancelled' : 'failed';
  }
  return live;
}

export function History(props: { agent: string; onAgent: (id: string) => void }) {
  const [panes, setPanes] = useState<any[]>([]);
  useEffect(() => {
    get('/api/panes').then((r) => setPanes(r.panes || []), () => {});
  }, []);
  return (
    <div class="page history">
      <div class="toolbar">
        <h2>{t('History')}</h2>
        <select name="agent" aria-label={t('Agent')} value={props.agent} onChange={(e) => props.onAgent((e.target as HTMLSelectElement).value)}>
          <option value="">{t('Agent')}…</option>
          {panes.map((p) => { const id = shortId(p.pane_id); return <option value={id} translate={false}>{id} {paneTitle(p)} ({p.agent_type})</option>; })}
        </select>
      </div>
      {!props.agent && <p class="muted">{t('Choose an agent to see its questions, answers and what they cost.')}</p>}
      {props.agent && <AgentHistory key={props.agent} id={props.agent} />}
    </div>
  );
}

function AgentHistory({ id }: { id: string }) {
  // This agent's reply events come to this window: new turns show as they happen.
  useActiveChannel(id);
  const [turns, setTurns] = useState<any[] | null>(null);
  const [usage, setUsage] = useState<any[]>([]);
  const [error, setError] = useState<string | null>(null);
  const load = async () => {
    try {
      const [h, u] = await Promise.all([
        get(`/api/agents/history-view/${encodeURIComponent(id)}`),
        get(`/api/agents/usage-log/${encodeURIComponent(id)}?limit=200`),
      ]);
      setTurns(h?.data || []);
      setUsage(u?.records || []);
      setError(null);
    } catch (e) {
      setError((e as Error).message);
    }
  };
  const pending = useRef<number | undefined>();
  useEffect(() => {
    load();
    // A turn that starts or ends changes the history: read it again then, not on a timer (a
    // burst of events reads it once).
    const reload = () => {
      if (pending.current !== undefined) return;
      pending.current = window.setTimeout(() => { pending.current = undefined; load(); }, 150);
    };
    const off = onHub((e) => {
      const agent = e.data?.agent_id ? shortId(String(e.data.agent_id)) : '';
      if (e.type === 'current_updated' && (!agent || agent === id)) reload();
      else if (e.type === 'status_change' && (!agent || agent === id) && /^(idle|completed|failed)$/.test(String(e.data?.status || ''))) reload();
    });
    return () => { off(); window.clearTimeout(pending.current); pending.current = undefined; };
  }, [id]);
  useReconnect(load);
  const records = turnRecords(turns || [], usage);

  const total = usage.reduce((s, r) => s + (Number(r.cost_credit) || 0), 0);
  const tokensIn = usage.reduce((s, r) => s + (Number(r.input_tokens) || 0), 0);
  const tokensOut = usage.reduce((s, r) => s + (Number(r.output_tokens) || 0), 0);
  const cached = usage.reduce((s, r) => s + (Number(r.cache_read_input_tokens) || 0), 0);
  return (
    <div>
      <ErrorLine error={error} />
      <section class="usage">
        <div class="stat"><span>{t('Total cost')}</span><strong class="total-cost">{fmtCost(total)}</strong></div>
        <div class="stat"><span>{t('Requests')}</span><strong>{usage.length}</strong></div>
        <div class="stat"><span>{t('Input')}</span><strong>{tokensIn}</strong></div>
        <div class="stat"><span>{t('Output')}</span><strong>{tokensOut}</strong></div>
        <div class="stat"><span>{t('Cache read')}</span><strong>{tokensIn ? Math.round((100 * cached) / tokensIn) : 0}%</strong></div>
        {usage.length > 0 && <CostChart records={usage} />}
      </section>
      <Analysis id={id} />
      {turns && turns.length === 0 && <p class="muted">{t('No turns recorded.')}</p>}
      <ol class="turns">
        {(turns || []).map((turn, i) => { const label = turnLabel(turn, records[i]); return (
          <li class="turn" data-status={label}>
            <div class="turn-head">
              <span class={'turn-status status-' + label.replace(/\s/g, '-')}>{t(label)}</span>
              <span class="turn-cost">{fmtCost(turnCost(turn, records[i]))}</span>
            </div>
            <div class="q"><span class="who">{t('Question')}</span> {turn.q}</div>
            {(turn.steps || []).map((s: any) => s.type === 'tool'
              ? (s.tools || []).map((tool: any) => (
                <details class="tool"><summary>🔧 {tool.name} <span class="muted">{tool.arg}</span></summary>
                  {tool.result && <pre>{String(tool.result)}</pre>}
                  {tool.diff && <pre class="diff">
                    {tool.diff.old !== undefined && String(tool.diff.old).split('\n').map((l: string) => <div class="d-del">- {l}</div>)}
                    {String(tool.diff.new ?? '').split('\n').map((l: string) => <div class="d-add">+ {l}</div>)}
                  </pre>}
                </details>))
              : s.type === 'thinking' ? <details class="thinking"><summary>…</summary><pre>{s.text}</pre></details>
              : <div class="a"><span class="who">{t('Reply')}</span> {serverText(s.text)}</div>)}
            {!(turn.steps || []).some((s: any) => s.type === 'text') && turn.a && <div class="a"><span class="who">{t('Reply')}</span> {serverText(turn.a)}</div>}
            <TurnMeta turn={turn} model={turnModel(turn, records[i])} label={label} />
          </li>
        ); })}
      </ol>
    </div>
  );
}

// How a turn that did not answer ended, as its time is told: it was not answered then.
const ENDED_AS: Record<string, string> = {
  cancelled: 'cancelled', failed: 'failed', 'interrupted by a server restart': 'interrupted',
};

// When the turn was asked and answered (or how it ended instead) and the model that served it,
// as the gateway recorded its calls; a turn none of whose calls was recorded says so.
function TurnMeta({ turn, model, label }: { turn: any; model: string; label: string }) {
  const asked = Number(turn.start_ts) || 0;
  // A turn under way has not ended yet.
  const answered = label === 'running' ? 0 : Number(turn.ts) || 0;
  const ended = ENDED_AS[label] || 'answered';
  const at = (s: number) => new Date(s * 1000).toLocaleString();
  if (!asked && !answered && !model) {
    return <div class="meta muted" data-recorded="no">{t('No model call of this turn was recorded: its time and model are not known.')}</div>;
  }
  return (
    <div class="meta muted" data-recorded="yes">
      <span class="model">{model}</span>
      {asked > 0 && <> · {t('asked')} <time class="asked" dateTime={new Date(asked * 1000).toISOString()}>{at(asked)}</time></>}
      {answered > 0 && answered !== asked && <> · {t(ended)} <time class={ended} dateTime={new Date(answered * 1000).toISOString()}>{at(answered)}</time></>}
    </div>
  );
}

// The usage analysis: context composition, the prompt-cache diagnosis and the suggestions.
function Analysis({ id }: { id: string }) {
  const [a, setA] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let current = true;  // an answer for an agent no longer shown is dropped
    get(`/api/agents/usage-analysis/${encodeURIComponent(id)}`).then((r) => current && setA(r), (e) => current && setError(e.message));
    return () => { current = false; };
  }, [id]);
  if (error) return <ErrorLine error={error} />;
  if (!a) return null;
  const segs: any[] = a.breakdown?.segments || [];
  const diag = a.cache_diag;
  return (
    <section class="analysis panel">
      {segs.length > 0 && a.breakdown?.available && (
        <div class="segments">
          {segs.map((g) => {
            // The share comes as a fraction of the input (0.99 is 99 %).
            const pct = typeof g.pct === 'number' ? Math.round((g.pct <= 1 ? g.pct * 100 : g.pct)) : null;
            const name = String(g.label || g.name || g.kind || g.key || '');
            return <span class="kv">{t(name.charAt(0).toUpperCase() + name.slice(1))}: <b>{g.scaled_tokens ?? g.est_tokens ?? g.tokens ?? ''}</b> {t('tokens')}{pct !== null ? ` (${pct}%)` : ''}</span>;
          })}
        </div>
      )}
      {diag?.available && (
        <div class={'cache-diag level-' + diag.level}>
          <b>{t('Prompt cache')}</b>: {serverText(diag.verdict)} ({Math.round((diag.latest_hit_rate || 0) * 100)}%)
        </div>
      )}
      {(a.suggestions || []).length > 0 && (
        <ul class="suggestions">
          {a.suggestions.map((s: any) => <li class={'level-' + s.level}><b>{serverText(s.title)}</b> <span class="muted">{serverText(s.detail)}</span></li>)}
        </ul>
      )}
    </section>
  );
}

// Cost and tokens per request, oldest first: bars of cost, lines of tokens (uPlot).
function CostChart({ records }: { records: any[] }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    // The route gives the newest first: request 1 is the oldest of those shown.
    const rows = records.slice(0, 200).reverse();
    const num = (r: any, k: string) => Number(r[k]) || 0;
    const data: uPlot.AlignedData = [
      rows.map((_, i) => i + 1),
      rows.map((r) => num(r, 'cost_credit')),
      rows.map((r) => num(r, 'input_tokens')),
      rows.map((r) => num(r, 'output_tokens')),
      rows.map((r) => num(r, 'cache_read_input_tokens')),
    ];
    const bars = uPlot.paths.bars!({ size: [0.7, 24] });
    // The x scale spans whole requests, with half a bar of room at each end.
    const xRange = (): [number, number] => [0.5, rows.length + 0.5];
    const plot = new uPlot({
      width: Math.max(260, Math.min(800, el.clientWidth || 600)),
      height: 180,
      scales: { x: { time: false, range: xRange }, cost: { range: (_u, _min, max) => [0, max > 0 ? max * 1.1 : 1] }, tok: {} },
      axes: [
        // Requests are counted: whole-number ticks only.
        { label: t('Requests'), incrs: [1, 2, 5, 10, 20, 50, 100, 200, 500], values: (_u, vals) => vals.map((v) => (Number.isInteger(v) ? String(v) : '')) },
        { scale: 'cost', size: 64, values: (_u, vals) => vals.map((v) => fmtCostShort(v)) },
        { scale: 'tok', side: 1, size: 56, grid: { show: false }, values: (_u, vals) => vals.map((v) => (v >= 1000 ? `${Math.round(v / 100) / 10}k` : String(v))) },
      ],
      series: [
        { label: '#' },
        { label: t('Cost'), scale: 'cost', paths: bars, fill: 'rgba(36,87,214,0.35)', stroke: '#2457d6', value: (_u, v) => (v == null ? '—' : fmtCost(v)) },
        { label: t('Input tokens'), scale: 'tok', stroke: '#c2410c' },
        { label: t('Output tokens'), scale: 'tok', stroke: '#15803d' },
        { label: t('Cache read'), scale: 'tok', stroke: '#7c3aed', dash: [4, 3] },
      ],
    }, data, el);
    return () => plot.destroy();
  }, [records]);
  return <div class="chart" ref={box} role="img" aria-label={t('Cost chart')} />;
}
