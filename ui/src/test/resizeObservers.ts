// A stand-in for the browser's resize observers in view tests.

import { act } from '@testing-library/react';
import { vi } from 'vitest';

// Resize observers as the browser runs them: after a layout that changed sizes (the returned
// function), each observer that observes something is told once; one that was disconnected is
// not. The observers read the sizes they need themselves: the entries they are given are empty.
export function fakeResizeObservers() {
  type Callback = (entries: ResizeObserverEntry[], observer: unknown) => void;
  const connected = new Set<{ notify: () => void; observed: Set<Element> }>();
  vi.stubGlobal(
    'ResizeObserver',
    class {
      private readonly entry: { notify: () => void; observed: Set<Element> };
      constructor(callback: Callback) {
        this.entry = { notify: () => callback([], this), observed: new Set() };
      }
      observe(element: Element) {
        this.entry.observed.add(element);
        connected.add(this.entry);
      }
      unobserve(element: Element) {
        this.entry.observed.delete(element);
      }
      disconnect() {
        connected.delete(this.entry);
      }
    },
  );
  return () =>
    act(() =>
      [...connected].forEach((observer) => {
        if (observer.observed.size > 0) observer.notify();
      }),
    );
}
