import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { CoachErrorGuard } from './CoachErrorGuard';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

function Broken(): never {
  throw new Error('Cannot read properties of undefined (reading "map")');
}

describe('CoachErrorGuard', () => {
  it('draws its child when nothing fails', () => {
    render(
      <CoachErrorGuard>
        <p>教练页面</p>
      </CoachErrorGuard>,
    );
    expect(screen.getByText('教练页面')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('replaces a failing child by the error panel whose button reloads', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const onReload = vi.fn();
    render(
      <div>
        <p>侧边栏</p>
        <CoachErrorGuard onReload={onReload}>
          <Broken />
        </CoachErrorGuard>
      </div>,
    );
    expect(screen.getByText('侧边栏')).toBeTruthy();
    expect(screen.getByRole('heading', { name: '教练模式数据加载失败' })).toBeTruthy();
    expect(
      screen.getByText('页面已被隔离保护，其他模式不受影响。重新加载会再次执行数据迁移。'),
    ).toBeTruthy();
    expect(screen.getByText('Cannot read properties of undefined (reading "map")')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '重新加载并迁移' }));
    expect(onReload).toHaveBeenCalledTimes(1);
  });
});
