// Files the user exports and imports. In the desktop window the host shows GTK's own open and
// save dialogs and does the reading and writing (the page itself cannot reach the disk, and
// WebKitGTK has nowhere to put a blob download); in a browser of serve mode a download and the
// browser's file chooser do the same.

import { callHost } from '../bridge/calls';
import { isDesktop } from '../bridge/client';

export interface FileOffer {
  // The name the dialog or the download suggests; made safe here whatever the caller passes.
  fileName: string;
  text: string;
  mediaType: string;
  // The save dialog's title.
  title?: string;
}

// A suggested name must name a plain, visible file in the chosen folder, whatever the user
// called the thing being exported: path separators, control characters and a leading dot
// become "_"; everything else, non-ASCII included, stays. An empty name gives `fallback`.
// The host keeps the same rule (tests/shared_cases/safe_file_names.json holds both to it).
export function safeFileName(name: string, fallback: string): string {
  if (name === '') return fallback;
  // eslint-disable-next-line no-control-regex
  const plain = name.replace(/[/\\\u0000-\u001f\u007f]/g, '_');
  return plain.startsWith('.') ? `_${plain.slice(1)}` : plain;
}

function download({ fileName, text, mediaType }: FileOffer): void {
  const url = URL.createObjectURL(new Blob([text], { type: mediaType }));
  const link = document.createElement('a');
  link.href = url;
  link.download = safeFileName(fileName, 'download');
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

// Offers the text as a file. Resolves true once it is written (always true for a download,
// which the browser finishes on its own), false when the user cancelled the dialog; rejects
// with the host's text when the file could not be written.
export async function saveTextFile(offer: FileOffer): Promise<boolean> {
  if (!isDesktop()) {
    download(offer);
    return true;
  }
  const saved = await callHost('host.saveFile', {
    suggestedName: safeFileName(offer.fileName, 'download'),
    text: offer.text,
    title: offer.title ?? '导出',
  });
  return saved !== null;
}

// Lets the user pick a file and gives its text, or null when they cancelled. `extensions`
// (".json") narrow the choice. Rejects with the host's text when the file could not be read.
export async function openTextFile(
  options: { title?: string; extensions?: string[] } = {},
): Promise<string | null> {
  const extensions = options.extensions ?? [];
  if (isDesktop()) {
    const opened = await callHost('host.openFile', {
      title: options.title ?? '导入',
      extensions,
    });
    return opened?.text ?? null;
  }
  return chooseInBrowser(extensions);
}

function chooseInBrowser(extensions: string[]): Promise<string | null> {
  return new Promise((resolve, reject) => {
    const chooser = document.createElement('input');
    chooser.type = 'file';
    chooser.accept = extensions.join(',');
    chooser.addEventListener('change', () => {
      const file = chooser.files?.[0];
      if (!file) return resolve(null);
      file.text().then(resolve, () => reject(new Error(`无法读取文件：${file.name}`)));
    });
    chooser.addEventListener('cancel', () => resolve(null));
    chooser.click();
  });
}
