import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';

import { installFakeHost } from '../test/fakeHost';
import { StorageNotices } from './StorageNotices';

let removeHost: (() => void) | undefined;

afterEach(() => {
  cleanup();
  removeHost?.();
  removeHost = undefined;
});

const unread = {
  kind: 'unread',
  record: '',
  title: '部分已保存的数据无法读取',
  text: 'the record "kivotra-config" (it is not JSON); a copy is kept in /d/kivotra.db.damaged-1',
};
const failing = (text: string) => ({
  kind: 'failing',
  record: 'kivotra-sessions',
  title: '无法保存更改',
  text,
});

function push(notices: unknown[]) {
  act(() =>
    window.__kivotraEvent?.({ type: 'engine', engine: 'storage', run: '', data: { notices } }),
  );
}

const titles = () =>
  screen.queryAllByRole('alert').map((n) => n.querySelector('.storage-notice-title')!.textContent);

describe('StorageNotices', () => {
  it('shows what the core says, follows its events, and a closed notice returns with a new text', async () => {
    removeHost = installFakeHost(({ call }) =>
      call === 'storage.state' ? { notices: [unread] } : null,
    ).remove;
    render(<StorageNotices />);
    await screen.findByText('部分已保存的数据无法读取');
    expect(screen.getByText(unread.text)).toBeTruthy();

    push([unread, failing('disk full')]);
    expect(titles()).toEqual(['部分已保存的数据无法读取', '无法保存更改']);

    fireEvent.click(screen.getAllByRole('button', { name: '关闭' })[1]!);
    expect(titles()).toEqual(['部分已保存的数据无法读取']);
    push([unread, failing('disk full')]);
    expect(titles()).toEqual(['部分已保存的数据无法读取']);
    push([unread, failing('disk still full')]);
    expect(titles()).toEqual(['部分已保存的数据无法读取', '无法保存更改']);

    // Saved again: the core drops it.
    push([unread]);
    expect(titles()).toEqual(['部分已保存的数据无法读取']);
  });

  it('draws nothing for no notices or an answer of the wrong shape', async () => {
    removeHost = installFakeHost(() => ({ notices: 'nope' })).remove;
    const { container } = render(<StorageNotices />);
    await act(async () => {});
    expect(container.innerHTML).toBe('');
    push([{ kind: 'unread' }]);
    expect(container.innerHTML).toBe('');
  });
});
