// Text the user typed and has not saved (an open file, a memory note). Closing the window asks
// about it first: the native side reads the list from the page, and may ask it to save all.
import { useEffect, useRef } from "react";

export interface UnsavedText {
  /** What the question names, such as the file's path. */
  label: string;
  /** Writes the text; rejects with the reason when it cannot. */
  save(): Promise<void>;
}

export class UnsavedTexts {
  private entries = new Map<string, UnsavedText>();
  set(key: string, entry: UnsavedText): void {
    this.entries.set(key, entry);
  }
  delete(key: string): void {
    this.entries.delete(key);
  }
  labels(): string[] {
    return [...this.entries.values()].map((e) => e.label);
  }
  /** Saves every entry; the first failure's message, or null when all were written. */
  async saveAll(): Promise<string | null> {
    for (const [key, entry] of [...this.entries]) {
      try {
        await entry.save();
        if (this.entries.get(key) === entry) this.entries.delete(key);
      } catch (error) {
        return error instanceof Error ? error.message : String(error);
      }
    }
    return null;
  }
}

/** The page's unsaved texts. */
export const unsavedTexts = new UnsavedTexts();

type CloseWindow = Window & {
  __tandrelUnsavedText?: () => string[];
  __tandrelSaveUnsaved?: () => Promise<string | null>;
};

/** Lets the native side ask about unsaved text before the window closes. */
export function exposeUnsavedText(texts: UnsavedTexts = unsavedTexts): () => void {
  const w = window as CloseWindow;
  w.__tandrelUnsavedText = () => texts.labels();
  w.__tandrelSaveUnsaved = () => texts.saveAll();
  return () => {
    delete w.__tandrelUnsavedText;
    delete w.__tandrelSaveUnsaved;
  };
}

/** Marks `key` unsaved while `dirty` holds; `save` is the latest one given. */
export function useUnsavedText(key: string, dirty: boolean, label: string, save: () => Promise<void>): void {
  const latest = useRef(save);
  latest.current = save;
  useEffect(() => {
    if (!dirty) {
      unsavedTexts.delete(key);
      return;
    }
    unsavedTexts.set(key, { label, save: () => latest.current() });
    return () => unsavedTexts.delete(key);
  }, [key, dirty, label]);
}
