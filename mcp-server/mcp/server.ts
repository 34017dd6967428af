// The project-local MCP server: gives agents started in this project read-only access to the
// Tandrel workspace database over standard input and output. Standard output carries only the
// protocol, so every log line goes to standard error.
import { createRequire } from "node:module";
import { announceDb, closeDb } from "./db.js";
import { tools } from "./tools.js";

// Every agent waits for this server at its start, so the SDK (and with it zod and the schema
// validator, a few hundred files) comes through require: Node's CommonJS loader reaches them
// faster than the ES module loader does, the more so behind the TypeScript loader's hooks.
const require = createRequire(import.meta.url);
const { McpServer } = require("@modelcontextprotocol/sdk/server/mcp.js") as typeof import("@modelcontextprotocol/sdk/server/mcp.js");
const { StdioServerTransport } = require("@modelcontextprotocol/sdk/server/stdio.js") as typeof import("@modelcontextprotocol/sdk/server/stdio.js");

function errorMessage(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function reply(result: unknown) {
  return { content: [{ type: "text" as const, text: JSON.stringify(result, null, 2) }] };
}

function failure(name: string, error: unknown) {
  const message = errorMessage(error);
  console.error(`[tandrel-mcp] ${name} failed: ${message}`);
  return { isError: true, content: [{ type: "text" as const, text: `Error: ${message}` }] };
}

const server = new McpServer({ name: "tandrel", version: "0.1.0" }, { capabilities: { tools: {} } });

announceDb();

for (const tool of tools) {
  server.registerTool(
    tool.name,
    { description: tool.description, inputSchema: tool.inputSchema },
    // A throw (or a rejected read) becomes this call's error result only; handlers that read
    // files give their thread back while they wait, so other calls go on meanwhile.
    async (args: unknown) => {
      try {
        return reply(await tool.handler(args as never));
      } catch (error) {
        return failure(tool.name, error);
      }
    },
  );
}

let closing = false;
function shutDown(signal: string): void {
  if (closing) return;
  closing = true;
  console.error(`[tandrel-mcp] ${signal} received, closing...`);
  closeDb();
  process.exit(0);
}

process.on("SIGINT", () => shutDown("SIGINT"));
process.on("SIGTERM", () => shutDown("SIGTERM"));

const transport = new StdioServerTransport();

try {
  await server.connect(transport);
  console.error(`[tandrel-mcp] ready - ${tools.length} tools registered`);
} catch (error) {
  console.error(`[tandrel-mcp] fatal: ${errorMessage(error)}`);
  closeDb();
  process.exit(1);
}
