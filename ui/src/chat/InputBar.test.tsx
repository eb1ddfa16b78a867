import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';

import { fixedStores } from '../bridge/mirror';
import { StoresProvider } from '../bridge/StoresProvider';
import { installFakeHost } from '../test/fakeHost';
import { DEFAULT_SETTINGS, storesState } from '../test/storesFixture';
import { InputBar } from './InputBar';

let host: ReturnType<typeof installFakeHost> | undefined;

afterEach(() => {
  cleanup();
  host?.remove();
  host = undefined;
});

function renderBar({
  streaming = false,
  disabled = false,
  globalSystemPrompt = '',
}: { streaming?: boolean; disabled?: boolean; globalSystemPrompt?: string } = {}) {
  const onSend = vi.fn();
  const onStop = vi.fn();
  render(
    <StoresProvider
      source={fixedStores(
        storesState({ config: { settings: { ...DEFAULT_SETTINGS, globalSystemPrompt } } }),
      )}
    >
      <InputBar onSend={onSend} onStop={onStop} streaming={streaming} disabled={disabled} />
    </StoresProvider>,
  );
  const field = screen.getByPlaceholderText(
    '输入消息… (Enter 发送，Shift+Enter 换行)',
  ) as HTMLTextAreaElement;
  const type = (text: string) => fireEvent.change(field, { target: { value: text } });
  return { onSend, onStop, field, type };
}

describe('InputBar keys and sending', () => {
  it('sends the trimmed text on Enter and empties the field', () => {
    const { onSend, field, type } = renderBar();
    type('  \n 你好 \n ');
    const notPrevented = fireEvent.keyDown(field, { key: 'Enter' });
    expect(notPrevented).toBe(false); // no line break goes in
    expect(onSend).toHaveBeenCalledWith('你好');
    expect(field.value).toBe('');
  });

  it.each([
    ['Shift+Enter', { key: 'Enter', shiftKey: true }],
    ['Enter confirming an input method candidate', { key: 'Enter', isComposing: true }],
    ['Enter with the input method code', { key: 'Enter', keyCode: 229 }],
    ['another key', { key: 'a' }],
  ])('%s does not send', (_, key) => {
    const { onSend, field, type } = renderBar();
    type('你好');
    expect(fireEvent.keyDown(field, key)).toBe(true);
    expect(onSend).not.toHaveBeenCalled();
    expect(field.value).toBe('你好');
  });

  it.each([
    ['while a round streams', { streaming: true }, '你好'],
    ['with a blank text', {}, ' \n  \n'],
  ])('Enter %s keeps the text and sends nothing', (_, options, text) => {
    const { onSend, field, type } = renderBar(options);
    type(text);
    expect(fireEvent.keyDown(field, { key: 'Enter' })).toBe(false);
    expect(onSend).not.toHaveBeenCalled();
    expect(field.value).toBe(text);
  });

  it('the send button sends, and is disabled for a blank text', () => {
    const { onSend, type } = renderBar();
    const button = screen.getByRole('button', { name: '发送 (Enter)' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    type(' x ');
    expect(button.disabled).toBe(false);
    fireEvent.click(button);
    expect(onSend).toHaveBeenCalledWith('x');
  });

  it('without an enabled model the field and the send button are disabled', () => {
    const { field } = renderBar({ disabled: true });
    expect(field.disabled).toBe(true);
    expect(
      (screen.getByRole('button', { name: '发送 (Enter)' }) as HTMLButtonElement).disabled,
    ).toBe(true);
  });

  it('while streaming offers the stop button in place of send', () => {
    const { onStop } = renderBar({ streaming: true });
    expect(screen.queryByRole('button', { name: '发送 (Enter)' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: '停止生成' }));
    expect(onStop).toHaveBeenCalledTimes(1);
  });
});

describe('InputBar settings', () => {
  it.each([
    ['a short prompt whole', 'p'.repeat(80), `System: ${'p'.repeat(80)}`],
    ['a long prompt cut at 80', 'p'.repeat(81), `System: ${'p'.repeat(80)}…`],
  ])('previews %s', (_, prompt, text) => {
    renderBar({ globalSystemPrompt: prompt });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('shows no preview without a global prompt', () => {
    renderBar();
    expect(screen.queryByText(/^System: /)).toBeNull();
  });

  it('opens the parameter row and stores each change as a number', () => {
    host = installFakeHost();
    renderBar();
    expect(screen.queryByTestId('input-params')).toBeNull();
    const toggle = screen.getByRole('button', { name: '输入参数设置' });
    fireEvent.click(toggle);
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByText('3')).toBeTruthy();
    expect(screen.getByText('8px')).toBeTruthy();
    expect(screen.getByText('0.7')).toBeTruthy();

    const control = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
    fireEvent.change(control('每格 token 数'), { target: { value: '5' } });
    fireEvent.change(control('网格尺寸'), { target: { value: '12' } });
    fireEvent.change(control('Temperature'), { target: { value: '1.3' } });
    fireEvent.change(control('Max tokens'), { target: { value: '' } });
    fireEvent.change(control('Max tokens'), { target: { value: '4096' } });
    expect(host.argsOf('config.updateSettings')).toEqual([
      { fields: { tokensPerDot: 5 } },
      { fields: { dotSize: 12 } },
      { fields: { temperature: 1.3 } },
      { fields: { maxTokens: 4096 } },
    ]);

    fireEvent.click(toggle);
    expect(screen.queryByTestId('input-params')).toBeNull();
  });
});
