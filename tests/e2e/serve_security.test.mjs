// `kivotra serve` as a browser meets it: the page needs the token, the token ends up in a
// cookie that scripts cannot read, and only the served page may open the WebSocket. A page of
// another loopback port is same-site for the browser (ports do not count), so the cookie goes
// along with its upgrade request: only the Origin check stands between it and the calls.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { Cleanup, startForeignSite, startSession } from './harness.mjs';

// Runs in the page: opens a WebSocket to `url`, makes one call if it opens, and reports what
// happened. Bounded, so a socket that neither opens nor fails cannot hang the test.
function probeSocket(url) {
  return new Promise((resolve) => {
    const seen = [];
    let socket;
    const finish = (result) => {
      clearTimeout(timer);
      resolve({ seen, ...result });
      try {
        socket.close();
      } catch {
        // already closed
      }
    };
    const timer = setTimeout(() => finish({ timedOut: true }), 10_000);
    try {
      socket = new WebSocket(url);
    } catch (error) {
      finish({ thrown: String(error) });
      return;
    }
    socket.onopen = () => {
      seen.push('open');
      socket.send(JSON.stringify({ id: 1, call: 'app.info', args: {} }));
    };
    // Store events pushed to every browser may come first; the answer carries the call's id.
    socket.onmessage = (event) => {
      seen.push('message');
      const message = JSON.parse(event.data);
      if (message?.id === 1) finish({ answer: message });
    };
    socket.onerror = () => seen.push('error');
    socket.onclose = () => {
      seen.push('close');
      finish({});
    };
  });
}

const cleanup = new Cleanup();
let session;
let wsUrl;

before(async () => {
  session = await startSession(cleanup);
  wsUrl = `${session.server.origin.replace(/^http/, 'ws')}/ws`;
});

after(() => cleanup.run());

test('the page is refused without the right token', async () => {
  // Runs first: the context holds no cookie yet.
  const page = await session.context.newPage();
  const { origin, url } = session.server;
  const token = new URL(url).searchParams.get('token');
  const wrong = token.replace(/^./, (c) => (c === '0' ? '1' : '0'));
  for (const address of [`${origin}/`, `${origin}/index.html`, `${origin}/?token=${wrong}`]) {
    const response = await page.goto(address);
    assert.equal(response.status(), 403, address);
  }
  await page.close();
});

test('the page with the token leaves a cookie that scripts cannot read', async () => {
  const page = await session.context.newPage();
  const response = await page.goto(session.server.url);
  assert.equal(response.status(), 200);
  const cookies = await session.context.cookies(session.server.origin);
  const cookie = cookies.find((c) => c.name === 'kivotra_token');
  assert.ok(cookie, `no kivotra_token cookie among ${JSON.stringify(cookies)}`);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(await page.evaluate(() => document.cookie.includes('kivotra_token')), false);
  await page.close();
});

test('the served page can open the WebSocket and make calls', async () => {
  const page = await session.context.newPage();
  await page.goto(session.server.url);
  const result = await page.evaluate(probeSocket, wsUrl);
  assert.deepEqual(result.seen.slice(0, 2), ['open', 'message'], JSON.stringify(result));
  assert.equal(result.timedOut, undefined, JSON.stringify(result));
  assert.equal(result.answer.id, 1);
  assert.equal(result.answer.ok, true);
  assert.equal(result.answer.value.name, 'Kivotra');
  await page.close();
});

test('a page of another origin cannot open the WebSocket', async () => {
  const foreign = await startForeignSite(cleanup, '<!doctype html><title>elsewhere</title>');
  const page = await session.context.newPage();
  // The cookie is in the browser already, as it would be for a user with the UI open.
  await page.goto(session.server.url);
  await page.goto(foreign);
  const result = await page.evaluate(probeSocket, wsUrl);
  assert.equal(result.timedOut, undefined, 'the socket neither opened nor failed');
  assert.ok(!result.seen.includes('open'), `the socket opened: ${JSON.stringify(result)}`);
  assert.ok(result.seen.includes('close') || result.thrown, JSON.stringify(result));
  await page.close();
});
