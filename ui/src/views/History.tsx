// An agent's history: its turns with tool calls and replies, and its usage and cost.
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import 'uplot/dist/uPlot.min.css';
import { get, shortId } from '../api';
import { onHub } from '../hub';
import { t } from '../i18n';
import { ErrorLine, fmtCost } from '../ui';

export function History(props: { agent: string; onAgent: (id: string) => void }) {
  const [panes, setPanes] = useState<any[]>([]);
  useEffect(() => {
    get('/api/panes').then((r) => setPanes(r.panes || []), () => {});
  }, []);
  return (
    <div class="page history">
      <div class="toolbar">
        <h2>{t('History')}</h2>
        <select name="agent" value={props.agent} onChange={(e) => props.onAgent((e.target as HTMLSelectElement).value)}>
          <option value="">{t('Agent')}…</option>
          {panes.map((p) => { const id = shortId(p.pane_id); return <option value={id}>{id} {p.title} ({p.agent_type})</option>; })}
        </select>
      </div>
      {props.agent && <AgentHistory key={props.agent} id={props.agent} />}
    </div>
  );
}

function AgentHistory({ id }: { id: string }) {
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
  useEffect(() => {
    load();
    // A finished reply changes the history: read it again then, not on a timer.
    return onHub((e) => {
      if (e.type === 'current_updated' || (e.type === 'status_change' && e.data?.status === 'idle')) load();
    });
  }, [id]);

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
        {(turns || []).map((turn) => (
          <li class="turn">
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
              : <div class="a"><span class="who">{t('Reply')}</span> {s.text}</div>)}
            <div class="meta muted">{turn.model} · {turn.status}{turn.credit ? ' · ' + fmtCost(turn.credit) : ''}{turn.ts ? ' · ' + new Date(turn.ts * 1000).toLocaleString() : ''}</div>
          </li>
        ))}
      </ol>
    </div>
  );
}

// The usage analysis: context composition, the prompt-cache diagnosis and the suggestions.
function Analysis({ id }: { id: string }) {
  const [a, setA] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    get(`/api/agents/usage-analysis/${encodeURIComponent(id)}`).then(setA, (e) => setError(e.message));
  }, [id]);
  if (error) return <ErrorLine error={error} />;
  if (!a) return null;
  const segs: any[] = a.breakdown?.segments || [];
  const diag = a.cache_diag;
  return (
    <section class="analysis panel">
      {segs.length > 0 && a.breakdown?.available && (
        <div class="segments">
          {segs.map((g) => <span class="kv">{g.label || g.name || g.key}: <b>{g.tokens ?? g.est ?? ''}</b> {g.pct !== undefined ? `(${Math.round(g.pct)}%)` : ''}</span>)}
        </div>
      )}
      {diag?.available && (
        <div class={'cache-diag level-' + diag.level}>
          <b>{t('Prompt cache')}</b>: {diag.verdict} ({Math.round((diag.latest_hit_rate || 0) * 100)}%)
        </div>
      )}
      {(a.suggestions || []).length > 0 && (
        <ul class="suggestions">
          {a.suggestions.map((s: any) => <li class={'level-' + s.level}><b>{s.title}</b> <span class="muted">{s.detail}</span></li>)}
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
    const rows = records.slice(-200);
    const num = (r: any, k: string) => Number(r[k]) || 0;
    const data: uPlot.AlignedData = [
      rows.map((_, i) => i + 1),
      rows.map((r) => num(r, 'cost_credit')),
      rows.map((r) => num(r, 'input_tokens')),
      rows.map((r) => num(r, 'output_tokens')),
      rows.map((r) => num(r, 'cache_read_input_tokens')),
    ];
    const bars = uPlot.paths.bars!({ size: [0.7, 24] });
    const plot = new uPlot({
      width: Math.max(320, el.clientWidth || 600),
      height: 180,
      scales: { x: { time: false }, cost: {}, tok: {} },
      axes: [
        { label: t('Requests') },
        { scale: 'cost', values: (_u, vals) => vals.map((v) => fmtCost(v)) },
        { scale: 'tok', side: 1, grid: { show: false } },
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
