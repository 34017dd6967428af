// Components whose code is fetched the first time they render, so the start of the page parses
// only what the first screen shows. Until the code is there the place stays empty; the chunks
// come from the same embedded assets as the entry script.
import { lazy, Suspense, type ComponentType } from "react";

export function onDemand<P extends object>(load: () => Promise<ComponentType<P>>): ComponentType<P> {
  const Loaded = lazy(async () => ({ default: await load() }));
  function OnDemand(props: P) {
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  return OnDemand;
}
