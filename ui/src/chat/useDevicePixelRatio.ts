// The display's device pixels per CSS pixel, following changes (the window moved to another
// screen, the page zoomed): canvases are drawn at this scale to stay sharp.

import { useEffect, useState } from 'react';

function currentRatio(): number {
  return typeof window === 'undefined' ? 1 : window.devicePixelRatio || 1;
}

export function useDevicePixelRatio(): number {
  const [ratio, setRatio] = useState(currentRatio);
  useEffect(() => {
    if (typeof matchMedia !== 'function') return;
    // Matches while the ratio stays what it is now; a change ends the match.
    const query = matchMedia(`(resolution: ${ratio}dppx)`);
    const changed = () => setRatio(currentRatio());
    query.addEventListener?.('change', changed);
    return () => query.removeEventListener?.('change', changed);
  }, [ratio]);
  return ratio;
}
