// The page of the voice-overlay window: transparent, and one card while the overlay is active.
import { useEffect, useState } from "react";
import { listen } from "../bridge/bridge";

interface OverlayState {
  active: boolean;
  text?: string;
}

export function overlayText(text: string | undefined): string {
  const t = (text ?? "").trim();
  return t === "" ? "Speak now" : t;
}

export function VoiceOverlay() {
  const [state, setState] = useState<OverlayState>({ active: false });
  useEffect(() => {
    const root = document.documentElement;
    root.classList.add("voice-overlay-document");
    let off: (() => void) | undefined;
    try {
      off = listen("voice-overlay-state", (payload) => {
        const p = payload as Partial<OverlayState> | null;
        setState({ active: p?.active === true, text: typeof p?.text === "string" ? p.text : undefined });
      });
    } catch {
      // No runtime: the overlay never shows.
    }
    return () => {
      root.classList.remove("voice-overlay-document");
      off?.();
    };
  }, []);
  if (!state.active) return null;
  return (
    <div className="tn-voice-card">
      <span className="tn-voice-orb" />
      <div className="tn-voice-text">
        <span className="tn-voice-label">
          <span className="tn-voice-dot" /> Listening
        </span>
        <span className="tn-voice-words">{overlayText(state.text)}</span>
      </div>
    </div>
  );
}
