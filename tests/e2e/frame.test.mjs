// The application frame in a browser, as people use it: the sidebar with its four modes, the
// theme that outlives a restart, and the model configuration panel. Everything is found by the
// texts and tooltips people see; every test starts on an empty data folder.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  Cleanup,
  eventually,
  launchBrowser,
  makeTempDir,
  removeTempDir,
  startServer,
} from './harness.mjs';

const MODES = [
  { label: '对话', newLabel: '新对话', emptyText: '暂无对话', itemLabel: '新对话' },
  { label: '教练', newLabel: '新优化任务', emptyText: '暂无优化任务', itemLabel: '新提示词优化' },
  { label: '智能体开发', newLabel: '新建智能体', emptyText: '暂无智能体', itemLabel: '新智能体' },
  { label: '工作流编排', newLabel: '新建工作流', emptyText: '暂无工作流', itemLabel: '新工作流' },
];

const browserCleanup = new Cleanup();
let context;

before(async () => {
  context = await launchBrowser(browserCleanup);
});

after(() => browserCleanup.run());

// One test on a fresh data folder, its own server and its own page; all of it goes away
// however the test ends.
function appTest(name, body) {
  test(name, async () => {
    const cleanup = new Cleanup();
    try {
      const root = makeTempDir();
      cleanup.add(() => removeTempDir(root));
      const dataDir = join(root, 'data');
      const app = { dataDir, cleanup };
      app.server = await startServer(dataDir);
      cleanup.add(() => app.server.stop());
      app.page = await openFrame(app.server, cleanup);
      await body(app);
    } finally {
      await cleanup.run();
    }
  });
}

async function openFrame(server, cleanup) {
  const page = await context.newPage();
  cleanup.add(() => page.close());
  const response = await page.goto(server.url);
  assert.equal(response.status(), 200);
  // The frame is drawn once the stores' first snapshot is in.
  await sidebar(page).getByRole('button', { name: '模型配置' }).waitFor();
  return page;
}

// --- what the tests look at ---------------------------------------------------------------------

function sidebar(page) {
  return page.getByRole('navigation');
}

function modeButton(page, label) {
  return sidebar(page).getByRole('button', { name: label, exact: true });
}

// The new button comes before the list, whose items may carry the same text ("新对话").
function newButton(page, label) {
  return sidebar(page).getByRole('button', { name: label, exact: true }).first();
}

function items(page) {
  return sidebar(page).getByRole('listitem');
}

async function itemTexts(page) {
  return (await items(page).allInnerTexts()).map((text) => text.trim());
}

async function expectItems(page, expected) {
  await eventually(`sidebar items ${JSON.stringify(expected)}`, () => itemTexts(page), (texts) =>
    sameList(texts, expected),
  );
}

function sameList(a, b) {
  return a.length === b.length && a.every((value, i) => value === b[i]);
}

// Playwright counts a transparent element as visible; the delete button is shown to the pointer
// by its opacity, so that is taken into account too.
async function shownToPointer(locator) {
  if (!(await locator.isVisible())) return false;
  return locator.evaluate((element) => {
    let opacity = 1;
    for (let e = element; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    return opacity > 0.5 && getComputedStyle(element).visibility !== 'hidden';
  });
}

async function hasDarkClass(page) {
  return page.evaluate(() => document.documentElement.classList.contains('dark'));
}

function configPanel(page) {
  return page.getByRole('dialog', { name: '模型配置' });
}

async function openConfigPanel(page) {
  await sidebar(page).getByRole('button', { name: '模型配置' }).click();
  const panel = configPanel(page);
  await panel.waitFor();
  return panel;
}

function field(panel) {
  return {
    name: panel.getByPlaceholder('模型显示名称'),
    baseUrl: panel.getByLabel('Base URL'),
    model: panel.getByLabel('Model ID'),
    save: panel.getByRole('button', { name: '保存' }),
  };
}

function modelRow(panel, name) {
  return panel.getByRole('listitem').filter({ hasText: name });
}

// Adds a model through the form; `preset` is a provider button's label.
async function addModel(panel, { name, model, preset = 'OpenAI' }) {
  await panel.getByRole('button', { name: '添加模型' }).click();
  const f = field(panel);
  await f.name.fill(name);
  await panel.getByRole('button', { name: preset, exact: true }).click();
  await f.model.fill(model);
  await f.save.click();
  await modelRow(panel, name).waitFor();
}

async function isPressed(locator) {
  return (await locator.getAttribute('aria-pressed')) === 'true';
}

// --- the sidebar --------------------------------------------------------------------------------

describe('sidebar', () => {
  appTest('the first start makes exactly one chat session, also as stored', async ({ page }) => {
    await expectItems(page, ['新对话']);
    // A new run of the page sees what the first one stored: one session, not one per drawing.
    await page.reload();
    await sidebar(page).getByRole('button', { name: '模型配置' }).waitFor();
    await expectItems(page, ['新对话']);
  });

  appTest('each mode shows its new button and its list', async ({ page }) => {
    await expectItems(page, ['新对话']);
    for (const mode of MODES.slice(1)) {
      await modeButton(page, mode.label).click();
      await newButton(page, mode.newLabel).waitFor();
      await sidebar(page).getByText(mode.emptyText, { exact: true }).waitFor();
      assert.equal(await items(page).count(), 0, mode.label);
    }
    // Back in the chat its session is still there.
    await modeButton(page, '对话').click();
    await newButton(page, '新对话').waitFor();
    await expectItems(page, ['新对话']);
  });

  appTest('items are created and deleted in every mode', async ({ page }) => {
    for (const mode of MODES) {
      await modeButton(page, mode.label).click();
      const before = await itemTexts(page);
      await newButton(page, mode.newLabel).click();
      await eventually(`a new item in ${mode.label}`, () => itemTexts(page), (texts) =>
        texts.length === before.length + 1 && texts.includes(mode.itemLabel),
      );

      // Delete every item: the trash shows only under the pointer, and needs no confirmation.
      while ((await items(page).count()) > 0) {
        const item = items(page).first();
        const trash = item.getByRole('button', { name: '删除' });
        // The item below a deleted one moves up under the pointer: move it away first.
        await page.mouse.move(0, 0);
        await eventually(`${mode.label}: trash hidden without the pointer`, () =>
          shownToPointer(trash).then((shown) => !shown),
        );
        await item.hover();
        await eventually(`${mode.label}: trash under the pointer`, () => shownToPointer(trash));
        const count = await items(page).count();
        await trash.click();
        await eventually(`${mode.label}: one item fewer`, () => items(page).count(), (n) =>
          n === count - 1,
        );
      }
      await sidebar(page).getByText(mode.emptyText, { exact: true }).waitFor();
    }
  });
});

// --- the theme ----------------------------------------------------------------------------------

describe('theme', () => {
  // The theme button names the theme it switches to.
  const THEMES = [
    { theme: 'dark', dark: true, button: '浅色主题', other: '深色主题' },
    { theme: 'light', dark: false, button: '深色主题', other: '浅色主题' },
  ];

  async function expectTheme(page, { theme, dark, button, other }) {
    await sidebar(page).getByRole('button', { name: button }).waitFor();
    await eventually(`the ${theme} colours`, () => hasDarkClass(page), (d) => d === dark);
    assert.equal(await sidebar(page).getByRole('button', { name: other }).count(), 0);
  }

  appTest('the theme button switches both ways and the choice survives a restart', async (app) => {
    let page = app.page;
    // A new data folder starts light.
    await expectTheme(page, THEMES[1]);
    // Each choice in turn, then the same data folder under a new server (new port, new token)
    // and a new page. Light after a restart is the telling case: the page starts dark.
    for (const target of THEMES) {
      await sidebar(page).getByRole('button', { name: target.other }).click();
      await expectTheme(page, target);
      const status = await app.server.stop();
      assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null });
      app.server = await startServer(app.dataDir);
      page = await openFrame(app.server, app.cleanup);
      await expectTheme(page, target);
    }
  });
});

// --- the model configuration panel --------------------------------------------------------------

describe('model configuration', () => {
  appTest('a model from the Anthropic preset switched to the OpenAI format', async ({ page }) => {
    const panel = await openConfigPanel(page);
    await panel.getByText('暂无配置，点击「添加模型」开始').waitFor();
    await panel.getByRole('button', { name: '添加模型' }).click();
    const f = field(panel);
    await f.name.fill('Claude 经由兼容接口');
    await panel.getByRole('button', { name: 'Anthropic', exact: true }).click();
    const anthropicUrl = await f.baseUrl.inputValue();
    // The provider's own host, and no path: requests add "/v1/messages" themselves.
    assert.match(anthropicUrl, /^https:\/\/[^/]*anthropic[^/]*$/);
    const openai = panel.getByRole('button', { name: 'OpenAI 兼容' });
    const anthropic = panel.getByRole('button', { name: 'Anthropic 原生' });
    assert.equal(await isPressed(anthropic), true);
    await f.model.fill('claude-sonnet-4-6');
    await openai.click();
    assert.equal(await isPressed(openai), true);
    assert.equal(await isPressed(anthropic), false);
    await f.save.click();

    const row = modelRow(panel, 'Claude 经由兼容接口');
    await row.getByText('claude-sonnet-4-6', { exact: true }).waitFor();
    await f.name.waitFor({ state: 'detached' });

    await row.getByRole('button', { name: '编辑' }).click();
    await panel.getByText('编辑模型', { exact: true }).waitFor();
    assert.equal(await f.name.inputValue(), 'Claude 经由兼容接口');
    assert.equal(await f.baseUrl.inputValue(), anthropicUrl);
    assert.equal(await f.model.inputValue(), 'claude-sonnet-4-6');
    assert.equal(await isPressed(openai), true);
    assert.equal(await isPressed(anthropic), false);
  });

  appTest('a name of only spaces cannot be saved', async ({ page }) => {
    const panel = await openConfigPanel(page);
    await panel.getByRole('button', { name: '添加模型' }).click();
    const f = field(panel);
    await f.baseUrl.fill('http://127.0.0.1:9/v1');
    await f.model.fill('m');
    // Each step flips the state, so waiting for it cannot pass on the previous one's.
    for (const [name, enabled] of [
      ['x', true],
      ['   ', false],
      ['  x  ', true],
      ['', false],
    ]) {
      await f.name.fill(name);
      const state = enabled ? 'enabled' : 'disabled';
      await eventually(`save ${state} with the name ${JSON.stringify(name)}`, () =>
        f.save.isEnabled().then((e) => e === enabled),
      );
    }
  });

  appTest('extra request parameters that are not JSON are marked', async ({ page }) => {
    const panel = await openConfigPanel(page);
    await panel.getByRole('button', { name: '添加模型' }).click();
    await panel.getByRole('button', { name: '高级设置' }).click();
    const extra = panel.getByLabel('额外请求参数');
    const message = panel.getByText('JSON 格式不正确，保存时将被忽略');
    for (const [text, marked] of [
      ['{', true],
      ['', false],
      ['{"a": 1}', false],
    ]) {
      await extra.fill(text);
      await message.waitFor({ state: marked ? 'visible' : 'detached' });
    }
  });

  appTest('editing one model, then another, saves only the second', async ({ page }) => {
    const panel = await openConfigPanel(page);
    await addModel(panel, { name: '模型 A', model: 'model-a' });
    await addModel(panel, { name: '模型 B', model: 'model-b', preset: 'DeepSeek' });
    const f = field(panel);

    await modelRow(panel, '模型 A').getByRole('button', { name: '编辑' }).click();
    await eventually('A in the form', () => f.name.inputValue(), (v) => v === '模型 A');
    await f.model.fill('typed-into-a');

    await modelRow(panel, '模型 B').getByRole('button', { name: '编辑' }).click();
    await eventually('B in the form', () => f.name.inputValue(), (v) => v === '模型 B');
    assert.equal(await f.model.inputValue(), 'model-b');
    await f.model.fill('model-b2');
    await f.save.click();

    await modelRow(panel, '模型 B').getByText('model-b2', { exact: true }).waitFor();
    await modelRow(panel, '模型 A').getByText('model-a', { exact: true }).waitFor();
    await modelRow(panel, '模型 A').getByRole('button', { name: '编辑' }).click();
    await eventually('A in the form', () => f.name.inputValue(), (v) => v === '模型 A');
    assert.equal(await f.model.inputValue(), 'model-a');
  });
});
