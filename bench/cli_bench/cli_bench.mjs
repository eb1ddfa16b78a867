// Checks `kivotra bench` against the mock LLM server's own pacing: the server sends each event of
// a reply after a fixed pause, so the time to first token, the inter-token latency, the end-to-end
// time and the output speed are known in advance. Prints, per format, what the pacing gives and
// what the command measured (median), with the difference in per cent. Never fails on figures.
//
//   node bench/cli_bench/cli_bench.mjs --build build/test [options]
//     --pause-ms N      pause before every event of a reply (50)
//     --pieces N        text pieces of each reply (40)
//     --runs N          requests per model (10)
//     --concurrency C   requests in flight at once (2)
//     --json FILE       also write the figures as JSON
//
// The pacing (P = --pause-ms, n = --pieces): an OpenAI-compatible reply is a role chunk, n text
// chunks, a finish chunk, a usage chunk and [DONE], each after P: the first text comes at 2P,
// text follows text every P, the stream ends at (n + 4)P. An Anthropic reply is message_start,
// content_block_start, ping, n deltas, content_block_stop, message_delta, message_stop: first
// text at 4P, the end at (n + 6)P. The mock counts a piece of b bytes as b / 4 + 1 tokens, and
// the output speed is those tokens over the end-to-end time. What the pacing cannot know is the
// time to connect and the server's own work, which come on top.

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && at + 1 < process.argv.length
    ? process.argv[at + 1]
    : fallback;
}

const build = option("build", "build/test");
const pause = Number(option("pause-ms", 50));
const pieces = Number(option("pieces", 40));
const runs = Number(option("runs", 10));
const concurrency = Number(option("concurrency", 2));
const jsonFile = option("json", null);

const piece = "word "; // 5 bytes: 2 tokens as the mock counts
const tokensPerPiece = Math.floor(Buffer.byteLength(piece) / 4) + 1;
const texts = Array.from({ length: pieces }, () => piece);
const tmp = mkdtempSync(path.join(tmpdir(), "kivotra-cli-bench-"));

const scenario = [
  { match: { path: "/v1/chat/completions" }, reply: { texts, pauseMs: pause } },
  { match: { path: "/v1/messages" }, reply: { texts, pauseMs: pause } },
];
writeFileSync(path.join(tmp, "scenario.json"), JSON.stringify(scenario));

const mock = spawn(path.join(build, "kivotra_mock_llm"), [
  "--scenario",
  path.join(tmp, "scenario.json"),
]);
const base = await new Promise((resolve, reject) => {
  createInterface({ input: mock.stdout }).once("line", resolve);
  mock.once("exit", () => reject(new Error("the mock server ended")));
});

const models = [
  {
    id: "openai",
    name: "OpenAI-compatible",
    provider: "openai",
    baseUrl: `${base}/v1`,
    apiKey: "k",
    model: "paced",
    streamUsage: true,
  },
  {
    id: "anthropic",
    name: "Anthropic",
    provider: "anthropic",
    baseUrl: base,
    apiKey: "k",
    model: "paced",
  },
];
writeFileSync(path.join(tmp, "models.json"), JSON.stringify(models));

let output = "";
try {
  output = execFileSync(
    path.join(build, "kivotra"),
    [
      "bench",
      "--model-config",
      path.join(tmp, "models.json"),
      "--runs",
      String(runs),
      "--concurrency",
      String(concurrency),
      "--json",
      "Hi",
    ],
    { encoding: "utf8", env: { ...process.env, NO_PROXY: "*", no_proxy: "*" } },
  );
} finally {
  mock.kill();
  rmSync(tmp, { recursive: true, force: true });
}

const expected = {
  openai: { ttft: 2 * pause, itl: pause, e2e: (pieces + 4) * pause },
  anthropic: { ttft: 4 * pause, itl: pause, e2e: (pieces + 6) * pause },
};
const tokens = pieces * tokensPerPiece;
const rows = [];
for (const line of output.trim().split("\n")) {
  const got = JSON.parse(line);
  const want = expected[got.id];
  const figures = [
    ["TTFT ms", want.ttft, got.ttftMs.p50],
    ["ITL ms", want.itl, got.itlMs.p50],
    ["E2E ms", want.e2e, got.e2eMs.p50],
    ["OUT tok/s", tokens / (want.e2e / 1000), got.outputTps.p50],
  ];
  for (const [figure, paced, measured] of figures) {
    const diff = ((measured - paced) / paced) * 100;
    rows.push({
      model: got.id,
      figure,
      paced,
      measured,
      diff,
      within5: Math.abs(diff) <= 5,
    });
  }
  rows.push({
    model: got.id,
    figure: `ok/runs ${got.ok}/${got.runs}, tokens ${got.completionTokens} (${got.usageSource})`,
  });
}

console.log(
  `kivotra bench against the mock's pacing: pause ${pause} ms, ${pieces} pieces, ` +
    `${runs} runs, ${concurrency} at once`,
);
console.log(
  "model      figure       paced      measured p50   diff     within 5 %",
);
for (const row of rows) {
  if (row.paced === undefined) {
    console.log(`${row.model.padEnd(11)}${row.figure}`);
    continue;
  }
  const diff = `${row.diff >= 0 ? "+" : ""}${row.diff.toFixed(1)}%`;
  console.log(
    row.model.padEnd(11) +
      row.figure.padEnd(13) +
      row.paced.toFixed(1).padStart(8) +
      row.measured.toFixed(1).padStart(15) +
      diff.padStart(9) +
      (row.within5 ? "   yes" : "   NO"),
  );
}
if (jsonFile) writeFileSync(jsonFile, JSON.stringify(rows, null, 2));
