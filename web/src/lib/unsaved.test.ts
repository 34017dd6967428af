import { describe, expect, it } from "vitest";
import { UnsavedTexts } from "./unsaved";

describe("unsaved texts", () => {
  it("saves each one, keeps what failed to save, and names what is left", async () => {
    const texts = new UnsavedTexts();
    const written: string[] = [];
    texts.set("editor", { label: "src/app.ts", save: async () => void written.push("app") });
    texts.set("note", { label: "the memory note plan.md", save: async () => { throw new Error("Disk full"); } });
    texts.set("later", { label: "later.md", save: async () => void written.push("later") });
    expect(texts.labels()).toEqual(["src/app.ts", "the memory note plan.md", "later.md"]);
    expect(await texts.saveAll()).toBe("Disk full");
    // Saving stops at the first failure: closing must not go on as if everything were written.
    expect(written).toEqual(["app"]);
    expect(texts.labels()).toEqual(["the memory note plan.md", "later.md"]);
    texts.delete("note");
    expect(await texts.saveAll()).toBeNull();
    expect(texts.labels()).toEqual([]);
  });

  it("keeps an entry replaced while its save ran", async () => {
    const texts = new UnsavedTexts();
    texts.set("editor", {
      label: "a.ts",
      save: async () => texts.set("editor", { label: "b.ts", save: async () => {} }),
    });
    expect(await texts.saveAll()).toBeNull();
    expect(texts.labels()).toEqual(["b.ts"]);
  });
});
