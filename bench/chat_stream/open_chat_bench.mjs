// Opening a stored chat: how long the page is held when a user clicks a chat of dozens of long
// answers in the sidebar, in headless Chromium against `kivotra serve` with a 20 MB history
// (the chat streaming benchmark's). Prints figures and never fails on them.
//
//   node bench/chat_stream/open_chat_bench.mjs --build build/test [--history-mb 20] [--chats 5]
//     [--profile]   also name the page's hottest functions while it opens the largest chat
//
// Each of the largest chats is opened in turn from the sidebar. For each: the time from the
// click to the first frame drawn with its cards, the longest task and all long tasks (over
// 50 ms) of the page's main thread in the three seconds after the click, and how many answers
// were drawn as Markdown at that first frame and three seconds later (the others show their
// plain text until they come near the view).

import { mkdirSync, copyFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';

import {
  Cleanup,
  launchBrowser,
  makeTempDir,
  removeTempDir,
  startServer,
} from '../../tests/e2e/harness.mjs';
import { seedDatabase } from './history_db.mjs';
import { profileHotspots } from './trace_summary.mjs';

const { values: args } = parseArgs({
  options: {
    build: { type: 'string' },
    'history-mb': { type: 'string', default: '20' },
    chats: { type: 'string', default: '5' },
    profile: { type: 'boolean', default: false },
  },
});
if (!args.build) {
  console.error('usage: node bench/chat_stream/open_chat_bench.mjs --build BUILD_DIR');
  process.exit(2);
}
process.env.KIVOTRA_BINARY = join(args.build, 'kivotra');
const HISTORY_MB = Number(args['history-mb']);
const CHATS = Number(args.chats);
const SETTLE_MS = 3000;
const READY_MS = 240_000;

const configs = Array.from({ length: 8 }, (_, i) => ({
  id: `bench-model-${i + 1}`,
  name: `Model ${i + 1}`,
  provider: 'openai',
  baseUrl: 'http://127.0.0.1:9/v1',
  apiKey: 'sk-bench',
  model: `bench-${i + 1}`,
  enabled: true,
}));

// In the page: scrolls the sidebar to the chat at `index` (a long list makes its rows when it
// comes near them).
async function scrollToChat(index) {
  const group = document.querySelectorAll('.sidebar-group')[Math.floor(index / 24)];
  group?.scrollIntoView({ block: 'center' });
  for (let i = 0; i < 300; i++) {
    if (group?.querySelectorAll('.sidebar-item-main')[index % 24]) return;
    await new Promise((resolve) => requestAnimationFrame(resolve));
  }
}

// In the page: clicks the sidebar's chat at `index`, and resolves once a frame with its
// `answers` cards has been drawn.
function openChat({ index, answers }) {
  window.__longTasks = [];
  // The cards of the chat shown before are told apart from the new ones by a mark.
  for (const card of document.querySelectorAll('article.response-card')) card.dataset.before = '';
  const group = document.querySelectorAll('.sidebar-group')[Math.floor(index / 24)];
  const started = performance.now();
  group.querySelectorAll('.sidebar-item-main')[index % 24].click();
  return new Promise((resolve) => {
    const check = () => {
      const cards = document.querySelectorAll('article.response-card');
      const before = document.querySelectorAll('article.response-card[data-before]');
      if (cards.length < answers || before.length > 0) {
        requestAnimationFrame(check);
        return;
      }
      // The frame after the one whose callbacks saw the cards: they have been painted.
      requestAnimationFrame(() => resolve({ started, firstFrameMs: performance.now() - started }));
    };
    requestAnimationFrame(check);
  });
}

function answersDrawn() {
  const boxes = document.querySelectorAll('.response-content .md-content');
  return [...boxes].filter((box) => !box.classList.contains('md-plain')).length;
}

function longTasksSince(started) {
  return window.__longTasks.filter((task) => task.end > started).map((task) => task.duration);
}

const cleanup = new Cleanup();
try {
  const root = makeTempDir('kivotra-openbench-');
  cleanup.add(() => removeTempDir(root));
  const seed = seedDatabase(root, configs, HISTORY_MB);
  const dataDir = join(root, 'data');
  mkdirSync(dataDir, { mode: 0o700 });
  copyFileSync(seed.db, join(dataDir, 'kivotra.db'));
  console.log(
    `opening stored chats: history ${(seed.bytes / 1024 / 1024).toFixed(1)} MB, ` +
      `${seed.sessions} chats, ${seed.rounds} rounds of ${configs.length} answers`,
  );

  const server = await startServer(dataDir);
  cleanup.add(() => server.stop());
  const context = await launchBrowser(cleanup);
  const page = await context.newPage();
  for (const other of context.pages()) if (other !== page) await other.close();
  await page.goto(server.url, { timeout: READY_MS });
  const field = page.getByPlaceholder('输入消息… (Enter 发送，Shift+Enter 换行)');
  await field.waitFor({ timeout: READY_MS });
  await page.waitForFunction(
    (count) => document.querySelectorAll('.sidebar-group').length >= count,
    Math.ceil(seed.sessions / 24),
    { timeout: READY_MS },
  );
  await page.evaluate(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const { duration, startTime } of list.getEntries()) {
        window.__longTasks.push({ duration, end: startTime + duration });
      }
    }).observe({ type: 'longtask' });
  });
  await page.waitForTimeout(1000);

  // The largest chats, numbered as the sidebar lists them (newest first, as the history is),
  // then the first of them once more: a chat opened before is drawn again from scratch.
  const largest = seed.list
    .map((chat, index) => ({ ...chat, index }))
    .sort((a, b) => b.bytes - a.bytes)
    .slice(0, CHATS);
  const order = [...largest, largest[0]];
  console.log('chat   answers      KB  first frame  longest task  long tasks');
  console.log('                             ms            ms     ms (count)   answers drawn');
  const cdp = args.profile ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  }
  for (const [i, chat] of order.entries()) {
    const answers = chat.rounds * configs.length;
    await page.evaluate(scrollToChat, chat.index);
    if (cdp && i === 0) await cdp.send('Profiler.start');
    const opened = await page.evaluate(openChat, { index: chat.index, answers });
    if (cdp && i === 0) {
      const { profile } = await cdp.send('Profiler.stop');
      console.log('hottest functions while the first chat opened (self time):');
      for (const spot of profileHotspots(profile, -Infinity, Infinity, 20))
        console.log(`  ${spot.ms.toFixed(1).padStart(8)} ms  ${spot.function}`);
    }
    const atFirstFrame = await page.evaluate(answersDrawn);
    await page.waitForTimeout(SETTLE_MS);
    const tasks = await page.evaluate(longTasksSince, opened.started);
    const drawn = await page.evaluate(answersDrawn);
    const longest = Math.max(0, ...tasks);
    const total = tasks.reduce((a, b) => a + b, 0);
    const cells = [
      `#${chat.index + 1}`.padEnd(6),
      String(answers).padStart(8),
      (chat.bytes / 1024).toFixed(0).padStart(8),
      opened.firstFrameMs.toFixed(0).padStart(12),
      longest.toFixed(0).padStart(13),
      `${total.toFixed(0).padStart(9)} (${tasks.length})`,
      `   ${atFirstFrame} at first, ${drawn} after ${SETTLE_MS / 1000} s`,
    ];
    console.log(cells.join(''));
  }
} finally {
  await cleanup.run();
}
setTimeout(() => process.exit(process.exitCode ?? 0), 2000).unref();
