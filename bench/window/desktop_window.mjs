// The desktop window as the benchmarks drive it: a private Xvfb display, and `kivotra
// --bench-script FILE` on it, whose page reports through the call `bench.report` (one JSON line
// on the program's stdout each). Also the processes the window is made of, for their memory and
// CPU.

import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { descendants, rssMb } from '../chat_stream/proc_cpu.mjs';

// The loopback model server must be reached directly, whatever proxy the shell sets.
const PROXY_VARIABLES = [
  'http_proxy',
  'HTTP_PROXY',
  'https_proxy',
  'HTTPS_PROXY',
  'ALL_PROXY',
  'all_proxy',
  'NO_PROXY',
  'no_proxy',
];

export function directEnv(extra = {}) {
  const env = { ...process.env, ...extra };
  for (const name of PROXY_VARIABLES) delete env[name];
  return env;
}

// An Xvfb server of its own (the screen xvfb-run gives the tests), started once so that its
// start-up counts in no figure. Resolves with {display, stop()}.
export async function startXvfb(cleanup) {
  const child = spawn(
    'Xvfb',
    ['-displayfd', '1', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    child.kill('SIGTERM');
    await exited;
  };
  cleanup.add(stop);
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display: ${stderr}`)), 20_000);
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (piece) => {
      text += piece;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended (${code}): ${stderr}`));
    });
  });
  return { display, stop };
}

// Whether `binary` knows --bench-script (older builds do not).
export function hasBenchScript(binary) {
  try {
    const child = spawn(binary, ['--help'], { stdio: ['ignore', 'pipe', 'ignore'] });
    return new Promise((resolve) => {
      let out = '';
      child.stdout.on('data', (piece) => {
        out += piece;
      });
      child.on('close', () => resolve(out.includes('--bench-script')));
      child.on('error', () => resolve(false));
    });
  } catch {
    return Promise.resolve(false);
  }
}

// A page script: `probe`'s source called with `params` (JSON). The function must not use
// anything from outside its own body.
export function pageScript(probe, params) {
  return `(${probe.toString()})(${JSON.stringify(params)});\n`;
}

// Resident memory of the window's processes: the program and its WebKit children (by kind).
export function windowMemory(pid) {
  const out = { kivotraMb: rssMb(pid), webProcessMb: 0, networkProcessMb: 0, webProcesses: 0 };
  for (const { pid: child, argv } of descendants(pid)) {
    const name = argv[0] ?? '';
    const rss = rssMb(child) ?? 0;
    if (/WebKitWebProcess/.test(name)) {
      out.webProcessMb += rss;
      out.webProcesses += 1;
    } else if (/WebKitNetworkProcess/.test(name)) out.networkProcessMb += rss;
  }
  return out;
}

// The window's web process(es) (the page's renderer), for CPU samples.
export function webProcesses(pid) {
  return descendants(pid)
    .filter(({ argv }) => /WebKitWebProcess/.test(argv[0] ?? ''))
    .map(({ pid: child }) => child);
}

// Runs the window once: `kivotra --data-dir DATA --bench-script SCRIPT` on `display`.
// `onReport(report, window)` is called as each report line arrives (before the next is read);
// the run ends when a report holds "done": true and the program has exited, when the program
// exits, or after `timeoutMs` (the program and its children are then killed).
// Resolves with {spawnedAt (epoch ms), reports, exit: {code, signal}, timedOut, stderr}.
export async function runWindow({
  binary,
  dataDir,
  script,
  scriptDir,
  display,
  timeoutMs,
  onReport = () => {},
  env = {},
}) {
  const scriptFile = join(scriptDir, 'bench-script.js');
  writeFileSync(scriptFile, script);
  const reports = [];
  const spawnedAt = Date.now();
  const child = spawn(binary, ['--data-dir', dataDir, '--bench-script', scriptFile], {
    env: directEnv({ DISPLAY: display, ...env }),
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const window = { pid: child.pid, spawnedAt };
  let stderr = '';
  child.stderr.setEncoding('utf8');
  child.stderr.on('data', (text) => {
    stderr += text;
  });
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (text) => {
    pending += text;
    for (let end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const line = pending.slice(0, end);
      pending = pending.slice(end + 1);
      let report;
      try {
        report = JSON.parse(line);
      } catch {
        continue; // not a report
      }
      report.receivedAt = Date.now();
      reports.push(report);
      try {
        onReport(report, window);
      } catch (error) {
        stderr += `bench: ${error.message}\n`;
      }
    }
  });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => resolve({ code, signal }));
    child.on('error', (error) => resolve({ code: null, signal: null, error: error.message }));
  });
  // WebKit's children are noted as they appear: once the program has ended they are no longer
  // found below it.
  const children = new Set();
  const note = () => {
    for (const { pid } of descendants(child.pid)) children.add(pid);
  };
  const watch = setInterval(note, 1000);
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    note();
    kill(child.pid);
  }, timeoutMs);
  const exit = await exited;
  clearTimeout(timer);
  clearInterval(watch);
  // They end with the program; any that linger are the run's own.
  for (const pid of children) killIfWebKit(pid);
  return { spawnedAt, reports, exit, timedOut, stderr, scriptFile };
}

// Kills `pid`'s children, then `pid` (SIGKILL): the processes one window run started.
function kill(pid) {
  let children = [];
  try {
    children = descendants(pid);
  } catch {
    // gone
  }
  for (const { pid: child } of children) {
    try {
      process.kill(child, 'SIGKILL');
    } catch {
      // gone
    }
  }
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // gone
  }
}

function killIfWebKit(pid) {
  let argv0 = '';
  try {
    argv0 = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0];
  } catch {
    return; // gone
  }
  if (!/WebKit/.test(argv0)) return;
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // gone
  }
}

// The log lines of a data folder's app.log (empty when there is none).
export function appLog(dataDir) {
  try {
    return readFileSync(join(dataDir, 'logs', 'app.log'), 'utf8');
  } catch {
    return '';
  }
}
