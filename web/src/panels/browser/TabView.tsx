// One tab's page: a native child web view laid over a placeholder box inside the desktop
// runtime, else (or after a native failure) an embedded frame.
import { memo, useCallback, useEffect, useRef, useState } from "react";
import { bridge, listen, windowOp } from "../../bridge/bridge";
import { trackChildView } from "./covers";
import { isWebAddress, physicalBounds } from "./tabs";

/** A frame that has not loaded by then is reported failed, so its loading bar stops. */
export const FRAME_LOAD_TIMEOUT_MS = 6000;
const PARKED = { x: -10000, y: -10000, width: 1, height: 1 };
/** The native side tells where a child web view is now, on every navigation of its page. */
export const EVENT_VIEW_ADDRESS = "browser-view-address";

let creations = 0;

interface Props {
  tabId: string;
  url: string;
  title: string;
  visible: boolean;
  onLoaded(tabId: string): void;
  onFailed(tabId: string): void;
  /** Where the tab's page is now (its own navigations included); undefined once its view goes. */
  onAddress?(tabId: string, url: string | undefined): void;
}

export const TabView = memo(function TabView(props: Props) {
  const [frameMode, setFrameMode] = useState(() => bridge() === undefined);
  // Stable, so the native view is not closed and created again on every render.
  const toFrame = useCallback(() => setFrameMode(true), []);
  if (!isWebAddress(props.url)) return <RefusedView {...props} />;
  return frameMode ? <FrameView {...props} /> : <NativeView {...props} onNativeFailed={toFrame} />;
});

/** An address of another kind than a web page: nothing loads it. */
function RefusedView(props: Props) {
  const { tabId, onFailed } = props;
  useEffect(() => onFailed(tabId), [tabId, onFailed]);
  return (
    <div className="tn-browser-view" hidden={!props.visible} data-tab-view={tabId} data-mode="refused">
      <div className="tn-muted tn-browser-placeholder">Only web addresses (http, https) open here.</div>
    </div>
  );
}

function NativeView(props: Props & { onNativeFailed(): void }) {
  const box = useRef<HTMLDivElement>(null);
  const [ready, setReady] = useState(false);
  const visibleRef = useRef(props.visible);
  const control = useRef<{ label: string; last?: ReturnType<typeof physicalBounds> } | undefined>(undefined);
  const { tabId, url, onLoaded, onFailed, onNativeFailed, onAddress } = props;

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let removed = false;
    let created = false;
    let untrack = () => {};
    const label = `kl-browser-${Date.now()}-${creations++}`;
    const measure = () => physicalBounds(el.getBoundingClientRect(), window.devicePixelRatio);
    const handle: { label: string; last?: ReturnType<typeof physicalBounds> } = { label };
    const place = () => {
      if (!created) return;
      // While hidden the box has no size: only the bounds of a shown box are worth keeping.
      if (!visibleRef.current) return;
      handle.last = measure();
      windowOp("webviewSetBounds", { label, ...handle.last }).catch(() => {});
    };
    const observer = new ResizeObserver(place);
    let unlisten = () => {};
    try {
      unlisten = listen(EVENT_VIEW_ADDRESS, (payload) => {
        const p = payload as { label?: unknown; url?: unknown } | null;
        if (!removed && p && p.label === label && typeof p.url === "string") onAddress?.(tabId, p.url);
      });
    } catch {
      // No native side: nothing reports where the view is.
    }
    const start = visibleRef.current ? measure() : PARKED;
    if (visibleRef.current) handle.last = start;
    setReady(false);
    windowOp("webviewCreate", { label, url, ...start }).then(
      () => {
        if (removed) {
          windowOp("webviewClose", { label }).catch(() => {});
          return;
        }
        created = true;
        control.current = handle;
        el.dataset.childView = label;
        untrack = trackChildView(label, el);
        setReady(true);
        onLoaded(tabId);
        observer.observe(el);
        window.addEventListener("resize", place);
        document.addEventListener("scroll", place, true);
        place();
      },
      (error: unknown) => {
        if (removed) return;
        console.warn("[nativeWebview] create failed", error);
        onNativeFailed();
        onFailed(tabId);
      },
    );
    return () => {
      removed = true;
      unlisten();
      onAddress?.(tabId, undefined);
      untrack();
      observer.disconnect();
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", place, true);
      if (control.current === handle) control.current = undefined;
      if (created) windowOp("webviewClose", { label }).catch(() => {});
    };
  }, [tabId, url, onLoaded, onFailed, onNativeFailed, onAddress]);

  // Hidden views are parked off-screen at 1 x 1 instead of closed, so their pages stay alive.
  useEffect(() => {
    visibleRef.current = props.visible;
    const handle = control.current;
    if (!handle) return;
    if (!props.visible) {
      windowOp("webviewSetBounds", { label: handle.label, ...PARKED }).catch(() => {});
      return;
    }
    const el = box.current;
    if (el) {
      const measured = physicalBounds(el.getBoundingClientRect(), window.devicePixelRatio);
      handle.last = measured;
    }
    if (handle.last) windowOp("webviewSetBounds", { label: handle.label, ...handle.last }).catch(() => {});
  }, [props.visible, ready]);

  return (
    <div ref={box} className="tn-browser-view tn-browser-native" hidden={!props.visible} data-tab-view={tabId} data-mode="native">
      {!ready && <div className="tn-muted tn-browser-placeholder">Loading native browser…</div>}
    </div>
  );
}

function FrameView(props: Props) {
  const loadedFor = useRef<string | undefined>(undefined);
  const { tabId, url, onLoaded, onFailed } = props;

  useEffect(() => {
    loadedFor.current = undefined;
    const timer = setTimeout(() => {
      if (loadedFor.current !== url) onFailed(tabId);
    }, FRAME_LOAD_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [tabId, url, onFailed]);

  return (
    <div className="tn-browser-view" hidden={!props.visible} data-tab-view={tabId} data-mode="frame">
      <iframe
        className="tn-browser-frame"
        src={url}
        title={props.title}
        sandbox="allow-scripts allow-same-origin allow-forms allow-popups allow-popups-to-escape-sandbox allow-downloads allow-modals"
        referrerPolicy="no-referrer-when-downgrade"
        allow="clipboard-read; clipboard-write; fullscreen; geolocation *; camera *; microphone *"
        onLoad={() => {
          loadedFor.current = url;
          onLoaded(tabId);
        }}
        onError={() => onFailed(tabId)}
      />
    </div>
  );
}
