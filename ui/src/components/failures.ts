// Failures the user should hear about: a call they caused that the host refused. Each becomes a
// toast (Toasts.tsx) with a title saying what failed and the host's text saying why, and a
// console line for whoever reads the developer tools. Kept outside React so that any handler,
// hook or table of calls can report without being handed a function.

import { failureText } from '../bridge/client';

export interface Toast {
  id: number;
  title: string;
  text: string;
  // How often the same failure was reported while this toast was up.
  count: number;
}

// How long a toast stays up unless clicked away (counted again when the failure repeats).
export const TOAST_MS = 6000;
// The newest few are shown; a burst of failures does not cover the window.
export const MAX_TOASTS = 4;

let toasts: readonly Toast[] = [];
let nextId = 1;
const timers = new Map<number, ReturnType<typeof setTimeout>>();
const listeners = new Set<() => void>();

function publish(next: readonly Toast[]): void {
  toasts = next;
  for (const listener of [...listeners]) listener();
}

function expireLater(id: number): void {
  clearTimeout(timers.get(id));
  timers.set(
    id,
    setTimeout(() => dismissToast(id), TOAST_MS),
  );
}

export function reportFailure(title: string, reason: unknown): void {
  const text = failureText(reason);
  console.error(title, text);
  // The same failure again (a slider dragged while the host refuses) counts up the toast that
  // is already there instead of stacking copies of it.
  const same = toasts.find((toast) => toast.title === title && toast.text === text);
  if (same) {
    publish(toasts.map((toast) => (toast === same ? { ...same, count: same.count + 1 } : toast)));
    expireLater(same.id);
    return;
  }
  const toast: Toast = { id: nextId++, title, text, count: 1 };
  const kept = toasts.slice(Math.max(0, toasts.length - MAX_TOASTS + 1));
  for (const dropped of toasts.slice(0, toasts.length - kept.length)) {
    clearTimeout(timers.get(dropped.id));
    timers.delete(dropped.id);
  }
  publish([...kept, toast]);
  expireLater(toast.id);
}

// A rejection handler for a call's promise: `callHost(…).catch(failureReporter('删除模型失败'))`.
export function failureReporter(title: string): (reason: unknown) => void {
  return (reason) => reportFailure(title, reason);
}

export function dismissToast(id: number): void {
  clearTimeout(timers.get(id));
  timers.delete(id);
  if (toasts.some((toast) => toast.id === id)) publish(toasts.filter((toast) => toast.id !== id));
}

// Takes every toast down (a page being left, and tests).
export function dismissAllToasts(): void {
  for (const timer of timers.values()) clearTimeout(timer);
  timers.clear();
  if (toasts.length > 0) publish([]);
}

export function getToasts(): readonly Toast[] {
  return toasts;
}

export function subscribeToasts(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
