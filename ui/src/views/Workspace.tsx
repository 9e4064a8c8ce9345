// Workspace files of an agent: roots, browse, upload and download.
import { useEffect, useRef, useState } from 'preact/hooks';
import { get, getText, post, shortId, withToken } from '../api';
import { t } from '../i18n';
import { paneTitle } from '../server_text';
import { ActionButton, ErrorLine, fmtBytes } from '../ui';

// The pane, root and folder shown are the address's ("#/workspace/w-1002/workspace/src/lib",
// one encoded part): a reload, a link or the back button opens them again.
function parsePlace(place: string): { agent: string; root: string; path: string } {
  const [agent = '', root = '', ...rest] = place.split('/');
  return { agent, root: root || 'workspace', path: rest.join('/') };
}

export function Workspace({ place, onPlace }: { place: string; onPlace: (arg: string, replace?: boolean) => void }) {
  const [panes, setPanes] = useState<any[]>([]);
  const { agent, root, path } = parsePlace(place);
  const goTo = (a: string, r: string, p: string, replace = false) => onPlace(`${a}/${r}${p ? '/' + p : ''}`, replace);
  const setAgent = (a: string) => goTo(a, root, '');
  const setRoot = (r: string) => goTo(agent, r, '');
  const setPath = (p: string) => goTo(agent, root, p);
  const [roots, setRoots] = useState<any[]>([]);
  const [entries, setEntries] = useState<any[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [file, setFile] = useState<File | null>(null);
  const [query, setQuery] = useState('');
  const [mode, setMode] = useState<'name' | 'content'>('name');
  const [found, setFound] = useState<any[] | null>(null);
  const [cut, setCut] = useState(false);  // the search's budget ended before it had looked everywhere
  const [fileKey, setFileKey] = useState(0);
  const [open, setOpen] = useState<string | null>(null);

  useEffect(() => {
    get('/api/panes').then((r) => {
      setPanes(r.panes || []);
      // No pane in the address yet: the first one, said in the address.
      if (!agent && r.panes?.length) goTo(shortId(r.panes[0].pane_id), root, '', true);
    }, (e) => setError(e.message));
  }, []);
  const q = (extra: Record<string, string> = {}) =>
    new URLSearchParams({ agent_id: agent, root, ...extra }).toString();
  useEffect(() => {
    if (!agent) return;
    let current = true;  // an answer for an agent no longer chosen is dropped
    get(`/api/fs/roots?agent_id=${encodeURIComponent(agent)}`).then((r) => current && setRoots(r.roots || []), (e) => current && setError(e.message));
    return () => { current = false; };
  }, [agent]);
  // Only the newest listing asked for fills the table: answers may come back out of order.
  const listed = useRef(0);
  const list = () => {
    if (!agent) return;
    const mine = ++listed.current;
    get(`/api/fs/list?${q({ path })}`).then(
      (r) => { if (mine === listed.current) { setEntries(r.entries || []); setError(null); } },
      (e) => { if (mine === listed.current) { setEntries(null); setError(e.message); } });
  };
  useEffect(list, [agent, root, path]);

  const search = async () => {
    if (!query.trim()) { setFound(null); return; }
    const r = await get(`/api/fs/${mode === 'name' ? 'search' : 'grep'}?${new URLSearchParams({ agent_id: agent, q: query, dir: '' })}`);
    setFound(r.matches || []);
    setCut(r.truncated === true);
  };
  const join = (name: string) => (path ? path.replace(/\/$/, '') + '/' : '') + name;
  const upload = async () => {
    if (!file) return;
    const form = new FormData();
    form.append('file', file, file.name);
    await post(`/api/fs/upload?${q({ path: join(file.name) })}`, form);
    setFile(null);
    setFileKey((k) => k + 1);  // a fresh chooser: the last file's name goes with it
    list();
  };
  return (
    <div class="page workspace">
      <div class="toolbar">
        <h2>{t('Workspace')}</h2>
        <select name="agent" aria-label={t('Agent')} value={agent} onChange={(e) => setAgent((e.target as HTMLSelectElement).value)}>
          {panes.map((p) => { const id = shortId(p.pane_id); return <option value={id} translate={false}>{id} {paneTitle(p)}</option>; })}
        </select>
        <select name="root" aria-label={t('Roots')} value={root} onChange={(e) => setRoot((e.target as HTMLSelectElement).value)}>
          {roots.map((r) => <option value={r.id}>{r.label}</option>)}
        </select>
        <span class="path">/{path}</span>
        <button disabled={!path} onClick={() => setPath(path.split('/').slice(0, -1).join('/'))}>{t('Up')}</button>
      </div>
      <div class="upload">
        <input type="file" name="file" key={fileKey} aria-label={t('Upload')} onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] || null)} />
        <ActionButton name="upload" onClick={upload} disabled={!file}>{t('Upload')}</ActionButton>
      </div>
      <form class="search" onSubmit={(e) => e.preventDefault()}>
        <input name="q" value={query} aria-label={t('Search')} placeholder={t('Search')} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <select aria-label={t('Search in')} value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value as 'name' | 'content')}>
          <option value="name">{t('File names')}</option>
          <option value="content">{t('Contents')}</option>
        </select>
        <ActionButton type="submit" name="search" onClick={search}>{t('Search')}</ActionButton>
      </form>
      {found && (
        <ul class="found">
          {cut && <li class="notice search-cut" role="status">{t('The search was cut short before it looked everywhere: these are the matches found so far. Narrow the search to see the rest.')}</li>}
          {found.length === 0 && !cut && <li class="muted">{t('No matches.')}</li>}
          {found.map((m) => (
            <li><a href="javascript:void 0" onClick={() => { if (root !== 'workspace') setRoot('workspace'); setOpen(m.path); }}>{m.path}{m.line ? `:${m.line}` : ''}</a>
              {m.text && <span class="muted"> {m.text}</span>}</li>
          ))}
        </ul>
      )}
      {open && <FileView key={open} agent={agent} root={root} path={open} onClose={() => setOpen(null)} />}
      <ErrorLine error={error} />
      {!agent && panes.length === 0 && !error && <p class="muted">{t('No panes yet: each pane has a workspace folder, shown here once a pane exists.')}</p>}
      {entries && entries.length === 0 && <p class="muted">{t('Empty folder.')}</p>}
      <div class="table-wrap"><table class="grid files">
        <tbody>
          {(entries || []).map((e) => (
            <tr data-name={e.name}>
              <td>{e.is_dir ? <a href="javascript:void 0" onClick={() => setPath(join(e.name))}>📁 {e.name}</a>
                : <a href="javascript:void 0" onClick={() => setOpen(join(e.name))}>📄 {e.name}</a>}</td>
              <td>{e.is_dir ? '' : fmtBytes(e.size)}</td>
              <td>{new Date(e.mtime * 1000).toLocaleString()}</td>
              <td>{!e.is_dir && <a href={withToken(`/api/fs/download?${q({ path: join(e.name) })}`)} download={e.name}>{t('Download')}</a>}</td>
            </tr>
          ))}
        </tbody>
      </table></div>
    </div>
  );
}

// One file: its text, and its changes against the last commit (or the index).
function FileView(props: { agent: string; root: string; path: string; onClose: () => void }) {
  const [text, setText] = useState<string | null>(null);
  const [diff, setDiff] = useState<DiffLine[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const q = (extra: Record<string, string>) => new URLSearchParams({ agent_id: props.agent, ...extra }).toString();
  useEffect(() => {
    getText(`/api/fs/read?${q({ root: props.root, path: props.path })}`).then(setText, (e) => setError(e.message));
  }, [props.path]);
  const showDiff = async (base: string) => {
    const r = await get(`/api/fs/diff?${q({ path: props.path, base })}`);
    setDiff(lineDiff(String(r.a ?? ''), String(r.b ?? '')));
  };
  // The viewer takes the focus when it opens, Esc closes it wherever the focus is, and the focus
  // goes back to what opened it (a link in the list, reached by keyboard or pointer).
  const box = useRef<HTMLElement>(null);
  const close = useRef(props.onClose);
  close.current = props.onClose;
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    box.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault();
      close.current();
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (opener && opener !== document.body && opener.isConnected) opener.focus();
    };
  }, []);
  return (
    <section class="panel file-view" ref={box} tabIndex={-1} aria-label={props.path}>
      <div class="toolbar">
        <b>{props.path}</b>
        <ActionButton onClick={() => showDiff('head')}>{t('Diff')} HEAD</ActionButton>
        <ActionButton onClick={() => showDiff('index')}>{t('Diff')} index</ActionButton>
        <button onClick={props.onClose} aria-label={t('Close')}>✕</button>
      </div>
      <ErrorLine error={error} />
      {diff ? (
        <pre class="diff">{diff.map((d) => <div class={'d-' + d.op}>{d.op === 'add' ? '+ ' : d.op === 'del' ? '- ' : '  '}{d.text}</div>)}</pre>
      ) : text !== null && <pre class="file">{text}</pre>}
    </section>
  );
}

type DiffLine = { op: 'same' | 'add' | 'del'; text: string };

// A line diff by longest common subsequence; large files fall back to whole-file replace.
function lineDiff(a: string, b: string): DiffLine[] {
  const x = a ? a.split('\n') : [];
  const y = b ? b.split('\n') : [];
  if (x.length * y.length > 4_000_000) {
    return [...x.map((text) => ({ op: 'del' as const, text })), ...y.map((text) => ({ op: 'add' as const, text }))];
  }
  const n = x.length, m = y.length;
  const L = Array.from({ length: n + 1 }, () => new Uint32Array(m + 1));
  for (let i = n - 1; i >= 0; i--) for (let j = m - 1; j >= 0; j--) {
    L[i][j] = x[i] === y[j] ? L[i + 1][j + 1] + 1 : Math.max(L[i + 1][j], L[i][j + 1]);
  }
  const out: DiffLine[] = [];
  let i = 0, j = 0;
  while (i < n && j < m) {
    if (x[i] === y[j]) { out.push({ op: 'same', text: x[i] }); i++; j++; }
    else if (L[i + 1][j] >= L[i][j + 1]) out.push({ op: 'del', text: x[i++] });
    else out.push({ op: 'add', text: y[j++] });
  }
  while (i < n) out.push({ op: 'del', text: x[i++] });
  while (j < m) out.push({ op: 'add', text: y[j++] });
  return out;
}
