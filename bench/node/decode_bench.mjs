// The event-stream parser of the official `openai` package decoding the bytes that
// bench/decoder_bench wrote, in the same pieces: prints the best MB/s of ROUNDS runs.
//   node decode_bench.mjs STREAM_FILE CUTS_FILE ROUNDS EXPECTED_TEXT_BYTES
import { readFileSync } from 'node:fs';
import { Stream } from 'openai/streaming';

const [streamFile, cutsFile, roundsText, expectedText] = process.argv.slice(2);
const bytes = readFileSync(streamFile);
const cuts = readFileSync(cutsFile, 'utf8').split('\n').filter(Boolean).map(Number);
const rounds = Number(roundsText);

function pieces() {
  let start = 0;
  return new ReadableStream({
    start(controller) {
      for (const cut of cuts) {
        controller.enqueue(bytes.subarray(start, cut));
        start = cut;
      }
      controller.enqueue(bytes.subarray(start));
      controller.close();
    },
  });
}

async function decodeOnce() {
  const started = process.hrtime.bigint();
  const stream = Stream.fromSSEResponse(new Response(pieces()), new AbortController());
  let whole = '';
  for await (const chunk of stream) {
    const content = chunk.choices?.[0]?.delta?.content;
    if (content) whole += content;
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (Buffer.byteLength(whole) !== Number(expectedText)) {
    throw new Error(`decoded ${Buffer.byteLength(whole)} bytes of text, expected ${expectedText}`);
  }
  return seconds;
}

let best = Infinity;
for (let i = 0; i < rounds; i++) best = Math.min(best, await decodeOnce());
console.log((bytes.length / 1e6 / best).toFixed(1));
