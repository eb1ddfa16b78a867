import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { fixedStores } from '../../bridge/mirror';
import type { ModelConfig } from '../../bridge/records';
import { StoresProvider } from '../../bridge/StoresProvider';
import { dismissAllToasts } from '../../components/failures';
import { Toasts } from '../../components/Toasts';
import { installFakeHost } from '../../test/fakeHost';
import { DEFAULT_SETTINGS, modelConfig, storesState } from '../../test/storesFixture';
import { ModelConfigPanel } from './ModelConfigPanel';

let host: ReturnType<typeof installFakeHost>;

beforeEach(() => {
  host = installFakeHost();
});

afterEach(() => {
  cleanup();
  act(() => dismissAllToasts());
  vi.restoreAllMocks();
  host.remove();
});

// A host that refuses every call with a text naming it.
function refusingHost() {
  host.remove();
  host = installFakeHost(({ call }) => Promise.reject(new Error(`${call}: 主程序拒绝了`)));
  vi.spyOn(console, 'error').mockImplementation(() => {});
}

// The calls the page made, but the one asking where keys are kept (made when the panel opens).
const changeCalls = () => host.calls.filter((c) => c.call !== 'config.keyStorage');

const toastTitles = () =>
  [...document.querySelectorAll('.toast')].map((toast) => [
    toast.querySelector('.toast-title')!.textContent,
    toast.querySelector('.toast-text')!.textContent,
  ]);

const modelA = modelConfig({
  id: 'a',
  name: 'Alpha',
  model: 'alpha-1',
  baseUrl: 'https://a.test/v1',
});
const modelB = modelConfig({
  id: 'b',
  name: 'Beta',
  model: 'beta-2',
  baseUrl: 'https://b.test',
  provider: 'anthropic',
  enabled: false,
});

function renderPanel(configs: ModelConfig[] = [], settings = DEFAULT_SETTINGS) {
  const onClose = vi.fn();
  render(
    <StoresProvider source={fixedStores(storesState({ config: { configs, settings } }))}>
      <ModelConfigPanel onClose={onClose} />
      <Toasts />
    </StoresProvider>,
  );
  return onClose;
}

function rowOf(name: string): HTMLElement {
  const row = screen.getByText(name).closest('li');
  if (!row) throw new Error(`no row for ${name}`);
  return row;
}

const field = (label: string | RegExp) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string | RegExp, value: string) =>
  fireEvent.change(field(label), { target: { value } });
const saveButton = () => screen.getByRole('button', { name: '保存' }) as HTMLButtonElement;

async function save() {
  fireEvent.click(saveButton());
  await waitFor(() => expect(screen.queryByRole('button', { name: '保存' })).toBeNull());
}

describe('ModelConfigPanel list', () => {
  it('says how to begin when there are no models', () => {
    renderPanel();
    expect(screen.getByText('暂无配置，点击「添加模型」开始')).toBeTruthy();
  });

  it('draws one row per model with its switch, and half opacity when disabled', () => {
    renderPanel([modelA, modelB]);
    const rows = screen.getAllByRole('listitem');
    expect(rows.map((row) => row.textContent)).toEqual([
      expect.stringContaining('Alphaalpha-1'),
      expect.stringContaining('Betabeta-2'),
    ]);
    const switchA = within(rowOf('Alpha')).getByRole('switch');
    const switchB = within(rowOf('Beta')).getByRole('switch');
    expect([switchA.title, switchA.getAttribute('aria-checked')]).toEqual(['点击禁用', 'true']);
    expect([switchB.title, switchB.getAttribute('aria-checked')]).toEqual(['点击启用', 'false']);
    expect(rowOf('Alpha').className).not.toContain('is-disabled');
    expect(rowOf('Beta').className).toContain('is-disabled');
  });

  it.each([
    ['点击启用', 'config.toggleEnabled'],
    ['删除', 'config.deleteConfig'],
  ])('"%s" calls %s with the row\'s id', async (label, name) => {
    renderPanel([modelA, modelB]);
    fireEvent.click(
      within(rowOf('Beta')).getByRole(label === '删除' ? 'button' : 'switch', { name: label }),
    );
    await waitFor(() => expect(host.argsOf(name)).toEqual([{ id: 'b' }]));
    expect(changeCalls()).toHaveLength(1);
  });

  it.each([
    ['点击启用', 'switch', '切换模型失败', 'config.toggleEnabled'],
    ['删除', 'button', '删除模型失败', 'config.deleteConfig'],
  ] as const)('tells a refused "%s" in a toast', async (label, role, title, name) => {
    refusingHost();
    renderPanel([modelA, modelB]);
    fireEvent.click(within(rowOf('Beta')).getByRole(role, { name: label }));
    await waitFor(() => expect(toastTitles()).toEqual([[title, `${name}: 主程序拒绝了`]]));
  });

  it('closes on the cross and on the backdrop, not on a click inside the panel', () => {
    const onClose = renderPanel([modelA]);
    fireEvent.click(screen.getByText('已配置模型'));
    const backdrop = screen.getByTestId('model-config-backdrop');
    // A press inside the panel that ends on the backdrop is no backdrop click.
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.click(backdrop);
    expect(onClose).not.toHaveBeenCalled();

    fireEvent.mouseDown(backdrop);
    fireEvent.click(backdrop);
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('ModelConfigPanel form', () => {
  it('adds a model with the defaults and what was typed, stored untrimmed', async () => {
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: '添加模型' }));
    expect(screen.getByRole('heading', { name: '添加模型' })).toBeTruthy();
    expect(screen.queryByRole('button', { name: '添加模型' })).toBeNull();

    type('模型显示名称', '  Mine  ');
    type('Base URL', 'http://localhost:8000/v1/');
    type('Model ID', 'qwen');
    await save();

    expect(host.argsOf('config.addConfig')).toEqual([
      {
        config: {
          name: '  Mine  ',
          icon: '🤖',
          provider: 'openai',
          baseUrl: 'http://localhost:8000/v1/',
          apiKey: '',
          model: 'qwen',
          color: '#7c6ff7',
          enabled: true,
          temperature: 0.7,
          maxTokens: 2048,
          systemPrompt: '',
          extraBody: '',
          useProxy: false,
          streamUsage: true,
        },
      },
    ]);
  });

  it('asks for usage counts by default, and the switch turns it off', async () => {
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: '添加模型' }));
    type('模型显示名称', 'Old server');
    type('Base URL', 'http://localhost:8000/v1');
    type('Model ID', 'old');
    const usage = screen.getByRole('switch', { name: '流式返回用量' });
    expect(usage.getAttribute('aria-checked')).toBe('true');
    fireEvent.click(usage);
    expect(usage.getAttribute('aria-checked')).toBe('false');
    await save();
    expect((host.argsOf('config.addConfig')[0] as { config: object }).config).toMatchObject({
      streamUsage: false,
    });
  });

  it.each([
    ['', 'https://x.test', 'm'],
    ['   ', 'https://x.test', 'm'],
    ['n', ' \t', 'm'],
    ['n', 'https://x.test', '  '],
  ])('keeps 保存 disabled for name %j, URL %j, model %j', (name, url, model) => {
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: '添加模型' }));
    type('模型显示名称', name);
    type('Base URL', url);
    type('Model ID', model);
    expect(saveButton().disabled).toBe(true);
  });

  it('editing A and then B shows B, and saving updates only B', async () => {
    renderPanel([modelA, modelB]);
    fireEvent.click(within(rowOf('Alpha')).getByRole('button', { name: '编辑' }));
    expect(field('模型显示名称').value).toBe('Alpha');
    type('模型显示名称', 'Alpha edited');

    fireEvent.click(within(rowOf('Beta')).getByRole('button', { name: '编辑' }));
    expect(screen.getByRole('heading', { name: '编辑模型' })).toBeTruthy();
    expect([field('模型显示名称').value, field('Base URL').value, field('Model ID').value]).toEqual(
      ['Beta', 'https://b.test', 'beta-2'],
    );
    type('Model ID', 'beta-3');
    await save();

    const updates = host.argsOf('config.updateConfig');
    expect(updates).toHaveLength(1);
    expect(updates[0]?.id).toBe('b');
    expect(updates[0]?.fields).toMatchObject({
      name: 'Beta',
      model: 'beta-3',
      provider: 'anthropic',
    });
    // The switch in the list may have changed `enabled` meanwhile; the form must not undo it.
    expect(updates[0]?.fields).not.toHaveProperty('enabled');
    expect(updates[0]?.fields).not.toHaveProperty('id');
  });

  it('the Custom preset empties the URL and highlights no format until one is chosen', async () => {
    renderPanel([modelA]);
    const formats = () =>
      ['OpenAI 兼容', 'Anthropic 原生'].map((name) =>
        screen.getByRole('button', { name }).getAttribute('aria-pressed'),
      );
    const editAlpha = () =>
      fireEvent.click(within(rowOf('Alpha')).getByRole('button', { name: '编辑' }));

    editAlpha();
    expect(formats()).toEqual(['true', 'false']);
    fireEvent.click(screen.getByRole('button', { name: 'Custom' }));
    expect(field('Base URL').value).toBe('');
    expect(formats()).toEqual(['false', 'false']);
    type('Base URL', 'https://own.test/v1');
    await save();

    editAlpha();
    fireEvent.click(screen.getByRole('button', { name: 'Custom' }));
    fireEvent.click(screen.getByRole('button', { name: 'OpenAI 兼容' }));
    expect(formats()).toEqual(['true', 'false']);
    type('Base URL', 'https://own.test/v1');
    await save();

    expect(host.argsOf('config.updateConfig').map((args) => args.fields)).toEqual([
      expect.objectContaining({
        provider: 'custom',
        baseUrl: 'https://own.test/v1',
        name: 'Alpha',
      }),
      expect.objectContaining({ provider: 'openai', baseUrl: 'https://own.test/v1' }),
    ]);
  });

  it('the Anthropic preset then "OpenAI 兼容" keeps the Anthropic URL with the OpenAI format', async () => {
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: '添加模型' }));
    type('模型显示名称', 'Claude');
    type('Model ID', 'claude-sonnet-4-6');
    type(/API Key/, 'sk-ant-1');
    fireEvent.click(screen.getByRole('button', { name: 'Anthropic' }));
    expect(
      screen.getByRole('button', { name: 'Anthropic 原生' }).getAttribute('aria-pressed'),
    ).toBe('true');
    fireEvent.click(screen.getByRole('button', { name: 'OpenAI 兼容' }));
    await save();

    expect(host.argsOf('config.addConfig')[0]?.config).toMatchObject({
      name: 'Claude',
      model: 'claude-sonnet-4-6',
      apiKey: 'sk-ant-1',
      baseUrl: 'https://api.anthropic.com',
      provider: 'openai',
    });
  });

  it('shows and masks the key with the eye button', () => {
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: '添加模型' }));
    expect(field(/API Key/).type).toBe('password');
    fireEvent.click(screen.getByRole('button', { name: '显示' }));
    expect(field(/API Key/).type).toBe('text');
    fireEvent.click(screen.getByRole('button', { name: '隐藏' }));
    expect(field(/API Key/).type).toBe('password');
  });

  it('picks an icon and a colour', async () => {
    renderPanel([modelA]);
    fireEvent.click(within(rowOf('Alpha')).getByRole('button', { name: '编辑' }));
    fireEvent.click(screen.getByRole('button', { name: '选择图标' }));
    expect(screen.getAllByRole('option')).toHaveLength(10);
    fireEvent.click(screen.getByRole('option', { name: '🦊' }));
    expect(screen.queryByRole('listbox')).toBeNull();
    fireEvent.click(screen.getByRole('radio', { name: '#f87171' }));
    expect(screen.getByRole('radio', { name: '#f87171' }).className).toContain('is-chosen');
    await save();
    expect(host.argsOf('config.updateConfig')[0]?.fields).toMatchObject({
      icon: '🦊',
      color: '#f87171',
    });
  });

  it.each([
    ['{', true],
    ['{"a": 1', true],
    ['', false],
    ['   ', true],
    ['\n', true],
    [' {"a": 1} ', false],
    ['{"chat_template_kwargs": {"enable_thinking": false}}', false],
  ])('extra parameters %j are marked invalid: %s', (text, invalid) => {
    renderPanel();
    fireEvent.click(screen.getByRole('button', { name: '添加模型' }));
    fireEvent.click(screen.getByRole('button', { name: '高级设置' }));
    type(/额外请求参数/, text);
    expect(field(/额外请求参数/).getAttribute('aria-invalid')).toBe(String(invalid));
    expect(screen.queryByText('JSON 格式不正确，保存时将被忽略') !== null).toBe(invalid);
  });

  it('reads Temperature as a decimal and Max Tokens as an integer, keeping the last number while a field is empty', async () => {
    renderPanel([modelA]);
    fireEvent.click(within(rowOf('Alpha')).getByRole('button', { name: '编辑' }));
    fireEvent.click(screen.getByRole('button', { name: '高级设置' }));
    type('Temperature', '1.3');
    type('Temperature', '');
    expect(field('Temperature').value).toBe('');
    type('Max Tokens', '4096');
    type(/System Prompt（可选/, 'Be brief.');
    type(/额外请求参数/, '{');
    await save();
    expect(host.argsOf('config.updateConfig')[0]?.fields).toMatchObject({
      temperature: 1.3,
      maxTokens: 4096,
      systemPrompt: 'Be brief.',
      extraBody: '{',
    });
  });

  it('keeps the form and the draft when the store refuses the save', async () => {
    host.remove();
    host = installFakeHost(() => Promise.reject('config.updateConfig: no configuration with id a'));
    renderPanel([modelA]);
    fireEvent.click(within(rowOf('Alpha')).getByRole('button', { name: '编辑' }));
    type('模型显示名称', 'Renamed');
    fireEvent.click(saveButton());
    expect((await screen.findByRole('alert')).textContent).toBe(
      'config.updateConfig: no configuration with id a',
    );
    expect(field('模型显示名称').value).toBe('Renamed');
    // Said where the user is looking, and only there.
    expect(toastTitles()).toEqual([]);
  });

  it('cancel discards the draft and brings back the add button', () => {
    renderPanel([modelA]);
    fireEvent.click(within(rowOf('Alpha')).getByRole('button', { name: '编辑' }));
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    expect(screen.queryByRole('heading', { name: '编辑模型' })).toBeNull();
    expect(screen.getByRole('button', { name: '添加模型' })).toBeTruthy();
    expect(changeCalls()).toEqual([]);
  });
});

describe('ModelConfigPanel global settings', () => {
  it.each([
    [0, '0（每轮独立）'],
    [3, '3 轮'],
    [10, '10 轮'],
  ])('reads %i context rounds as %j', (contextRounds, text) => {
    renderPanel([], { ...DEFAULT_SETTINGS, contextRounds });
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('tells a refused change in a toast and shows the stored value again', async () => {
    refusingHost();
    renderPanel([], { ...DEFAULT_SETTINGS, contextRounds: 2 });
    type('携带上下文轮数', '7');
    await waitFor(() =>
      expect(toastTitles()).toEqual([['保存失败', 'config.updateSettings: 主程序拒绝了']]),
    );
    expect(screen.getByText('2 轮')).toBeTruthy();
  });

  it('sends every change of the global prompt and the rounds', async () => {
    renderPanel();
    type('全局 System Prompt', 'Answer in English.');
    type('携带上下文轮数', '4');
    expect(screen.getByText('4 轮')).toBeTruthy();
    await waitFor(() =>
      expect(host.argsOf('config.updateSettings')).toEqual([
        { fields: { globalSystemPrompt: 'Answer in English.' } },
        { fields: { contextRounds: 4 } },
      ]),
    );
  });
});

describe('ModelConfigPanel API keys', () => {
  const withKey = modelConfig({ ...modelA, apiKey: 'sk-a...wxyz' });
  const inKeyring = modelConfig({ ...modelA, apiKey: '', apiKeyInKeyring: true });
  const editAlpha = () =>
    fireEvent.click(within(rowOf('Alpha')).getByRole('button', { name: '编辑' }));

  it.each([
    ['a masked key', withKey, 'sk-a...wxyz'],
    ['a key the keyring keeps, not read yet', inKeyring, '已保存在系统密钥环中'],
    ['no key', modelA, 'sk-...'],
  ])('an edit of a model with %s starts with an empty field', (_name, config, hint) => {
    renderPanel([config]);
    editAlpha();
    expect(field(/API Key/).value).toBe('');
    expect(field(/API Key/).placeholder).toBe(hint);
  });

  it.each([
    ['nothing typed: the stored key stays', () => {}, undefined],
    ['a new key typed', () => type(/API Key/, 'sk-new-key'), 'sk-new-key'],
    [
      'the stored key removed',
      () => fireEvent.click(screen.getByRole('button', { name: '移除已保存的密钥' })),
      '',
    ],
  ])('saving with %s', async (_name, edit, sent) => {
    renderPanel([withKey]);
    editAlpha();
    edit();
    await save();
    const fields = host.argsOf('config.updateConfig')[0]?.fields as Record<string, unknown>;
    if (sent === undefined) expect(fields).not.toHaveProperty('apiKey');
    else expect(fields.apiKey).toBe(sent);
  });

  it.each([
    [{ place: 'keyring', detail: 'the Secret Service' }, 'API 密钥保存在系统密钥环中'],
    [
      { place: 'dataFolder', detail: 'no D-Bus session bus' },
      'API 密钥保存在本机数据文件夹中（仅当前用户可读）',
    ],
  ])('says in one line where keys are kept: %j', async (storage, text) => {
    host.remove();
    host = installFakeHost(({ call }) => (call === 'config.keyStorage' ? storage : null));
    renderPanel();
    const line = await screen.findByTestId('key-place');
    expect(line.textContent).toBe(text);
    expect(line.getAttribute('title')).toBe(storage.detail);
  });
});
