import { useEffect, useState } from 'react';

import { announceReady } from '../bridge/client';
import { StoresMirror, type StoresSource } from '../bridge/mirror';
import { StoresProvider, useStoresError, useStoresLoaded } from '../bridge/StoresProvider';
import { StorageNotices } from '../components/StorageNotices';
import { Toasts } from '../components/Toasts';
import { RootView } from './RootView';
import './App.css';

// Draws the frame once the stores' first snapshot is in; until then a quiet wait (or why the
// host cannot be reached). Every view below reads the stores as already loaded, and follows
// only the stores it reads: the frame itself redraws only when the first snapshot comes in.
function Frame() {
  const loaded = useStoresLoaded();
  const error = useStoresError();
  if (!loaded) {
    return (
      <main className="app-wait" aria-busy={!error}>
        {error ? <p className="app-wait-error">{error}</p> : null}
      </main>
    );
  }
  return <RootView />;
}

// Tells the host the page is ready once the frame is on screen in its own typeface: whoever
// waits for the announcement (the desktop smoke run takes a snapshot then) sees what people see.
function useAnnounceWhenDrawn(drawn: boolean) {
  useEffect(() => {
    if (!drawn) return;
    let frame = 0;
    let live = true;
    void document.fonts.ready.then(() => {
      if (!live) return;
      frame = requestAnimationFrame(() => {
        frame = requestAnimationFrame(announceReady);
      });
    });
    return () => {
      live = false;
      cancelAnimationFrame(frame);
    };
  }, [drawn]);
}

function ReadyAnnouncer({ source }: { source: StoresSource }) {
  const [drawn, setDrawn] = useState(source.getState() !== undefined);
  useEffect(() => {
    if (drawn) return;
    return source.subscribe(() => {
      if (source.getState() !== undefined) setDrawn(true);
    });
  }, [source, drawn]);
  useAnnounceWhenDrawn(drawn);
  return null;
}

export function App({ source }: { source?: StoresSource }) {
  const [mirror] = useState<StoresSource>(() => source ?? new StoresMirror());
  useEffect(() => {
    if (!(mirror instanceof StoresMirror)) return;
    mirror.start();
    return () => mirror.stop();
  }, [mirror]);
  return (
    <StoresProvider source={mirror}>
      <ReadyAnnouncer source={mirror} />
      <Frame />
      <StorageNotices />
      <Toasts />
    </StoresProvider>
  );
}
