import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { MAX_TOASTS, TOAST_MS, dismissAllToasts, reportFailure } from './failures';
import { Toasts } from './Toasts';

let consoleError: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  vi.useFakeTimers();
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  act(() => dismissAllToasts());
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const shown = () =>
  screen.queryAllByRole('alert').map((toast) => ({
    title: toast.querySelector('.toast-title')!.textContent,
    text: toast.querySelector('.toast-text')!.textContent,
  }));

function report(title: string, reason: unknown) {
  act(() => reportFailure(title, reason));
}

describe('failure toasts', () => {
  it.each([
    ['a text', '模型配置不存在', '模型配置不存在'],
    ['an Error', new Error('Call x.y not found'), 'Call x.y not found'],
  ])('show the title and the failure as %s, and write a console line', (_, reason, text) => {
    render(<Toasts />);
    report('切换模型失败', reason);
    expect(shown()).toEqual([{ title: '切换模型失败', text }]);
    expect(consoleError).toHaveBeenCalledWith('切换模型失败', text);
  });

  it('go on a click anywhere on them or on their cross, and by themselves after a while', () => {
    render(<Toasts />);
    report('删除模型失败', 'a');
    report('删除模型失败', 'b');
    report('删除模型失败', 'c');
    fireEvent.click(screen.getByText('a'));
    fireEvent.click(within(screen.getAllByRole('alert')[0]!).getByRole('button', { name: '关闭' }));
    expect(shown().map((toast) => toast.text)).toEqual(['c']);

    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(shown()).toHaveLength(1);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it('count a repeated failure on one toast, which stays up from the last time', () => {
    render(<Toasts />);
    report('保存失败', '磁盘已满');
    act(() => vi.advanceTimersByTime(TOAST_MS - 1000));
    report('保存失败', '磁盘已满');
    report('保存失败', '另一个原因');
    expect(shown().map((toast) => toast.title)).toEqual(['保存失败×2', '保存失败']);

    act(() => vi.advanceTimersByTime(TOAST_MS - 1));
    expect(shown()).toHaveLength(2);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual([]);
  });

  it('keep only the newest few of a burst', () => {
    render(<Toasts />);
    for (let i = 1; i <= MAX_TOASTS + 2; i++) report('发送消息失败', `第 ${i} 次`);
    expect(shown().map((toast) => toast.text)).toEqual(
      Array.from({ length: MAX_TOASTS }, (_, i) => `第 ${i + 3} 次`),
    );
    // The ones pushed out never come back, and the rest still go in time.
    act(() => vi.advanceTimersByTime(TOAST_MS));
    expect(shown()).toEqual([]);
  });
});
