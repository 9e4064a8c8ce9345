// Workspace files of an agent: roots, browse, upload and download.
import { useEffect, useState } from 'preact/hooks';
import { get, post, shortId, withToken } from '../api';
import { t } from '../i18n';
import { ActionButton, ErrorLine, fmtBytes } from '../ui';

export function Workspace() {
  const [panes, setPanes] = useState<any[]>([]);
  const [agent, setAgent] = useState('');
  const [roots, setRoots] = useState<any[]>([]);
  const [root, setRoot] = useState('workspace');
  const [path, setPath] = useState('');
  const [entries, setEntries] = useState<any[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [file, setFile] = useState<File | null>(null);

  useEffect(() => {
    get('/api/panes').then((r) => {
      setPanes(r.panes || []);
      if (r.panes?.length) setAgent(shortId(r.panes[0].pane_id));
    }, (e) => setError(e.message));
  }, []);
  const q = (extra: Record<string, string> = {}) =>
    new URLSearchParams({ agent_id: agent, root, ...extra }).toString();
  useEffect(() => {
    if (!agent) return;
    get(`/api/fs/roots?agent_id=${encodeURIComponent(agent)}`).then((r) => setRoots(r.roots || []), (e) => setError(e.message));
  }, [agent]);
  const list = () => {
    if (!agent) return;
    get(`/api/fs/list?${q({ path })}`).then((r) => { setEntries(r.entries || []); setError(null); }, (e) => { setEntries(null); setError(e.message); });
  };
  useEffect(list, [agent, root, path]);

  const join = (name: string) => (path ? path.replace(/\/$/, '') + '/' : '') + name;
  const upload = async () => {
    if (!file) return;
    const form = new FormData();
    form.append('file', file, file.name);
    await post(`/api/fs/upload?${q({ path: join(file.name) })}`, form);
    setFile(null);
    list();
  };
  return (
    <div class="page workspace">
      <div class="toolbar">
        <h2>{t('Workspace')}</h2>
        <select name="agent" value={agent} onChange={(e) => { setAgent((e.target as HTMLSelectElement).value); setPath(''); }}>
          {panes.map((p) => { const id = shortId(p.pane_id); return <option value={id}>{id} {p.title}</option>; })}
        </select>
        <select name="root" value={root} onChange={(e) => { setRoot((e.target as HTMLSelectElement).value); setPath(''); }}>
          {roots.map((r) => <option value={r.id}>{r.label}</option>)}
        </select>
        <span class="path">/{path}</span>
        <button disabled={!path} onClick={() => setPath(path.split('/').slice(0, -1).join('/'))}>{t('Up')}</button>
      </div>
      <div class="upload">
        <input type="file" name="file" onChange={(e) => setFile((e.target as HTMLInputElement).files?.[0] || null)} />
        <ActionButton name="upload" onClick={upload} disabled={!file}>{t('Upload')}</ActionButton>
      </div>
      <ErrorLine error={error} />
      {entries && entries.length === 0 && <p class="muted">{t('Empty folder.')}</p>}
      <table class="grid files">
        <tbody>
          {(entries || []).map((e) => (
            <tr data-name={e.name}>
              <td>{e.is_dir ? <a href="javascript:void 0" onClick={() => setPath(join(e.name))}>📁 {e.name}</a> : <span>📄 {e.name}</span>}</td>
              <td>{e.is_dir ? '' : fmtBytes(e.size)}</td>
              <td>{new Date(e.mtime * 1000).toLocaleString()}</td>
              <td>{!e.is_dir && <a href={withToken(`/api/fs/download?${q({ path: join(e.name) })}`)} download={e.name}>{t('Download')}</a>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
