// The user's message of a round, cut when long, with a copy button and the time it was sent.

import { useState } from 'react';

import { CopyButton } from '../components/CopyButton';
import { cutText } from './layout';
import { formatClock } from './metrics';

export const MESSAGE_CUT = 200;

export function UserMessageBubble({ text, timestamp }: { text: string; timestamp: number }) {
  const [expanded, setExpanded] = useState(false);

  const cut = cutText(text, MESSAGE_CUT);
  const shown = expanded || !cut.cut ? text : cut.text;

  return (
    <div className="user-bubble">
      <CopyButton text={text} label="复制消息" className="user-bubble-copy" size={13} />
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
