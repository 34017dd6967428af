// The agent launch model: tool types, roster construction, command lines and their quoting,
// account choice and session capture.
export * from "./catalog";
export * from "./quoting";
export * from "./session";
export * from "./accounts";
export * from "./commands";
export * from "./roster";
export * from "./skills";
export * from "./launch";
