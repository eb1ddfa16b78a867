// Hands the mirrored stores to the views. Views read with useStore/useStores and change stores
// only through calls; the change comes back as a store event and redraws them.

import {
  createContext,
  useCallback,
  useContext,
  useSyncExternalStore,
  type ReactNode,
} from 'react';

import type { StoresSource } from './mirror';
import type { StoreName, StoresState } from './records';

const StoresContext = createContext<StoresSource | undefined>(undefined);

export function StoresProvider({
  source,
  children,
}: {
  source: StoresSource;
  children: ReactNode;
}) {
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

// Whether the first snapshot is in: for a view that waits for it and reads nothing else, so that
// it does not redraw (and with it everything below) at every store event.
export function useStoresLoaded(): boolean {
  const source = useSource();
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  return useSyncExternalStore(subscribe, () => source.getState() !== undefined);
}

// One store's fields. A view redraws only when that store changes: a streaming answer changes
// the sessions store every frame, and the views of the other stores need not follow it. Views
// under the frame are drawn only once the snapshot is in, so this never answers undefined there.
export function useStore<K extends StoreName>(name: K): StoresState[K] {
  const source = useSource();
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  const fields = useSyncExternalStore(subscribe, () => source.getState()?.[name]);
  if (fields === undefined) throw new Error(`store ${name} read before the first snapshot`);
  return fields;
}

// The source itself, for a view that reads the stores once and does not follow them.
export function useStoresSource(): StoresSource {
  return useSource();
}

// The failure of the last snapshot attempt while there is nothing to show yet.
export function useStoresError(): string | undefined {
  const source = useSource();
  const subscribe = useCallback((listener: () => void) => source.subscribe(listener), [source]);
  return useSyncExternalStore(subscribe, () => source.getError?.());
}
