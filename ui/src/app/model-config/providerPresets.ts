// What the model editor offers: the provider presets that fill in an endpoint, the colours and
// icons to choose from, and the values a new model starts with.

import type { ModelConfig, Without } from '../../bridge/records';

export interface ProviderPreset {
  key: string;
  label: string;
  baseUrl: string;
  provider: 'openai' | 'anthropic' | 'custom';
}

// Requests append their own path to the base URL ("/chat/completions" for the OpenAI-compatible
// format, "/v1/messages" for Anthropic), so each URL stops where that path begins — which is
// why the Anthropic one has no path.
export const PROVIDER_PRESETS: readonly ProviderPreset[] = [
  { key: 'openai', label: 'OpenAI', baseUrl: 'https://api.openai.com/v1', provider: 'openai' },
  {
    key: 'anthropic',
    label: 'Anthropic',
    baseUrl: 'https://api.anthropic.com',
    provider: 'anthropic',
  },
  {
    key: 'deepseek',
    label: 'DeepSeek',
    baseUrl: 'https://api.deepseek.com/v1',
    provider: 'openai',
  },
  { key: 'groq', label: 'Groq', baseUrl: 'https://api.groq.com/openai/v1', provider: 'openai' },
  {
    key: 'together',
    label: 'Together AI',
    baseUrl: 'https://api.together.xyz/v1',
    provider: 'openai',
  },
  { key: 'ollama', label: 'Ollama', baseUrl: 'http://localhost:11434/v1', provider: 'openai' },
  {
    key: 'siliconflow',
    label: 'SiliconFlow',
    baseUrl: 'https://api.siliconflow.cn/v1',
    provider: 'openai',
  },
  { key: 'custom', label: 'Custom', baseUrl: '', provider: 'custom' },
];

export const MODEL_COLORS: readonly string[] = [
  '#7c6ff7',
  '#00d4aa',
  '#4ade80',
  '#fbbf24',
  '#f87171',
  '#60a5fa',
  '#f472b6',
  '#a78bfa',
];

export const MODEL_ICONS: readonly string[] = [
  '🤖',
  '⚡',
  '🧠',
  '🦾',
  '🔮',
  '🌟',
  '💡',
  '🚀',
  '🦊',
  '🐉',
];

// A model's fields without its id (which the store gives). Members the UI does not know stay
// with the draft.
export type ModelDraft = Without<ModelConfig, 'id'>;

export function newModelDraft(): ModelDraft {
  return {
    name: '',
    icon: '🤖',
    provider: 'openai',
    baseUrl: '',
    apiKey: '',
    model: '',
    color: '#7c6ff7',
    enabled: true,
    temperature: 0.7,
    maxTokens: 2048,
    systemPrompt: '',
    extraBody: '',
    useProxy: false,
    streamUsage: true,
  };
}

// The tile behind a model's icon: the model's colour at alpha 0x22. A colour that is not
// "#rrggbb" (a record written elsewhere) gets the same strength by mixing, since appending
// the alpha digits would make it invalid and leave the tile bare.
export function iconTileBackground(color: string): string {
  if (/^#[0-9a-fA-F]{6}$/.test(color)) return `${color}22`;
  return `color-mix(in srgb, ${color} 13%, transparent)`;
}
