// Hands the mirrored stores to the views. Views read with useStore/useStores and change stores
// only through calls; the change comes back as a store event and redraws them.

import { createContext, useCallback, useContext, useSyncExternalStore, type ReactNode } from 'react';

import type { StoresSource } from './mirror';
import type { StoreName, StoresState } from './records';

const StoresContext = createContext<StoresSource | undefined>(undefined);

export function StoresProvider({ source, children }: { source: StoresSource; children: ReactNode }) {
  return <StoresContext.Provider value={source}>{children}</StoresContext.Provider>;
}

function useSource(): StoresSource {
  const source = useContext(StoresContext);
  if (!source) throw new Error('useStore outside of a StoresProvider');
  return source;
}

// Every store, or undefined before the first snapshot.
export function useStores(): StoresState | undefined {
  const source = useSource();
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  return useSyncExternalStore(subscribe, () => source.getState());
}

// One store's fields. Views under the frame are drawn only once the snapshot is in, so this
// never answers undefined there.
export function useStore<K extends StoreName>(name: K): StoresState[K] {
  const state = useStores();
  if (!state) throw new Error(`store ${name} read before the first snapshot`);
  return state[name];
}

// The failure of the last snapshot attempt while there is nothing to show yet.
export function useStoresError(): string | undefined {
  const source = useSource();
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  return useSyncExternalStore(subscribe, () => source.getError?.());
}
