// Said on the first screens while the saved workspace is still loading (a slow database start):
// what the user does meanwhile is kept, and the restored workspace joins it when it lands.
import { Loader2 } from "lucide-react";
import { useSaveStatus } from "../store/saveStatus";

export const LOADING_TEXT = "Loading your saved workspace…";

export function LoadingNotice() {
  const loaded = useSaveStatus((s) => s.loaded);
  if (loaded) return null;
  return (
    <div className="tn-muted tn-loading-notice" role="status" data-loading-workspace>
      <Loader2 size={12} className="tn-spin" aria-hidden /> {LOADING_TEXT}
    </div>
  );
}
