// A titled part of a card that opens and closes with its title button (open at first unless
// told otherwise). A closed section draws nothing of its body.

import { ChevronDown } from 'lucide-react';
import { useId, useState, type ReactNode } from 'react';

import './CollapsibleSection.css';

export function CollapsibleSection({
  title,
  note,
  defaultOpen = true,
  children,
}: {
  title: string;
  note?: string;
  defaultOpen?: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(defaultOpen);
  const bodyId = useId();
  return (
    <section className={`collapsible${open ? ' is-open' : ''}`}>
      <button
        type="button"
        className="collapsible-title"
        aria-expanded={open}
        aria-controls={bodyId}
        onClick={() => setOpen((was) => !was)}
      >
        <ChevronDown className="collapsible-chevron" size={14} strokeWidth={2} aria-hidden />
        <span className="collapsible-label">{title}</span>
        {note ? <span className="collapsible-note">{note}</span> : null}
      </button>
      {open ? (
        <div id={bodyId} className="collapsible-body">
          {children}
        </div>
      ) : null}
    </section>
  );
}
