import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { COPIED_MS, CopyButton } from './CopyButton';

const writeText = vi.fn<(text: string) => Promise<void>>();

beforeEach(() => {
  vi.useFakeTimers();
  writeText.mockReset();
  vi.stubGlobal('navigator', { clipboard: { writeText } });
});

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

const button = () => screen.getByRole('button', { name: '复制' });
const marked = () =>
  button().hasAttribute('data-copied') && screen.queryByTestId('copied') !== null;

async function click() {
  await act(async () => fireEvent.click(button()));
}

describe('CopyButton', () => {
  it('marks a copy for COPIED_MS, counted again from a second copy', async () => {
    writeText.mockResolvedValue(undefined);
    render(<CopyButton text="全文" label="复制" className="x" />);
    expect(button().title).toBe('复制');
    await click();
    expect(writeText).toHaveBeenCalledWith('全文');
    expect(marked()).toBe(true);

    act(() => vi.advanceTimersByTime(COPIED_MS / 2));
    await click();
    act(() => vi.advanceTimersByTime(COPIED_MS - 1));
    expect(marked()).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(marked()).toBe(false);
  });

  it('stays unmarked when the clipboard refuses', async () => {
    writeText.mockRejectedValue(new Error('denied'));
    render(<CopyButton text="全文" label="复制" className="x" />);
    await click();
    expect(marked()).toBe(false);
  });
});
