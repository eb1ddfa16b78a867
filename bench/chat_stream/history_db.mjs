// A data folder's database holding a generated chat history and the model list, for the
// benchmarks that need the window to carry a large history.
import { execFileSync, spawn } from 'node:child_process';
import {
  constants as fsConstants,
  copyFileSync,
  existsSync,
  mkdirSync,
  readFileSync,
  renameSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { join } from 'node:path';

import { sessionHistory, sessionsOldestFirst } from './markdown_text.mjs';

// A layout-1 database with the two records, written by the sqlite3 program from files in `dir`:
// about `historyMb` MB of sessions answered by every model of `configs`.
export function seedDatabase(dir, configs, historyMb) {
  const history = sessionHistory(
    historyMb * 1024 * 1024,
    configs.map((c) => c.id),
  );
  const sessionsText = JSON.stringify({ state: history, version: 0 });
  const configText = JSON.stringify({ state: { configs }, version: 0 });
  const sessionsFile = join(dir, 'sessions.json');
  const configFile = join(dir, 'config.json');
  writeFileSync(sessionsFile, sessionsText);
  writeFileSync(configFile, configText);
  const db = join(dir, 'kivotra.db');
  const now = Date.now();
  const insert = (name, file) =>
    `INSERT INTO records VALUES ('${name}', CAST(readfile('${file}') AS TEXT), ${now});`;
  const sql = [
    'PRAGMA user_version=1;',
    'CREATE TABLE records (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL,',
    ' updated_at INTEGER NOT NULL);',
    insert('kivotra-config', configFile),
    insert('kivotra-sessions', sessionsFile),
  ].join('\n');
  execFileSync('sqlite3', [db], { input: sql });
  const rounds = history.sessions.reduce((n, s) => n + s.rounds.length, 0);
  const sizes = history.sessions.map((s) => Buffer.byteLength(JSON.stringify(s)));
  return {
    db,
    bytes: Buffer.byteLength(sessionsText),
    sessions: history.sessions.length,
    rounds,
    // Each session's id, title, rounds and size of its JSON text, newest first.
    list: history.sessions.map((s, i) => ({
      id: s.id,
      title: s.title,
      rounds: s.rounds.length,
      bytes: sizes[i],
    })),
  };
}

// --- large histories ------------------------------------------------------------------------------
//
// A history of any size (the start-up benchmark goes to 1,000 MB, beyond what one JavaScript
// string can hold) written session by session in layout 2 (docs/storage.md): the sessions record
// in parts, one per session, streamed as SQL into the sqlite3 program. The sessions are the ones
// sessionHistory makes for the same size and models. Generated databases are kept in a cache
// folder and reused; a program must only ever open a copy (it upgrades the file as it opens it).

export const HISTORY_CACHE_DIR =
  process.env.KIVOTRA_BENCH_HISTORY_DIR || '/var/tmp/kivotra-bench-history';

// The models the cached histories are answered by; a benchmark points them wherever it needs
// with writeConfigRecord on its copy.
export const BENCH_MODEL_COUNT = 8;

export function benchModelConfigs(count = BENCH_MODEL_COUNT, baseUrl = 'http://127.0.0.1:9/v1') {
  return Array.from({ length: count }, (_, i) => ({
    id: `bench-model-${i + 1}`,
    name: `Model ${i + 1}`,
    provider: 'openai',
    baseUrl,
    apiKey: 'sk-bench',
    model: `bench-${i + 1}`,
    enabled: true,
  }));
}

const sqlText = (text) => `'${text.replaceAll("'", "''")}'`;

// Writes `input` to `child`'s stdin, waiting whenever the pipe is full.
function writeTo(child, input) {
  if (child.stdin.write(input)) return Promise.resolve();
  return new Promise((resolve, reject) => {
    const onDrain = () => {
      child.stdin.off('error', onError);
      resolve();
    };
    const onError = (error) => {
      child.stdin.off('drain', onDrain);
      reject(error);
    };
    child.stdin.once('drain', onDrain);
    child.stdin.once('error', onError);
  });
}

// A layout-2 database at `file` holding about `historyMb` MB of sessions (newest first, the
// newest current) answered by every model of `configs`, and "kivotra-config" with `configs`.
// Resolves with what historyInfo describes.
export async function writePartedDatabase(file, configs, historyMb, { onProgress } = {}) {
  const llmIds = configs.map((c) => c.id);
  rmSync(file, { force: true });
  const child = spawn('sqlite3', [file], { stdio: ['pipe', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  const now = Date.now();
  const stamp = 1;
  const head = [
    'PRAGMA journal_mode=OFF;',
    'PRAGMA synchronous=OFF;',
    'PRAGMA user_version=2;',
    'BEGIN;',
    'CREATE TABLE records (name TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL,',
    ' updated_at INTEGER NOT NULL);',
    'CREATE TABLE parted_records (name TEXT PRIMARY KEY NOT NULL, prefix TEXT NOT NULL,',
    ' separator TEXT NOT NULL, suffix TEXT NOT NULL, part_keys BLOB NOT NULL,',
    ' stamp INTEGER NOT NULL, updated_at INTEGER NOT NULL);',
    'CREATE TABLE record_parts (name TEXT NOT NULL, part_key TEXT NOT NULL, value TEXT NOT NULL,',
    ' stamp INTEGER NOT NULL, PRIMARY KEY (name, part_key));',
    `INSERT INTO records VALUES ('kivotra-config', ${sqlText(
      JSON.stringify({ state: { configs }, version: 0 }),
    )}, ${now});`,
    '',
  ].join('\n');
  const sessions = []; // oldest first: {id, title, rounds, bytes}
  let partBytes = 0;
  try {
    await writeTo(child, head);
    for (const session of sessionsOldestFirst(historyMb * 1024 * 1024, llmIds)) {
      const text = JSON.stringify(session);
      const bytes = Buffer.byteLength(text);
      partBytes += bytes;
      sessions.push({ id: session.id, title: session.title, rounds: session.rounds.length, bytes });
      await writeTo(
        child,
        `INSERT INTO record_parts VALUES ('kivotra-sessions', ${sqlText(session.id)}, ` +
          `${sqlText(text)}, ${stamp});\n`,
      );
      onProgress?.(partBytes);
    }
    sessions.reverse();
    const prefix = '{"state":{"sessions":[';
    const suffix = `],"currentSessionId":${JSON.stringify(sessions[0].id)}},"version":0}`;
    const keys = sessions.map((s) => `${Buffer.byteLength(s.id)}:${s.id}`).join('');
    await writeTo(
      child,
      `INSERT INTO parted_records VALUES ('kivotra-sessions', ${sqlText(prefix)}, ',', ` +
        `${sqlText(suffix)}, CAST(${sqlText(keys)} AS BLOB), ${stamp}, ${now});\nCOMMIT;\n`,
    );
    child.stdin.end();
    const code = await exited;
    if (code !== 0) throw new Error(`sqlite3 ended with status ${code}: ${stderr}`);
    const recordBytes =
      Buffer.byteLength(prefix) + partBytes + (sessions.length - 1) + Buffer.byteLength(suffix);
    return {
      bytes: recordBytes,
      sessions: sessions.length,
      rounds: sessions.reduce((n, s) => n + s.rounds, 0),
      models: llmIds.length,
      list: sessions,
    };
  } catch (error) {
    child.kill('SIGKILL');
    throw new Error(`${error.message}${stderr ? `\n${stderr}` : ''}`);
  }
}

// The cached database of `historyMb` MB (answered by `models` bench models), generated first if
// it is not in the cache yet. Resolves with {db, bytes, sessions, rounds, models, list}: the
// sessions record's size in bytes, and each session newest first {id, title, rounds, bytes}.
export async function cachedHistory(historyMb, { models = BENCH_MODEL_COUNT, dir } = {}) {
  const folder = dir ?? HISTORY_CACHE_DIR;
  const name = models === BENCH_MODEL_COUNT ? `${historyMb}` : `${historyMb}-m${models}`;
  const db = join(folder, `${name}.db`);
  const infoFile = join(folder, `${name}.json`);
  // The description is written last: a database without one was cut short.
  if (existsSync(db) && existsSync(infoFile)) {
    return { db, ...JSON.parse(readFileSync(infoFile, 'utf8')) };
  }
  mkdirSync(folder, { recursive: true });
  const partial = join(folder, `${name}.db.partial`);
  const started = Date.now();
  let reported = 0;
  const info = await writePartedDatabase(partial, benchModelConfigs(models), historyMb, {
    onProgress: (bytes) => {
      if (historyMb < 100 || bytes - reported < 100 * 1024 * 1024) return;
      reported = bytes;
      console.error(`  generating ${historyMb} MB history: ${Math.round(bytes / 1048576)} MB`);
    },
  });
  renameSync(partial, db);
  writeFileSync(infoFile, JSON.stringify(info));
  console.error(
    `  generated ${db} (${(info.bytes / 1048576).toFixed(1)} MB of sessions, ` +
      `${info.sessions} sessions) in ${((Date.now() - started) / 1000).toFixed(0)} s`,
  );
  return { db, ...info };
}

// Replaces the "kivotra-config" record of the database `file` (a copy) with `configs`.
export function writeConfigRecord(file, configs) {
  const text = JSON.stringify({ state: { configs }, version: 0 });
  execFileSync('sqlite3', [file], {
    input: `INSERT OR REPLACE INTO records VALUES ('kivotra-config', ${sqlText(text)}, ${Date.now()});`,
  });
}

// A fresh data folder `dataDir` holding a copy of the cached database `db`.
export function copyHistory(db, dataDir) {
  mkdirSync(dataDir, { recursive: true, mode: 0o700 });
  const copy = join(dataDir, 'kivotra.db');
  copyFileSync(db, copy, fsConstants.COPYFILE_FICLONE);
  return copy;
}
