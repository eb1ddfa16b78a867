// The models the streaming benchmarks chat with, and what the mock LLM server answers for them:
// shared by the Chromium and the desktop-window runs, so both stream the same answers.
import { markdownAnswer, pieces } from './markdown_text.mjs';

const MODEL_COLORS = [
  '#6366f1',
  '#10b981',
  '#f59e0b',
  '#ef4444',
  '#3b82f6',
  '#8b5cf6',
  '#ec4899',
  '#14b8a6',
];

// `count` models at the mock server `mockUrl` (the ids of the cached histories' models).
export function streamModelConfigs(count, mockUrl) {
  return Array.from({ length: count }, (_, i) => ({
    id: `bench-model-${i + 1}`,
    name: `Bench ${String.fromCharCode(65 + (i % 26))}${i >= 26 ? i : ''}`,
    icon: '🤖',
    provider: 'openai',
    baseUrl: `${mockUrl}/v1`,
    apiKey: 'sk-bench',
    model: `bench-${i + 1}`,
    color: MODEL_COLORS[i % MODEL_COLORS.length],
    enabled: true,
    temperature: 0.7,
    maxTokens: 8192,
    systemPrompt: '',
    extraBody: '',
    useProxy: false,
  }));
}

// The mock's answers: one text of `answerChars` per model, cut into pieces of `pieceChars` with a
// pause of `pieceMs` before each.
export function streamScenario(configs, { answerChars, pieceChars, pieceMs }) {
  return configs.map((config, i) => ({
    name: config.name,
    match: { model: config.model },
    reply: {
      texts: pieces(markdownAnswer(1000 + i, answerChars), pieceChars),
      pauseMs: pieceMs,
    },
  }));
}
