// The browser panel: tabs of web pages in native child web views of the main window (frames
// outside the desktop runtime), per-project tab lists and a global recently-opened list.
import { ArrowLeft, ArrowRight, Globe, Loader2, Plus, RotateCw, Search, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { EVENT_BROWSER_FOCUS_URL, EVENT_BROWSER_NAV, type BrowserNavAction } from "../../frame/events";
import { MOD_LABEL } from "../../frame/keys";
import { usePopover } from "../../frame/usePopover";
import { useWorkspaceStore } from "../../store/workspaceStore";
import {
  canStep,
  closeTab,
  hostName,
  makeTab,
  navigateTab,
  normalizeAddress,
  readRecent,
  readTabs,
  recordRecent,
  scopeOf,
  siteIconUrl,
  siteLetter,
  stepTab,
  writeRecent,
  writeTabs,
  type BrowserTab,
} from "./tabs";
import { TabView } from "./TabView";

interface TabState {
  scope: string;
  tabs: BrowserTab[];
  activeId: string | undefined;
}

function loadScope(scope: string): TabState {
  return { scope, ...readTabs(scope) };
}

export function SiteIcon({ url, size = 14 }: { url: string; size?: number }) {
  const [failed, setFailed] = useState(false);
  const src = url ? siteIconUrl(url) : undefined;
  useEffect(() => setFailed(false), [src]);
  if (!src || failed) {
    return (
      <span className="tn-site-letter" style={{ width: size, height: size }} aria-hidden>
        {url ? siteLetter(url) : "·"}
      </span>
    );
  }
  return <img className="tn-site-icon" src={src} width={size} height={size} alt="" onError={() => setFailed(true)} />;
}

function tabLabel(tab: BrowserTab): string {
  return tab.title.trim() || (tab.url ? hostName(tab.url) : "") || "New tab";
}

export function BrowserPanel() {
  const projectId = useWorkspaceStore((s) => s.project?.id);
  const scope = scopeOf(projectId);
  const [state, setState] = useState<TabState>(() => loadScope(scope));
  const [reloads, setReloads] = useState<Record<string, number>>({});
  // Where each tab's view is now, as its page navigated: what the address field shows.
  const [addresses, setAddresses] = useState<Record<string, string>>({});
  const menu = usePopover<HTMLDivElement>();
  const skipSave = useRef(true);

  // Another project: its own tabs. The first save after the switch is skipped, so the old
  // scope's tabs are never written under the new scope.
  if (state.scope !== scope) {
    skipSave.current = true;
    setState(loadScope(scope));
    setReloads({});
    setAddresses({});
    menu.setOpen(false);
  }

  useEffect(() => {
    if (skipSave.current) {
      skipSave.current = false;
      return;
    }
    writeTabs(state.scope, state.tabs, state.activeId);
  }, [state]);

  const active = state.tabs.find((t) => t.id === state.activeId);

  const remember = (url: string) => writeRecent(recordRecent(readRecent(), url));

  const update = useCallback((id: string, change: (t: BrowserTab) => BrowserTab) => {
    setState((s) => ({ ...s, tabs: s.tabs.map((t) => (t.id === id ? change(t) : t)) }));
  }, []);

  const openTab = (address?: string) => {
    const tab = makeTab(address);
    if (tab.url) remember(tab.url);
    setState((s) => ({ ...s, tabs: [...s.tabs, tab], activeId: tab.id }));
    menu.setOpen(false);
  };

  const navigate = (text: string) => {
    if (!active) return;
    const url = normalizeAddress(text);
    if (url === undefined) return;
    remember(url);
    update(active.id, (t) => navigateTab(t, url));
  };

  const reload = useCallback(
    (id: string) => {
      update(id, (t) => ({ ...t, isLoading: true, loadFailed: false }));
      setReloads((r) => ({ ...r, [id]: (r[id] ?? 0) + 1 }));
    },
    [update],
  );

  const applyNav = useCallback(
    (action: BrowserNavAction) => {
      const id = active?.id;
      if (!id) return;
      if (action === "reload") {
        if (active.url) reload(id);
        return;
      }
      update(id, (t) => stepTab(t, action === "back" ? -1 : 1));
    },
    [active, reload, update],
  );

  useEffect(() => {
    const onNav = (e: Event) => {
      const action = (e as CustomEvent<{ action?: unknown }>).detail?.action;
      if (action === "back" || action === "forward" || action === "reload") applyNav(action);
    };
    window.addEventListener(EVENT_BROWSER_NAV, onNav);
    return () => window.removeEventListener(EVENT_BROWSER_NAV, onNav);
  }, [applyNav]);

  const onLoaded = useCallback((id: string) => update(id, (t) => ({ ...t, isLoading: false, loadFailed: false })), [update]);
  const onFailed = useCallback((id: string) => update(id, (t) => ({ ...t, isLoading: false, loadFailed: true })), [update]);
  const onAddress = useCallback((id: string, url: string | undefined) => {
    setAddresses((a) => {
      if (a[id] === url) return a;
      const next = { ...a };
      if (url === undefined) delete next[id];
      else next[id] = url;
      return next;
    });
  }, []);

  return (
    <div className="tn-browser">
      {active ? (
        <>
          <AddressBar
            tab={active}
            viewAddress={addresses[active.id]}
            tabCount={state.tabs.length}
            onNavigate={navigate}
            onStep={(step) => update(active.id, (t) => stepTab(t, step))}
            onReload={() => reload(active.id)}
            onToggleMenu={() => menu.setOpen(!menu.open)}
          />
          {menu.open && (
            <div ref={menu.ref}>
              <TabMenu
                tabs={state.tabs}
                activeId={state.activeId}
                onChoose={(id) => {
                  setState((s) => ({ ...s, activeId: id }));
                  menu.setOpen(false);
                }}
                onClose={(id) => setState((s) => ({ ...s, ...closeTab(s.tabs, s.activeId, id) }))}
                onNew={() => openTab()}
              />
            </div>
          )}
          <div className="tn-browser-loadbar" data-loading={active.isLoading ? "true" : "false"}>
            {active.isLoading && <div className="tn-browser-loadbar-fill" />}
          </div>
        </>
      ) : (
        <StartPage onNew={openTab} />
      )}
      <div className="tn-browser-views" hidden={!active}>
        {state.tabs
          .filter((t) => t.url)
          .map((t) => (
            <TabView
              key={`${t.id}:${reloads[t.id] ?? 0}`}
              tabId={t.id}
              url={t.url}
              title={tabLabel(t)}
              visible={t.id === active?.id}
              onLoaded={onLoaded}
              onFailed={onFailed}
              onAddress={onAddress}
            />
          ))}
      </div>
    </div>
  );
}

function AddressBar(props: {
  tab: BrowserTab;
  viewAddress: string | undefined;
  tabCount: number;
  onNavigate(text: string): void;
  onStep(step: -1 | 1): void;
  onReload(): void;
  onToggleMenu(): void;
}) {
  const { tab } = props;
  // Where the page is, once its view says, whatever was typed or stored before.
  const shown = props.viewAddress ?? tab.pendingUrl ?? tab.url;
  const [draft, setDraft] = useState(shown);
  const [focused, setFocused] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!focused) setDraft(shown);
  }, [shown, focused]);

  useEffect(() => {
    const onFocusUrl = () => {
      input.current?.focus();
      input.current?.select();
    };
    window.addEventListener(EVENT_BROWSER_FOCUS_URL, onFocusUrl);
    return () => window.removeEventListener(EVENT_BROWSER_FOCUS_URL, onFocusUrl);
  }, []);

  const onKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Enter") {
      const text = draft.trim();
      if (text === "") return;
      props.onNavigate(text);
      input.current?.blur();
    } else if (e.key === "Escape") {
      input.current?.blur();
    }
  };

  const blank = tab.url === "";
  const count = props.tabCount;
  return (
    <div className="tn-browser-bar">
      <button className="tn-icon-btn" aria-label="Back" title="Back" disabled={!canStep(tab, -1)} onClick={() => props.onStep(-1)}>
        <ArrowLeft size={14} />
      </button>
      <button className="tn-icon-btn" aria-label="Forward" title="Forward" disabled={!canStep(tab, 1)} onClick={() => props.onStep(1)}>
        <ArrowRight size={14} />
      </button>
      <div className="tn-browser-address">
        {focused || blank ? <Search size={13} aria-hidden /> : <SiteIcon url={shown} />}
        <input
          ref={input}
          className="tn-input tn-browser-url"
          aria-label="Address and search bar"
          placeholder={blank ? "enter a url to open a new tab" : "search or enter url"}
          spellCheck={false}
          autoCapitalize="off"
          autoCorrect="off"
          value={draft}
          onChange={(e) => setDraft(e.target.value)}
          onFocus={(e) => {
            setFocused(true);
            e.currentTarget.select();
          }}
          onBlur={() => setFocused(false)}
          onKeyDown={onKey}
        />
      </div>
      <button
        className="tn-icon-btn"
        disabled={blank}
        title={tab.isLoading ? "Reloading…" : "Reload"}
        aria-label={tab.isLoading ? "Stop loading" : "Reload"}
        onClick={props.onReload}
      >
        {tab.isLoading ? <Loader2 size={14} className="tn-spin" /> : <RotateCw size={14} />}
      </button>
      <button
        className="tn-icon-btn tn-browser-count"
        aria-label="Tabs"
        title={count === 1 ? "1 tab" : `${count} tabs`}
        onMouseDown={(e) => e.stopPropagation()}
        onClick={props.onToggleMenu}
      >
        {count === 0 ? "+" : count}
      </button>
    </div>
  );
}

function TabMenu(props: {
  tabs: BrowserTab[];
  activeId: string | undefined;
  onChoose(id: string): void;
  onClose(id: string): void;
  onNew(): void;
}) {
  return (
    <div className="tn-popover tn-browser-menu" role="menu">
      {props.tabs.length === 0 && <div className="tn-muted">No open tabs</div>}
      {props.tabs.map((t) => {
        const label = tabLabel(t);
        const current = t.id === props.activeId;
        return (
          <div key={t.id} className={`tn-menu-item${current ? " tn-menu-item-current" : ""}`} data-tab-id={t.id}>
            <button className="tn-browser-menu-entry" role="menuitem" aria-current={current ? "true" : undefined} onClick={() => props.onChoose(t.id)}>
              <SiteIcon url={t.url} /> {label}
            </button>
            <button className="tn-icon-btn" aria-label={`Close ${label}`} title={`Close ${label}`} onClick={() => props.onClose(t.id)}>
              <X size={12} />
            </button>
          </div>
        );
      })}
      <div className="tn-menu-divider" />
      <button className="tn-menu-item" role="menuitem" onClick={props.onNew}>
        <Plus size={12} /> New tab
      </button>
    </div>
  );
}

function StartPage({ onNew }: { onNew(address?: string): void }) {
  const [recent] = useState(readRecent);
  return (
    <div className="tn-browser-start">
      <Globe size={28} aria-hidden />
      <h2>Browser</h2>
      <p>
        Preview <code>localhost</code>, pin docs, or open any URL — all without leaving Tandrel.
      </p>
      <button className="tn-btn tn-btn-primary" onClick={() => onNew()}>
        <Plus size={13} /> New tab
      </button>
      {recent.length > 0 && (
        <div className="tn-browser-recent">
          <h3>Recently opened</h3>
          {recent.map((e) => (
            <button key={e.url} className="tn-browser-recent-entry" onClick={() => onNew(e.url)}>
              <SiteIcon url={e.url} size={16} />
              <span className="tn-browser-recent-title">{e.title || hostName(e.url)}</span>
              <span className="tn-muted">{hostName(e.url)}</span>
            </button>
          ))}
        </div>
      )}
      <div className="tn-browser-hint tn-muted">
        {MOD_LABEL}L focus url · {MOD_LABEL}Shift+B toggle
      </div>
    </div>
  );
}
