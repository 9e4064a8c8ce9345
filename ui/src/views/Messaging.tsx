// Messaging accounts: Telegram bots by token, WeChat by scanning a QR code; each bound to a pane.
import { useEffect, useRef, useState } from 'preact/hooks';
import qrcode from 'qrcode-generator';
import { api, get, post, shortId } from '../api';
import { t, tf } from '../i18n';
import { paneTitle, serverText } from '../server_text';
import { ActionButton, ErrorLine, Field, FieldSpec, missingFields, routeErrorByField, useReconnect } from '../ui';

function QR({ text }: { text: string }) {
  const svg = (() => {
    const q = qrcode(0, 'M');
    q.addData(text);
    q.make();
    return q.createSvgTag({ cellSize: 4, margin: 2, scalable: true });
  })();
  return <div class="qr" dangerouslySetInnerHTML={{ __html: svg }} />;
}

// A WeChat login: the QR code to scan, followed until it is confirmed or given up.
export function WeChatLogin({ onDone }: { onDone: () => void }) {
  const [session, setSession] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const timer = useRef<number>();
  useEffect(() => {
    let stop = false;
    post('/api/im/wechat/login').then((s) => {
      setSession(s);
      // The login's state lives only on the server: ask it until the scan ends one way or another.
      const follow = async () => {
        if (stop) return;
        try {
          const now = await get(`/api/im/wechat/login/${encodeURIComponent(s.session_id)}`);
          setSession(now);
          if (now.state === 'connected' || now.state === 'confirmed' || now.account_id) { onDone(); return; }
          if (now.state === 'failed' || now.state === 'expired' || now.state === 'cancelled') return;
        } catch (e) {
          setError(serverText((e as Error).message));
          return;
        }
        timer.current = window.setTimeout(follow, 1500);
      };
      follow();
    }, (e) => setError(serverText(e.message)));
    return () => {
      stop = true;
      window.clearTimeout(timer.current);
    };
  }, []);
  return (
    <div class="panel wechat-login">
      <ErrorLine error={error} />
      {session?.qrcode_url && <QR text={session.qrcode_url} />}
      {session && <p class="muted">{session.state} {serverText(session.detail)}</p>}
    </div>
  );
}

export function Messaging() {
  const [accounts, setAccounts] = useState<any[] | null>(null);
  const [panes, setPanes] = useState<any[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [secret, setSecret] = useState('');
  const [wechat, setWechat] = useState(false);
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  // Each account's last Test: whether the test message went out, or why not.
  const [tests, setTests] = useState<Record<number, { ok: boolean; detail: string }>>({});
  const load = () => get('/api/im/accounts').then((r) => { setAccounts(r.accounts || []); setError(null); }, (e) => setError(e.message));
  useEffect(() => {
    load();
    get('/api/panes').then((r) => setPanes(r.panes || []), () => {});
  }, []);
  useReconnect(load);
  const fields: FieldSpec[] = [
    { name: 'im-name', label: t('Name'), aliases: ['name'] },
    { name: 'im-secret', label: 'Telegram Bot Token', aliases: ['secret', 'token', 'bot_token'], required: true },
  ];
  const addTelegram = async () => {
    // A bot without its token cannot work: asked for here, before the route is called.
    const missing = missingFields(fields, { 'im-name': name, 'im-secret': secret });
    setFieldErrors(missing);
    if (Object.keys(missing).length) {
      document.querySelector<HTMLElement>('input[name=im-secret]')?.focus();
      return;
    }
    try {
      await post('/api/im/accounts', { platform: 'telegram', name, secret });
    } catch (e) {
      const byField = routeErrorByField((e as Error).message, fields);
      if (byField['']) throw new Error(byField['']);
      setFieldErrors(byField);
      return;
    }
    setName('');
    setSecret('');
    await load();
  };
  return (
    <div class="page messaging">
      <div class="toolbar"><h2>{t('Messaging accounts')}</h2></div>
      <form class="form" onSubmit={(e) => e.preventDefault()}>
        <Field name="im-name" label={t('Name')} value={name} error={fieldErrors['im-name']} onInput={setName} />
        <Field name="im-secret" label="Telegram Bot Token" type="password" required value={secret} error={fieldErrors['im-secret']}
          placeholder="123456:ABC…" onInput={(v) => { setSecret(v); setFieldErrors({}); }} />
        <ActionButton type="submit" name="add-telegram" onClick={addTelegram}>{t('Add')} Telegram</ActionButton>
        <button type="button" name="add-wechat" onClick={() => setWechat(true)}>{t('Add')} {t('WeChat')}</button>
      </form>
      {wechat && <WeChatLogin onDone={() => { setWechat(false); load(); }} />}
      <ErrorLine error={error} />
      {accounts && accounts.length === 0 && <p class="muted empty">{t('No messaging accounts yet. Add a Telegram bot with its token, or bind WeChat by scanning a QR code; then bind the account to a pane.')}</p>}
      <div class="table-wrap"><table class="grid">
        <tbody>
          {(accounts || []).map((a) => (
            <tr data-account={a.id} data-bound={a.bound_pane_id ? shortId(a.bound_pane_id) : ''}>
              <td>{a.platform}</td>
              <td>{a.name}</td>
              <td>{a.state} <span class="muted">{serverText(a.state_detail)}</span></td>
              <td>
                <select aria-label={t('Bound pane')} value={a.bound_pane_id ? shortId(a.bound_pane_id) : ''} onChange={async (e) => {
                  const v = (e.target as HTMLSelectElement).value;
                  try {
                    if (v) await post(`/api/im/accounts/${a.id}/bind`, { pane_id: v });
                    else await post(`/api/im/accounts/${a.id}/unbind`);
                    await load();
                  } catch (err) {
                    setError((err as Error).message);
                  }
                }}>
                  <option value="">—</option>
                  {panes.map((p) => { const id = shortId(p.pane_id); return <option value={id} translate={false}>{id} {paneTitle(p)}</option>; })}
                </select>
              </td>
              <td class="row-actions">
                <ActionButton name="test-account" onClick={async () => {
                  setTests((m) => { const { [a.id]: _, ...rest } = m; return rest; });
                  const r = await post(`/api/im/accounts/${a.id}/test`);
                  setTests((m) => ({ ...m, [a.id]: { ok: !!r?.ok, detail: String(r?.detail ?? '') } }));
                }}>{t('Test')}</ActionButton>
                {tests[a.id] && (tests[a.id].ok
                  ? <span class="note test-result" role="status" data-ok="true">{t('Test message sent.')}</span>
                  : <span class="error inline test-result" role="alert" data-ok="false">{tf('Test failed: {reason}', { reason: serverText(tests[a.id].detail) })}</span>)}
                <ActionButton class="danger" confirm={`${t('Delete')} ${a.name}?`} onClick={async () => { await api('DELETE', `/api/im/accounts/${a.id}`); await load(); }}>{t('Delete')}</ActionButton>
              </td>
            </tr>
          ))}
        </tbody>
      </table></div>
    </div>
  );
}
