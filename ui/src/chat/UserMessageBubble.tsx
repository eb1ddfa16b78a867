// The user's message of a round, cut when long, with a copy button and the time it was sent.

import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';

import { cutText } from './layout';
import { formatClock } from './metrics';

export const MESSAGE_CUT = 200;
const COPIED_MS = 1500;

export function UserMessageBubble({ text, timestamp }: { text: string; timestamp: number }) {
  const [expanded, setExpanded] = useState(false);
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const cut = cutText(text, MESSAGE_CUT);
  const shown = expanded || !cut.cut ? text : cut.text;

  const copy = () => {
    const clipboard = navigator.clipboard;
    if (!clipboard) return;
    clipboard.writeText(text).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {
        // The icon staying as it was is the whole report.
      },
    );
  };

  return (
    <div className="user-bubble">
      <button
        type="button"
        className="user-bubble-copy"
        title="复制消息"
        aria-label="复制消息"
        onClick={copy}
      >
        {copied ? (
          <Check size={13} strokeWidth={2.2} data-testid="copied" />
        ) : (
          <Copy size={13} strokeWidth={2} />
        )}
      </button>
      <div className="user-bubble-text">
        {shown}
        {cut.cut && !expanded ? <span className="user-bubble-more">…</span> : null}
      </div>
      {cut.cut ? (
        <button
          type="button"
          className="user-bubble-toggle"
          aria-expanded={expanded}
          onClick={() => setExpanded((was) => !was)}
        >
          {expanded ? '收起' : `展开全文（共 ${text.length} 字）`}
        </button>
      ) : null}
      <div className="user-bubble-time">{formatClock(timestamp)}</div>
    </div>
  );
}
