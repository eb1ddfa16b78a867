// The bench page: streams a text into one answer view and times each update, from the render
// call to a finished layout.
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';

import '../../../ui/src/theme/fonts';
import '../../../ui/src/theme/theme.css';
import { MessageContent, WholeMarkdown } from '../../../ui/src/chat/markdown/MessageContent';

interface Run {
  text: string;
  // The first measured update shows text.slice(0, from); each later one `step` more characters.
  from: number;
  step: number;
  mode: 'incremental' | 'whole';
}

declare global {
  interface Window {
    runBench: (run: Run) => number[];
  }
}

window.runBench = ({ text, from, step, mode }) => {
  const host = document.getElementById('root')!;
  host.replaceChildren();
  const root = createRoot(host);
  const View = mode === 'incremental' ? MessageContent : WholeMarkdown;
  const show = (end: number) => {
    flushSync(() => root.render(<View content={text.slice(0, end)} streaming />));
    return host.offsetHeight;
  };

  // The answer so far arrives as it would: in pieces, unmeasured.
  for (let end = Math.max(0, from - 40 * step); end < from; end += step * 10) show(end);
  const times: number[] = [];
  for (let end = from; end <= text.length; end += step) {
    const started = performance.now();
    show(end);
    times.push(performance.now() - started);
  }
  root.unmount();
  return times;
};
