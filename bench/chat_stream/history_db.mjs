// A data folder's database holding a generated chat history and the model list, for the
// benchmarks that need the window to carry a large history.
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { sessionHistory } from './markdown_text.mjs';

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
