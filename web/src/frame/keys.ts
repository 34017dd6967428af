// Key labels: on Linux the Command key of the shortcuts is Control, and labels say so.
export const MOD_LABEL = "Ctrl+";

export function shortcutLabel(key: string): string {
  return `${MOD_LABEL}${key}`;
}
