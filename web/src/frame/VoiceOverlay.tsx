export function VoiceOverlay() {
  return null;
}
