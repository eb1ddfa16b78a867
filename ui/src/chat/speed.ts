// Speed classes of the chat's measurements. The dots that the engine stores already carry their
// colour; the views need the same classes for the live dot, the speed bar and the legend.

export type SpeedTier = 'ultra' | 'fast' | 'medium' | 'slow';

export interface TierInfo {
  tier: SpeedTier;
  color: string;
  label: string;
}

// Fastest first: the legend's order.
export const SPEED_TIERS: readonly TierInfo[] = [
  { tier: 'ultra', color: '#00d4aa', label: '极快 >80 t/s' },
  { tier: 'fast', color: '#4ade80', label: '快 50-80' },
  { tier: 'medium', color: '#fbbf24', label: '中 25-50' },
  { tier: 'slow', color: '#f87171', label: '慢 <25' },
];

// The lower bounds are exclusive: exactly 80 is fast, exactly 25 is slow.
export function speedTier(tps: number): SpeedTier {
  if (tps > 80) return 'ultra';
  if (tps > 50) return 'fast';
  if (tps > 25) return 'medium';
  return 'slow';
}

export function tierColor(tps: number): string {
  const tier = speedTier(tps);
  return SPEED_TIERS.find((info) => info.tier === tier)!.color;
}

// The dot that trails a streaming answer: grey until a first speed has been measured.
export const LIVE_DOT_IDLE_COLOR = '#444444';

export function liveDotColor(currentTps: number): string {
  return currentTps > 0 ? tierColor(currentTps) : LIVE_DOT_IDLE_COLOR;
}

export function liveDotTooltip(currentTps: number): string {
  return currentTps > 0 ? `${currentTps} t/s（进行中）` : '等待中';
}

export function dotTooltip(tps: number | undefined): string {
  return typeof tps === 'number' && Number.isFinite(tps) ? `${tps} t/s` : '速度未知';
}

// The speed the bar shows: the live one while streaming, afterwards the average when there is one.
export function shownSpeed(streaming: boolean, currentTps: number, avgTps: number): number {
  if (streaming) return currentTps;
  return avgTps > 0 ? avgTps : currentTps;
}

// Share of the bar's track that the fill covers (100 t/s and above fill it).
export function barFraction(speed: number): number {
  if (!(speed > 0)) return 0;
  return Math.min(speed / 100, 1);
}

export function speedText(speed: number): string {
  return speed > 0 ? `${speed} t/s` : '—';
}
