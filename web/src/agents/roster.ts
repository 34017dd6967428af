// Building roster slots for the roster builder and the fleet screen.
import type { Agent, CliType } from "../store/types";
import { newId } from "../lib/ids";
import { oneShotTemplate, ROLES, shownTypeName } from "./catalog";

/** Slot k of a roster: a fresh agent of `cliType`, keeping what the existing agent at k had. */
export function buildRosterSlot(projectId: string, index: number, cliType: CliType, existing?: Agent): Agent {
  const sameType = existing !== undefined && existing.cliType === cliType;
  const slot: Agent = {
    id: existing?.id ?? newId(),
    projectId,
    name: sameType && existing.name ? existing.name : `${shownTypeName(cliType)} ${index + 1}`,
    role: existing?.role ?? ROLES[index % ROLES.length]!,
    cliType,
    command: cliType === "custom" ? (existing?.command ?? "") : cliType,
    commandTemplate: sameType ? existing.commandTemplate : oneShotTemplate(cliType),
    systemPrompt: existing?.systemPrompt ?? "",
    maxInstances: existing?.maxInstances ?? 1,
    autoApprove: existing?.autoApprove ?? false,
    enabled: true,
    status: "idle",
  };
  if (sameType && existing.accountId !== undefined) slot.accountId = existing.accountId;
  return slot;
}

/** Slots 0..count-1, slot k from existing agent k with its tool type, else a Codex agent. */
export function buildRoster(projectId: string, count: number, existing: readonly Agent[]): Agent[] {
  const roster: Agent[] = [];
  for (let k = 0; k < count; k++) {
    const agent = existing[k];
    roster.push(buildRosterSlot(projectId, k, agent?.cliType ?? "codex", agent));
  }
  return roster;
}

/** Agent i of a fleet team size: a Codex agent in role i mod 8, enabled only among the first eight. */
export function fleetAgent(projectId: string, index: number): Agent {
  const role = ROLES[index % ROLES.length]!;
  return {
    id: newId(),
    projectId,
    name: `${role} ${index + 1}`,
    role,
    cliType: "codex",
    command: "codex",
    commandTemplate: oneShotTemplate("codex"),
    systemPrompt: "",
    maxInstances: 1,
    autoApprove: false,
    enabled: index < 8,
    status: "idle",
  };
}

export function fleetTeam(projectId: string, count: number): Agent[] {
  return Array.from({ length: count }, (_, i) => fleetAgent(projectId, i));
}
