// A field bound to a stored value. What the user types is shown at once and sent with a call;
// while any of those calls is on its way the field keeps showing what was typed (the store's
// answer for an earlier keystroke must not overwrite later ones, nor move the cursor). Once all
// have been answered the field shows the stored value again — which differs from what was typed
// only when the store changed it (a clamp, a normalisation).

import { useCallback, useLayoutEffect, useRef, useState } from 'react';

import { reportFailure } from '../components/failures';

export function useBoundValue<T>(
  stored: T,
  commit: (value: T) => Promise<unknown>,
): [T, (value: T) => void] {
  const [draft, setDraft] = useState<T>(stored);
  const [inFlight, setInFlight] = useState(0);
  // The latest commit, for the one `change` function the field keeps; handed over as each
  // drawing is committed, before any handler of it can run.
  const commitRef = useRef(commit);
  useLayoutEffect(() => {
    commitRef.current = commit;
  });

  const change = useCallback((value: T) => {
    setDraft(value);
    setInFlight((count) => count + 1);
    const settle = () => setInFlight((count) => count - 1);
    commitRef.current(value).then(settle, (text: unknown) => {
      reportFailure('保存失败', text);
      settle();
    });
  }, []);

  return [inFlight > 0 ? draft : stored, change];
}
