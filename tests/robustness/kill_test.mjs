// Nothing lost when the process dies: `kivotra chat` streaming 8 answers from the mock LLM server
// into a data folder is killed with SIGKILL at random moments, many times over. After each kill
// the database is sound, every round that had been written is whole, what was stored before the
// run is unchanged byte for byte, and the program starts and shows the history (`kivotra serve`,
// read through the page's own call `stores.snapshot`).
//
// With --disk-full the data folder is a small tmpfs that is filled up while answers stream: the
// program says once that it cannot save, answers on in memory, loses nothing already stored, and
// saves again once there is room.
//
// Usage: node kill_test.mjs KIVOTRA MOCK_LLM [--disk-full]
// Environment: KILLS (default 50), SEED (random seed, printed; set it to replay a run).
import { execFileSync, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

// Node 20 has its WebSocket client behind a flag (later ones have it anyway).
if (
  typeof WebSocket === "undefined" &&
  !process.env.KIVOTRA_KILL_TEST_RESPAWNED
) {
  const again = spawnSync(
    process.execPath,
    ["--experimental-websocket", "--no-warnings", ...process.argv.slice(1)],
    {
      stdio: "inherit",
      env: { ...process.env, KIVOTRA_KILL_TEST_RESPAWNED: "1" },
    },
  );
  process.exit(again.status ?? 1);
}

const [kivotra, mock, mode] = process.argv.slice(2);
const diskFull = mode === "--disk-full";
const kills = Number(process.env.KILLS ?? (diskFull ? 10 : 50));
const seed = Number(process.env.SEED ?? Date.now() % 100000);
for (const name of [
  "http_proxy",
  "HTTP_PROXY",
  "https_proxy",
  "HTTPS_PROXY",
  "ALL_PROXY",
  "all_proxy",
])
  delete process.env[name];
process.env.NO_PROXY = process.env.no_proxy = "*";

// A small deterministic generator, so that a failing run can be replayed with SEED.
let state = seed || 1;
const random = () => {
  state = (state * 1103515245 + 12345) % 2147483648;
  return state / 2147483648;
};

const started = Date.now();
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kivotra-kill-"));
const children = new Set();
let mounted = null;
let failures = 0;
const fail = (message) => {
  failures += 1;
  console.log(`FAIL: ${message}`);
};
function cleanup() {
  for (const child of children) child.kill("SIGKILL");
  if (mounted) {
    try {
      execFileSync("umount", [mounted]);
    } catch {
      // a busy mount goes with the process's end
    }
  }
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.on("exit", cleanup);
for (const signal of ["SIGINT", "SIGTERM"])
  process.on(signal, () => process.exit(1));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function start(args, options = {}) {
  const child = spawn(args[0], args.slice(1), {
    stdio: ["ignore", "pipe", "pipe"],
    ...options,
  });
  children.add(child);
  const run = { child, stdout: "", stderr: "", exit: null };
  child.stdout.on("data", (data) => (run.stdout += data));
  child.stderr.on("data", (data) => (run.stderr += data));
  run.done = new Promise((resolve) =>
    child.on("exit", (code, signal) => {
      children.delete(child);
      run.exit = { code, signal };
      resolve(run.exit);
    }),
  );
  return run;
}

async function waitFor(what, check, ms = 20000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// --- the data folder ---
let dataDir = path.join(tmp, "data");
if (diskFull) {
  const mountPoint = path.join(tmp, "small");
  fs.mkdirSync(mountPoint);
  try {
    execFileSync(
      "mount",
      ["-t", "tmpfs", "-o", "size=6m,mode=0700", "tmpfs", mountPoint],
      {
        stdio: "pipe",
      },
    );
    mounted = mountPoint;
  } catch (error) {
    console.log(
      `SKIPPED: cannot mount a tmpfs for the full disk (${String(error.stderr ?? error).trim()})`,
    );
    process.exit(77);
  }
  dataDir = path.join(mountPoint, "data");
}
const db = path.join(dataDir, "kivotra.db");
const sql = (query) =>
  execFileSync("sqlite3", [db, query], { encoding: "utf8" }).trimEnd();
const sqlJson = (query) =>
  JSON.parse(
    execFileSync("sqlite3", ["-json", db, query], { encoding: "utf8" }) || "[]",
  );

// --- the mock server: 8 models, each answering in 40 slow pieces ---
const models = Array.from({ length: 8 }, (_, i) => `m${i + 1}`);
const pieces = (id) => Array.from({ length: 40 }, (_, i) => `${id}:${i} `);
const fullText = (id) => pieces(id).join("");
const scenario = models.map((id, i) => ({
  match: { path: `/${id}/v1/chat/completions` },
  reply: { texts: pieces(id), pauseMs: 40 + 10 * i },
}));
fs.writeFileSync(path.join(tmp, "scenario.json"), JSON.stringify(scenario));
const server = start([mock, "--scenario", path.join(tmp, "scenario.json")]);
const base = await waitFor(
  "the mock server",
  () => server.stdout.split("\n")[0].trim() || null,
);
const requestCount = async () =>
  (await (await fetch(`${base}/__mock/requests`)).json()).length;

fs.mkdirSync(dataDir, { recursive: true });
const configs = models.map((id) => ({
  id,
  name: `Model ${id}`,
  provider: "openai",
  baseUrl: `${base}/${id}/v1`,
  apiKey: `sk-${id}`,
  model: id,
}));
sql(
  "CREATE TABLE records (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL, updated_at INTEGER NOT NULL);" +
    `INSERT INTO records VALUES ('kivotra-config', '${JSON.stringify({ state: { configs }, version: 0 }).replaceAll("'", "''")}', 0);`,
);

const chat = (message) =>
  start([kivotra, "chat", "--data-dir", dataDir, "--json", message]);

// The sessions record, joined from its head and parts as the program reads it.
function sessionsRecord() {
  const [head] = sqlJson(
    "SELECT prefix, separator, suffix, CAST(part_keys AS TEXT) AS keys FROM parted_records WHERE name = 'kivotra-sessions'",
  );
  if (!head) return null;
  const parts = new Map(
    sqlJson(
      "SELECT part_key, value FROM record_parts WHERE name = 'kivotra-sessions'",
    ).map((row) => [row.part_key, row.value]),
  );
  const keys = [];
  for (let rest = head.keys; rest.length > 0;) {
    const colon = rest.indexOf(":");
    const length = Number(rest.slice(0, colon));
    keys.push(rest.slice(colon + 1, colon + 1 + length));
    rest = rest.slice(colon + 1 + length);
  }
  const text =
    head.prefix +
    keys.map((key) => parts.get(key)).join(head.separator) +
    head.suffix;
  return JSON.parse(text); // throws when a part is missing or not whole
}

// What was stored before the kills: every row of every table, as text.
const storedRows = () =>
  sql(
    "SELECT 'r', name, value FROM records UNION ALL SELECT 'p', name || '/' || part_key, value FROM record_parts " +
      "UNION ALL SELECT 's', name || '/' || part_key, summary FROM part_summaries ORDER BY 1, 2",
  )
    .split("\n")
    .filter(Boolean);

// --- a history stored before the run: two finished chats, then a fresh current session ---
for (const message of ["Seeded one", "Seeded two"]) {
  const run = chat(message);
  await run.done;
  if (run.exit.code !== 0) throw new Error(`seeding failed: ${run.stderr}`);
  // The next run starts a chat of its own, so the seeded ones are never the current one.
  const [{ suffix }] = sqlJson(
    "SELECT suffix FROM parted_records WHERE name = 'kivotra-sessions'",
  );
  const cleared = suffix.replace(
    /"currentSessionId":"[^"]*"/,
    '"currentSessionId":null',
  );
  sql(
    `UPDATE parted_records SET suffix = '${cleared.replaceAll("'", "''")}' WHERE name = 'kivotra-sessions'`,
  );
}
const seededSessions = sessionsRecord().state.sessions;
if (seededSessions.length !== 2) throw new Error("seeding left no two chats");
const seededIds = new Set(seededSessions.map((s) => s.id));
const seededRows = storedRows().filter(
  (row) =>
    !row.startsWith("p|kivotra-sessions/") ||
    seededIds.has(row.split("/")[1].split("|")[0]),
);

function checkSeeded(after) {
  const now = new Set(storedRows());
  for (const row of seededRows)
    if (!now.has(row))
      return fail(
        `${after}: a row stored before the run changed: ${row.slice(0, 120)}`,
      );
}

// The current chat's rounds must be whole: each response a prefix of what its model sends.
function checkRounds(after, mustHave) {
  let record;
  try {
    record = sessionsRecord();
  } catch (error) {
    return fail(`${after}: the sessions record is not whole: ${error.message}`);
  }
  const sessions = record.state.sessions;
  for (const id of seededIds)
    if (!sessions.some((s) => s.id === id))
      fail(`${after}: the seeded chat ${id} is gone`);
  const current = sessions.find((s) => !seededIds.has(s.id));
  const rounds = current ? current.rounds : [];
  for (const round of rounds) {
    if (
      typeof round.userMessage !== "string" ||
      !Array.isArray(round.responses)
    )
      return fail(
        `${after}: a round is not whole: ${JSON.stringify(round).slice(0, 200)}`,
      );
    if (round.responses.length !== 8)
      fail(
        `${after}: round "${round.userMessage}" has ${round.responses.length} responses`,
      );
    for (const response of round.responses) {
      if (!fullText(response.llmId).startsWith(response.content))
        fail(
          `${after}: ${response.llmId} in "${round.userMessage}" holds text it was never sent: ${response.content.slice(-40)}`,
        );
      if (
        response.status === "done" &&
        response.content !== fullText(response.llmId)
      )
        fail(
          `${after}: ${response.llmId} in "${round.userMessage}" is done with part of its text`,
        );
    }
  }
  const messages = rounds.map((round) => round.userMessage);
  for (const message of mustHave)
    if (!messages.includes(message))
      fail(
        `${after}: the round "${message}", written long before the kill, is gone`,
      );
  return messages;
}

// The program starts on the data folder and shows the history: the page's snapshot over serve.
async function checkServeShowsHistory(after, roundCount) {
  const serve = start([kivotra, "serve", "--port", "0", "--data-dir", dataDir]);
  try {
    const url = await waitFor(
      "serve to print its address",
      () => serve.stdout.split("\n")[0].trim() || (serve.exit ? "gone" : null),
    );
    if (url === "gone")
      return fail(`${after}: serve did not start: ${serve.stderr}`);
    const { origin } = new URL(url);
    const token = new URL(url).searchParams.get("token");
    const socket = new WebSocket(`${origin.replace("http", "ws")}/ws`, {
      headers: { Origin: origin, Cookie: `kivotra_token=${token}` },
    });
    const answer = new Promise((resolve, reject) => {
      socket.onmessage = (event) => {
        const message = JSON.parse(event.data);
        if (message.id === 1) resolve(message);
      };
      socket.onerror = () => reject(new Error("the WebSocket failed"));
    });
    await new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error("the WebSocket did not open"));
    });
    socket.send(JSON.stringify({ id: 1, call: "stores.snapshot", args: {} }));
    const reply = await answer;
    socket.close();
    if (!reply.ok)
      return fail(`${after}: stores.snapshot failed: ${reply.error}`);
    const sessions = reply.value.stores.sessions;
    const titles = sessions.sessions.map((s) => s.title);
    for (const title of ["Seeded one", "Seeded two"])
      if (!titles.includes(title))
        fail(`${after}: serve does not show the chat "${title}": ${titles}`);
    if (roundCount > 0) {
      const current = sessions.currentSession;
      if (!current || current.rounds.length !== roundCount)
        fail(
          `${after}: serve shows ${current ? current.rounds.length : "no"} rounds of the current chat, ${roundCount} are stored`,
        );
    }
  } finally {
    serve.child.kill("SIGTERM");
    await serve.done;
  }
}

// --- the kills ---
const kMustHaveAfterMs = 2000; // far beyond the 100 ms window and the write that may be under way
let survived = 0;
let finishedRuns = 0;
const mustHave = [];
// The disk fills up while the answers stream (the database is open by then: a disk that is
// full before the start may keep SQLite from opening it at all, see docs/storage.md), and is
// given room again before the database is checked.
const filler = diskFull ? path.join(mounted, "filler") : null;
function fillTheDisk() {
  try {
    execFileSync("dd", ["if=/dev/zero", `of=${filler}`, "bs=16k"], {
      stdio: "pipe",
    });
  } catch {
    // dd ends with "No space left on device": that is the point
  }
}
const makeRoom = () => filler && fs.rmSync(filler, { force: true });
for (let i = 1; survived < kills; i += 1) {
  const message = `Message ${i}`;
  // Only this run's requests are counted (the server keeps every body it was sent otherwise).
  await fetch(`${base}/__mock/requests`, { method: "DELETE" });
  const run = chat(message);
  const delay = 150 + random() * 3000;
  let sentAt = null;
  const startedAt = Date.now();
  while (Date.now() - startedAt < delay && !run.exit) {
    if (sentAt === null && (await requestCount()) >= 8) {
      sentAt = Date.now();
      if (diskFull) fillTheDisk();
    }
    await sleep(15);
  }
  if (run.exit) {
    finishedRuns += 1;
    if (!diskFull) mustHave.push(message);
    if (run.exit.code !== 0)
      fail(
        `${message}: the run ended with ${JSON.stringify(run.exit)}: ${run.stderr}`,
      );
  } else {
    run.child.kill("SIGKILL");
    await run.done;
    survived += 1;
    if (!diskFull && sentAt !== null && Date.now() - sentAt > kMustHaveAfterMs)
      mustHave.push(message);
  }
  makeRoom();
  const after = `after ${message} (${run.exit.signal ?? "finished"}, ${Math.round(delay)} ms)`;
  const verdict = sql("PRAGMA integrity_check");
  if (verdict !== "ok") fail(`${after}: integrity_check says ${verdict}`);
  checkSeeded(after);
  const messages = checkRounds(after, mustHave);
  if (i % 10 === 0)
    await checkServeShowsHistory(after, messages ? messages.length : 0);
  if (failures > 20) break;
}

if (diskFull) {
  // A run that finds the disk full says so once, answers on in memory and ends well.
  await fetch(`${base}/__mock/requests`, { method: "DELETE" });
  const run = chat("On a full disk");
  await waitFor("the requests", async () => (await requestCount()) >= 8);
  fillTheDisk();
  await run.done;
  const told = run.stderr
    .split("\n")
    .filter((line) =>
      /Cannot save|cannot open the storage|could not be read/.test(line),
    );
  if (!/Cannot save "kivotra-sessions"/.test(run.stderr))
    fail(`a run on a full disk says it cannot save: ${run.stderr}`);
  if (run.exit.code !== 0)
    fail(
      `a run on a full disk must still answer: ${JSON.stringify(run.exit)} ${run.stderr}`,
    );
  if (told.length !== 1)
    fail(`a full disk is told once, not ${told.length} times:\n${run.stderr}`);
  const answers = JSON.parse(run.stdout).models;
  if (
    !answers.every((m) => m.status === "done" && m.content === fullText(m.id))
  )
    fail("the answers on a full disk are whole in memory");
  makeRoom();
  if (sql("PRAGMA integrity_check") !== "ok")
    fail("integrity after a run on a full disk");
  checkSeeded("a run on a full disk");
  // Room again: the next run is saved, next to everything stored before.
  const again = chat("With room again");
  await again.done;
  if (again.exit.code !== 0) fail(`a run with room again: ${again.stderr}`);
  checkSeeded("a run with room again");
  const messages = checkRounds("a run with room again", ["With room again"]);
  await checkServeShowsHistory(
    "a run with room again",
    messages ? messages.length : 0,
  );
} else {
  await checkServeShowsHistory(
    "the last kill",
    (checkRounds("the end", mustHave) ?? []).length,
  );
}

server.child.kill("SIGTERM");
await server.done;
const seconds = ((Date.now() - started) / 1000).toFixed(1);
console.log(
  `${diskFull ? "disk full" : "kills"}: ${survived} kills survived, ${finishedRuns} runs finished before their kill, ` +
    `${mustHave.length} rounds required to survive, seed ${seed}, ${seconds} s`,
);
console.log(
  `${failures === 0 ? 1 : 0} passed, ${failures === 0 ? 0 : 1} failed`,
);
process.exit(failures === 0 ? 0 : 1);
