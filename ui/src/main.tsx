import { render } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { get, needToken, setToken, token, tokenRefused } from './api';
import { connectHub, hubState, notices, resources, wechatPrompt } from './hub';
import { chooseLang, lang, settingsLang, t } from './i18n';
import { Panes } from './views/Panes';
import { Providers } from './views/Providers';
import { History } from './views/History';
import { Chat } from './views/Chat';
import { Workspace } from './views/Workspace';
import { Audit } from './views/Audit';
import { Settings } from './views/Settings';
import { System } from './views/System';
import { Messaging, WeChatLogin } from './views/Messaging';
import './style.css';

const VIEWS = ['panes', 'chat', 'history', 'providers', 'workspace', 'audit', 'messaging', 'system', 'settings'] as const;
type View = (typeof VIEWS)[number];

// "#/panes/w-1002": the view and its subject.
function readRoute(): { view: View; arg: string } {
  const [, v = 'panes', ...rest] = location.hash.replace(/^#/, '').split('/');
  return { view: (VIEWS as readonly string[]).includes(v) ? (v as View) : 'panes', arg: decodeURIComponent(rest.join('/')) };
}

function TokenPrompt() {
  const [value, setValue] = useState('');
  return (
    <div class="token-prompt">
      <form onSubmit={(e) => { e.preventDefault(); if (value.trim()) { setToken(value.trim()); location.reload(); } }}>
        <h1>Zanu Code</h1>
        <p>{tokenRefused.value ? t('The server refused the access token. Enter the token printed in the server console.')
          : t('Enter the access token printed in the server console (or open the address it prints).')}</p>
        <label>{t('Access token')}<input name="token" type="password" autoFocus value={value}
          onInput={(e) => setValue((e.target as HTMLInputElement).value)} /></label>
        <button type="submit">{t('Sign in')}</button>
      </form>
    </div>
  );
}

function App() {
  const [route, setRoute] = useState(readRoute());
  const [settings, setSettings] = useState<any>(null);
  const [loadError, setLoadError] = useState<string | null>(null);

  useEffect(() => {
    const f = () => setRoute(readRoute());
    addEventListener('hashchange', f);
    return () => removeEventListener('hashchange', f);
  }, []);

  useEffect(() => {
    if (needToken.value) return;
    get('/api/settings').then((s) => {
      setSettings(s);
      settingsLang(s?.language);
      connectHub('w-1001');
    }, (e) => setLoadError(e.message));
  }, [token.value]);

  // On a phone the menu is one row that scrolls sideways: the current view's item is brought
  // into sight whenever the view (or the language, which changes the widths) changes.
  const nav = useRef<HTMLElement>(null);
  const showCurrent = () => {
    const bar = nav.current;
    const on = bar?.querySelector<HTMLElement>('a.on');
    if (!bar || !on || bar.scrollWidth <= bar.clientWidth) return;
    const left = on.offsetLeft;  // the menu is the items' offset parent
    if (left < bar.scrollLeft || left + on.offsetWidth > bar.scrollLeft + bar.clientWidth) {
      bar.scrollLeft = Math.max(0, left - (bar.clientWidth - on.offsetWidth) / 2);
    }
  };
  useLayoutEffect(showCurrent, [route.view, lang.value, needToken.value]);
  useEffect(() => {
    addEventListener('resize', showCurrent);
    return () => removeEventListener('resize', showCurrent);
  }, []);

  if (needToken.value) return <TokenPrompt />;
  const go = (view: View, arg = '') => { location.hash = `#/${view}${arg ? '/' + encodeURIComponent(arg) : ''}`; };
  // Where the user is within a view; replace: the same place told better (no new history entry).
  const place = (view: View, arg: string, replace = false) => {
    if (!replace) return go(view, arg);
    location.replace(`#/${view}${arg ? '/' + encodeURIComponent(arg) : ''}`);
  };
  const res = resources.value;
  // The document speaks the chosen language (screen readers, fonts).
  document.documentElement.lang = lang.value === 'zh' ? 'zh-CN' : 'en';
  return (
    <div class="app" data-hub={hubState.value}>
      <header class="top">
        <strong class="brand"><img class="logo" src="/assets/logos/zanu.svg" alt="" />Zanu Code</strong>
        <nav aria-label={t('Views')} ref={nav}>
          {VIEWS.map((v) => (
            <a href={`#/${v}`} class={route.view === v ? 'on' : ''} aria-current={route.view === v ? 'page' : undefined} data-view={v}>{t(v[0].toUpperCase() + v.slice(1))}</a>
          ))}
        </nav>
        {/* A reading is the server's, of now: while the server is away there is none. */}
        {res && (hubState.value === 'open'
          ? <span class="res muted">{t('CPU')} {Math.round(res.cpu_usage_pct ?? 0)}% · {t('Memory')} {Math.round(res.mem_usage_pct ?? 0)}%</span>
          : <span class="res muted" data-reading="none" title={t('No reading while the server is away')}>{t('CPU')} — · {t('Memory')} —</span>)}
        <button class="lang" name="lang" lang={lang.value === 'zh' ? 'en' : 'zh'} onClick={() => chooseLang(lang.value === 'zh' ? 'en' : 'zh')}>{lang.value === 'zh' ? 'EN' : '中文'}</button>
      </header>
      {hubState.value === 'reconnecting' && <div class="banner reconnecting" role="status">{t('Reconnecting to the server…')}</div>}
      {loadError && <div class="banner error" role="alert">{t(loadError)}</div>}
      {notices.value.map((n, i) => (
        <div class="banner notice" role="status">{n}
          <button class="close" aria-label={t('Close')} onClick={() => { notices.value = notices.value.filter((_, j) => j !== i); }}>×</button></div>
      ))}
      {wechatPrompt.value && (
        <div class="dialog-backdrop" onKeyDown={(e) => { if (e.key === 'Escape') wechatPrompt.value = false; }}>
          <div class="dialog wechat-prompt" role="dialog" aria-modal="true" aria-label={t('WeChat')}>
            <div class="toolbar"><h3>{t('Bind WeChat')}</h3><span class="spacer" />
              <button name="close-wechat" autoFocus aria-label={t('Close')} onClick={() => { wechatPrompt.value = false; }}>×</button></div>
            <p class="muted">{t('Scan the QR code with WeChat to bind an account.')}</p>
            <WeChatLogin onDone={() => { wechatPrompt.value = false; }} />
          </div>
        </div>
      )}
      <main>
        {route.view === 'panes' && <Panes agents={settings?.agents || []} selected={route.arg} onSelect={(id) => go('panes', id)}
          onGo={(v) => go(v as View)} />}
        {route.view === 'chat' && <Chat arg={route.arg} onAgent={(id, replace) => replace ? location.replace(`#/chat/${encodeURIComponent(id)}`) : go('chat', id)} />}
        {route.view === 'history' && <History agent={route.arg} onAgent={(id) => go('history', id)} />}
        {route.view === 'providers' && <Providers arg={route.arg} onArg={(arg, replace) => place('providers', arg, replace)} />}
        {route.view === 'workspace' && <Workspace place={route.arg} onPlace={(arg, replace) => place('workspace', arg, replace)} />}
        {route.view === 'audit' && <Audit settings={settings} tab={route.arg} onTab={(tab) => go('audit', tab)} />}
        {route.view === 'system' && <System />}
        {route.view === 'messaging' && <Messaging />}
        {route.view === 'settings' && <Settings onSaved={setSettings} />}
      </main>
    </div>
  );
}

render(<App />, document.getElementById('root')!);
