// One run of the workflow engine followed through its events: the events a call causes come
// before its answer, so those of a run whose id is not known yet are held until it is.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';

import { callHost } from '../bridge/calls';
import { onHostEvent } from '../bridge/client';
import { failureReporter } from '../components/failures';

export type RunData = Record<string, unknown>;

export function useEngineRun(onData: (data: RunData) => void, failedTitle: string) {
  const [runId, setRunId] = useState<string | null>(null);
  const handler = useRef(onData);
  useLayoutEffect(() => {
    handler.current = onData;
  });
  const active = useRef<string | null>(null);
  const waiting = useRef(false);
  const held = useRef<{ run: unknown; data: RunData }[]>([]);

  const handle = useCallback((data: RunData) => {
    handler.current(data);
    if (data.type !== 'end') return;
    active.current = null;
    setRunId(null);
  }, []);

  useEffect(
    () =>
      onHostEvent((event) => {
        if (event.type !== 'engine' || event.engine !== 'workflow') return;
        const data = (event.data ?? {}) as RunData;
        if (active.current !== null && event.run === active.current) handle(data);
        else if (waiting.current) held.current.push({ run: event.run, data });
      }),
    [handle],
  );

  const start = (answer: Promise<string>) => {
    active.current = null;
    waiting.current = true;
    held.current = [];
    answer.then(
      (id) => {
        waiting.current = false;
        active.current = id;
        setRunId(id);
        const mine = held.current.filter((entry) => entry.run === id);
        held.current = [];
        mine.forEach((entry) => {
          if (active.current === id) handle(entry.data);
        });
      },
      (error: unknown) => {
        waiting.current = false;
        failureReporter(failedTitle)(error);
      },
    );
  };
  const cancel = () => {
    if (runId) void callHost('workflows.cancel', { runId });
  };
  return { running: runId !== null, start, cancel };
}
