// A button that copies a text and shows a check mark for a while after. Every copy button of the
// page (a code block's, a message's) gives the same feedback for the same time.

import { Check, Copy } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';

// How long the check mark stays after a copy (counted again from a second copy).
export const COPIED_MS = 2000;

// Whether `text` was just copied, and the function that copies it. A refused clipboard leaves
// the mark off: there is nothing the user could do about it.
export function useCopy(text: string): [boolean, () => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  const copy = useCallback(() => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => {},
    );
  }, [text]);

  return [copied, copy];
}

export function CopyButton({
  text,
  label,
  className,
  size = 14,
}: {
  text: string;
  // The button's name and tooltip.
  label: string;
  className: string;
  size?: number;
}) {
  const [copied, copy] = useCopy(text);
  return (
    <button
      type="button"
      className={className}
      title={label}
      aria-label={label}
      data-copied={copied || undefined}
      onClick={copy}
    >
      {copied ? (
        <Check size={size} strokeWidth={2} aria-hidden data-testid="copied" />
      ) : (
        <Copy size={size} strokeWidth={2} aria-hidden />
      )}
    </button>
  );
}
