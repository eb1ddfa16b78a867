// The export button of a chat in the sidebar: a small menu of the two files a chat makes,
// Markdown to read and JSON to keep. The file goes through the save dialog in the desktop window
// and as a download in a browser. The menu is drawn over the page, not inside the list: the
// list's row groups contain their paint and would clip it.

import { Download } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';

import { callHost } from '../bridge/calls';
import { failureReporter } from '../components/failures';
import { saveTextFile } from '../components/files';

const FORMATS = [
  { format: 'md', label: '导出为 Markdown' },
  { format: 'json', label: '导出为 JSON' },
] as const;

async function exportChat(id: string, format: 'md' | 'json'): Promise<void> {
  const file = await callHost('sessions.export', { id, format });
  await saveTextFile({ ...file, title: '导出对话' });
}

export function ItemExportMenu({ id }: { id: string }) {
  // Where the menu opens: below the button's right edge, in page coordinates.
  const [at, setAt] = useState<{ top: number; right: number } | null>(null);
  const open = at !== null;
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const setOpen = (opening: boolean) => {
    const rect = button.current?.getBoundingClientRect();
    setAt(opening && rect ? { top: rect.bottom + 4, right: window.innerWidth - rect.right } : null);
  };
  useEffect(() => {
    if (!open) return;
    const closeOutside = (event: MouseEvent) => {
      const target = event.target as Node;
      if (!menu.current?.contains(target) && !button.current?.contains(target)) setOpen(false);
    };
    const closeOnEscape = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', closeOutside);
    document.addEventListener('keydown', closeOnEscape);
    return () => {
      document.removeEventListener('mousedown', closeOutside);
      document.removeEventListener('keydown', closeOnEscape);
    };
  }, [open]);
  return (
    <div className={`sidebar-item-export${open ? ' is-open' : ''}`}>
      <button
        ref={button}
        type="button"
        className="sidebar-item-action"
        title="导出"
        aria-label="导出"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <Download size={14} strokeWidth={1.8} />
      </button>
      {at
        ? createPortal(
            <div
              ref={menu}
              className="sidebar-item-menu"
              role="menu"
              style={{ top: at.top, right: at.right }}
            >
              {FORMATS.map(({ format, label }) => (
                <button
                  key={format}
                  type="button"
                  role="menuitem"
                  onClick={() => {
                    setOpen(false);
                    exportChat(id, format).catch(failureReporter('导出对话失败'));
                  }}
                >
                  {label}
                </button>
              ))}
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}
