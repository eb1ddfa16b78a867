// What the user must know about the data folder, at the top of the window: saved data that
// could not be read, a run that saves nothing, a change that cannot be saved for now. A notice
// stays until the core drops it (the change is saved again) or the user closes it; a closed
// notice comes back when its text changes.

import { AlertTriangle, X } from 'lucide-react';
import { useState } from 'react';

import type { StorageNotice } from '../bridge/calls';
import { useEngineState, type EngineDefinition } from '../bridge/engines';
import './StorageNotices.css';

interface StorageState {
  notices: StorageNotice[];
}

function readNotices(value: unknown): StorageState {
  const list = (value as { notices?: unknown } | null)?.notices;
  if (!Array.isArray(list)) return { notices: [] };
  const notices = list.filter(
    (n): n is StorageNotice =>
      typeof n === 'object' &&
      n !== null &&
      typeof (n as StorageNotice).title === 'string' &&
      typeof (n as StorageNotice).text === 'string',
  );
  return { notices };
}

export const STORAGE_ENGINE: EngineDefinition<StorageState> = {
  engine: 'storage',
  stateCall: 'storage.state',
  initial: { notices: [] },
  read: readNotices,
  // Every event carries the whole list.
  reduce: (_state, { data }) => readNotices(data),
};

function keyOf(notice: StorageNotice): string {
  return `${notice.kind}\u0000${notice.record}\u0000${notice.text}`;
}

export function StorageNotices() {
  const { notices } = useEngineState(STORAGE_ENGINE);
  const [closed, setClosed] = useState<ReadonlySet<string>>(new Set());
  const shown = notices.filter((notice) => !closed.has(keyOf(notice)));
  if (shown.length === 0) return null;
  return (
    <div className="storage-notices">
      {shown.map((notice) => (
        <div key={keyOf(notice)} className="storage-notice" role="alert">
          <AlertTriangle className="storage-notice-icon" size={16} strokeWidth={2} aria-hidden />
          <div className="storage-notice-body">
            <div className="storage-notice-title">{notice.title}</div>
            <div className="storage-notice-text">{notice.text}</div>
          </div>
          <button
            type="button"
            className="storage-notice-close"
            title="关闭"
            aria-label="关闭"
            onClick={() => setClosed((was) => new Set(was).add(keyOf(notice)))}
          >
            <X size={14} strokeWidth={2} />
          </button>
        </div>
      ))}
    </div>
  );
}
