import { afterEach, describe, expect, it } from "vitest";
import { parseSkillPayload, SKILL_MIME } from "../terminal/drops";
import { skillPrompt } from "../agents/skills";
import {
  closeTab, hostName, isWebAddress, makeTab, navigateTab, normalizeAddress, physicalBounds, readTabs, recordRecent, scopeOf, siteLetter, stepTab, writeTabs,
  readRecent, RECENT_KEY, type BrowserTab,
} from "./browser/tabs";
import { absolutePath, filterFiles, isCutList, lineEndOf, withLineEnds } from "./editor/files";
import { BUILTIN_SKILLS, categoryTone, enabledSkillsBlock, searchSkills, skillDragData } from "./skills/catalog";

describe("address normalisation", () => {
  it.each([
    ["example.com", "https://example.com"],
    ["  docs.rs/serde  ", "https://docs.rs/serde"],
    ["HTTP://Example.com", "HTTP://Example.com"],
    ["https://x.dev/a b", "https://x.dev/a b"],
    ["localhost:5173/app", "http://localhost:5173/app"],
    ["LOCALHOST", "http://LOCALHOST"],
    ["192.168.1.20:8080", "http://192.168.1.20:8080"],
    ["10.0.0.1/path", "http://10.0.0.1/path"],
    ["two words", "https://duckduckgo.com/?q=two%20words"],
    ["localhostess", "https://duckduckgo.com/?q=localhostess"],
    [".hidden", "https://duckduckgo.com/?q=.hidden"],
    ["a&b=c?", "https://duckduckgo.com/?q=a%26b%3Dc%3F"],
  ])("%j becomes %j", (typed, url) => expect(normalizeAddress(typed)).toBe(url));
  it("leaves blank text alone", () => expect(normalizeAddress("   ")).toBeUndefined());
  it.each([
    ["https://example.com/a?b#c", true],
    ["HTTP://127.0.0.1:8080/", true],
    ["about:blank", true],
    ["about:blank#top", true],
    ["tandrel://app/index.html", false],
    ["TANDREL://app/", false],
    ["file:///etc/passwd", false],
    ["data:text/html,<p>x</p>", false],
    ["blob:https://example.com/1", false],
    ["javascript:alert(1)", false],
    ["about:config", false],
    ["http://", false],
    ["", false],
  ])("a tab's view may show %j: %j", (url, may) => expect(isWebAddress(url)).toBe(may));
  it.each([
    ["https://www.example.com/x", "example.com", "E"],
    ["http://localhost:5173", "localhost", "L"],
    ["not a url", "not a url", "?"],
  ])("host of %j", (url, host, letter) => {
    expect(hostName(url)).toBe(host);
    expect(siteLetter(url)).toBe(letter);
  });
});

describe("browser tabs", () => {
  const at = (tab: BrowserTab, ...urls: string[]) => urls.reduce((t, u) => navigateTab(t, u), tab);

  it("starts blank or at a normalised address", () => {
    expect(makeTab(undefined, "t")).toEqual({ id: "t", url: "", title: "New tab", isLoading: false, history: [], historyIndex: -1 });
    expect(makeTab("www.example.com", "t")).toEqual({
      id: "t", url: "https://www.example.com", title: "example.com", isLoading: false, history: ["https://www.example.com"], historyIndex: 0,
    });
    expect(makeTab(undefined).id).toMatch(/^tab-\d+-[0-9a-z]{4}$/);
  });

  it("navigates, cutting forward history and never repeating the last entry", () => {
    let t = at(makeTab(undefined, "t"), "https://a.dev", "https://b.dev", "https://b.dev");
    expect(t.history).toEqual(["https://a.dev", "https://b.dev"]);
    expect(t).toMatchObject({ historyIndex: 1, isLoading: true, loadFailed: false, title: "b.dev" });
    t = stepTab(t, -1);
    expect(t).toMatchObject({ url: "https://a.dev", historyIndex: 0, isLoading: true });
    expect(stepTab(t, -1)).toBe(t);
    t = navigateTab({ ...t, pendingUrl: "x" }, "https://c.dev");
    expect(t.history).toEqual(["https://a.dev", "https://c.dev"]);
    expect(t.pendingUrl).toBeUndefined();
    expect(stepTab(t, 1)).toBe(t);
  });

  it.each([
    [["a", "b", "c"], "b", "b", "a"],
    [["a", "b", "c"], "a", "a", "b"],
    [["a", "b", "c"], "b", "c", "b"],
    [["a"], "a", "a", undefined],
  ])("closing in %j (active %s) the tab %s leaves %s active", (ids, active, close, next) => {
    const tabs = ids.map((id) => makeTab(undefined, id));
    const out = closeTab(tabs, active, close);
    expect(out.tabs.map((t) => t.id)).toEqual(ids.filter((i) => i !== close));
    expect(out.activeId).toBe(next);
  });

  it("keeps 8 recent entries, newest first, without repeats", () => {
    let list = recordRecent([], "https://a.dev", 1);
    for (let i = 0; i < 9; i++) list = recordRecent(list, `https://s${i}.dev`, i + 2);
    list = recordRecent(list, "https://s3.dev", 100);
    expect(list).toHaveLength(8);
    expect(list[0]).toEqual({ url: "https://s3.dev", title: "s3.dev", visitedAt: 100 });
    expect(list.filter((e) => e.url === "https://s3.dev")).toHaveLength(1);
    expect(list.some((e) => e.url === "https://a.dev")).toBe(false);
  });

  it("scales the placeholder box to physical pixels, at least 1 each way", () => {
    expect(physicalBounds({ left: 10.4, top: 20, width: 100, height: 0 }, 2)).toEqual({ x: 21, y: 40, width: 200, height: 1 });
    expect(physicalBounds({ left: 1, top: 2, width: 3, height: 4 }, undefined)).toEqual({ x: 1, y: 2, width: 3, height: 4 });
  });
});

describe("browser storage", () => {
  const memory = new Map<string, string>();
  const storage = {
    getItem: (k: string) => memory.get(k) ?? null,
    setItem: (k: string, v: string) => void memory.set(k, v),
    removeItem: (k: string) => void memory.delete(k),
  };
  afterEach(() => {
    memory.clear();
    delete (globalThis as { window?: unknown }).window;
  });

  it("keeps one list per scope and reads bad values as empty", () => {
    (globalThis as { window?: unknown }).window = { localStorage: storage };
    const tab = makeTab("a.dev", "t1");
    writeTabs(scopeOf("p1"), [tab], "t1");
    writeTabs(scopeOf(undefined), [], undefined);
    expect(memory.get("kl-browser-tabs:workspace:p1")).toBe(JSON.stringify([tab]));
    expect(memory.has("kl-browser-active:global")).toBe(false);
    expect(readTabs("workspace:p1")).toEqual({ tabs: [tab], activeId: "t1" });
    memory.set("kl-browser-tabs:global", "{\"not\":\"a list\"}");
    expect(readTabs("global").tabs).toEqual([]);
    memory.set(RECENT_KEY, "not json");
    expect(readRecent()).toEqual([]);
  });

  it("works with empty lists when storage throws", () => {
    const broken = () => {
      throw new Error("denied");
    };
    (globalThis as { window?: unknown }).window = { localStorage: { getItem: broken, setItem: broken, removeItem: broken } };
    expect(() => writeTabs("global", [makeTab("a.dev")], "x")).not.toThrow();
    expect(readTabs("global")).toEqual({ tabs: [], activeId: undefined });
  });
});

describe("file list", () => {
  it.each([
    ["/w/app/", "src/a.ts", "/w/app/src/a.ts"],
    ["/w/app", "a.ts", "/w/app/a.ts"],
    ["C:\\Work\\app\\", "src/lib/a.ts", "C:\\Work\\app\\src\\lib\\a.ts"],
    // Elsewhere a backslash belongs to the name, in the folder's path and in the file's.
    ["/w/my\\app", "back\\slash.txt", "/w/my\\app/back\\slash.txt"],
    ["/w/app", "back/slash.txt", "/w/app/back/slash.txt"],
    ["/", "a.ts", "/a.ts"],
  ])("joins %j and %j", (root, rel, abs) => expect(absolutePath(root, rel)).toBe(abs));
  it("knows a list the listing cut (1,001 entries) from a whole one", () => {
    const list = (n: number) => Array.from({ length: n }, (_, i) => `f${i}`);
    expect(isCutList(list(1001))).toBe(true);
    expect(isCutList(list(1000))).toBe(false);
    expect(isCutList([])).toBe(false);
  });
  it("filters in lower case and shows at most 400", () => {
    const files = Array.from({ length: 1001 }, (_, i) => `src/File${i}.ts`);
    expect(filterFiles(files, "")).toHaveLength(400);
    expect(filterFiles(files, "FILE10.")).toEqual(["src/File10.ts"]);
  });
});

describe("skills catalogue", () => {
  it("has six skills whose content is the title and three paragraphs", () => {
    expect(BUILTIN_SKILLS.map((s) => s.id)).toEqual([
      "corvane-skill-security", "corvane-skill-seo", "corvane-skill-commits", "corvane-skill-corvane-mcp", "corvane-skill-obsidian", "corvane-skill-research",
    ]);
    for (const s of BUILTIN_SKILLS) {
      const lines = s.content.split("\n");
      expect(lines[0]).toBe(`# ${s.title}`);
      expect(lines.filter((_, i) => i % 2 === 1)).toEqual(["", "", ""]);
      expect(lines).toHaveLength(7);
      expect(s.relativePath).toBe(`.codex/skills/corvane/${s.name}/SKILL.md`);
    }
  });
  it.each([
    ["research", ["CorvaneObsidian", "CorvaneResearch"]],
    ["  GIT ", ["CorvaneCommits"]],
    ["", BUILTIN_SKILLS.map((s) => s.title)],
    ["nothing like it", []],
  ])("search %j", (q, titles) => expect(searchSkills(BUILTIN_SKILLS, q).map((s) => s.title)).toEqual(titles));
  it("colours categories", () => {
    expect(["Security", "Building", "Research", "Growth", "Workflow", "Other"].map(categoryTone)).toEqual(["red", "primary", "blue", "green", "amber", "muted"]);
  });
  it("drags a payload the terminal accepts, with the skill prompt as text", () => {
    const s = BUILTIN_SKILLS[3];
    const data = Object.fromEntries(skillDragData(s).map((d) => [d.type, d.data]));
    expect(parseSkillPayload(data[SKILL_MIME])).toEqual({
      name: "corvane-mcp", description: s.description, path: s.relativePath, relativePath: s.relativePath, scope: "workspace",
    });
    expect(data["text/plain"]).toBe(skillPrompt(s));
  });
  it("builds the enabled-skills block only for enabled skills", () => {
    expect(enabledSkillsBlock([{ name: "a", relativePath: "a/SKILL.md", description: "d", enabled: false }])).toBe("");
    expect(enabledSkillsBlock([{ name: "a", relativePath: "a/SKILL.md", description: "d", enabled: true }]).split("\n")).toEqual([
      "Enabled skills for this workspace:",
      "- a (a/SKILL.md): d",
      "Automatically use an enabled skill when it clearly matches the user's request. If the user explicitly names one, read that SKILL.md before continuing.",
    ]);
  });
});

describe("line ends of an edited file", () => {
  it.each([
    ["a CRLF file edited as LF text", "one\r\ntwo\r\nthree\r\n", "one\nTWO\nthree\n", "one\r\nTWO\r\nthree\r\n"],
    ["an LF file", "one\ntwo\n", "one\nTWO\n", "one\nTWO\n"],
    ["a mostly CRLF file", "a\r\nb\r\nc\n", "a\nB\nc\n", "a\r\nB\r\nc\r\n"],
    ["edited text that came back with CRLF", "a\r\nb", "a\r\nB", "a\r\nB"],
    ["a file without line ends", "single", "single line\nadded", "single line\nadded"],
  ])("%s keeps its line ends", (_, original, edited, saved) => expect(withLineEnds(edited, lineEndOf(original))).toBe(saved));
});
