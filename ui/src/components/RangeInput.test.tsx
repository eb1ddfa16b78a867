import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';

import { ModelConfigPanel } from '../app/model-config/ModelConfigPanel';
import { fixedStores } from '../bridge/mirror';
import { StoresProvider } from '../bridge/StoresProvider';
import { InputBar } from '../chat/InputBar';
import { storesState } from '../test/storesFixture';
import themeCss from '../theme/theme.css?raw';
import rangeCss from './RangeInput.css?raw';
import { rangeFill } from './RangeInput';

afterEach(cleanup);

describe('rangeFill', () => {
  it.each([
    [5, 0, 10, 50],
    [0.7, 0, 2, 35],
    [6, 6, 14, 0],
    [14, 6, 14, 100],
    [12, 0, 10, 100],
    [-1, 0, 10, 0],
    [3, 5, 5, 0],
    [Number.NaN, 0, 10, 0],
  ])('%d between %d and %d fills %d %%', (value, min, max, percent) => {
    expect(rangeFill(value, min, max)).toBeCloseTo(percent);
  });
});

describe('the sliders drawn with the stylesheets', () => {
  let sheet: HTMLStyleElement;
  beforeEach(() => {
    sheet = document.createElement('style');
    sheet.textContent = themeCss + rangeCss;
    document.head.appendChild(sheet);
  });
  afterEach(() => {
    sheet.remove();
    document.documentElement.classList.remove('dark');
  });

  // The input bar's parameter sliders and the model panel's "携带上下文轮数", with the settings
  // of a fresh start (3 tokens per dot, 8-pixel dots, temperature 0.7, no context rounds).
  function sliders() {
    render(
      <StoresProvider source={fixedStores(storesState())}>
        <InputBar onSend={() => {}} onStop={() => {}} streaming={false} disabled={false} />
        <ModelConfigPanel onClose={() => {}} />
      </StoresProvider>,
    );
    fireEvent.click(screen.getByRole('button', { name: '输入参数设置' }));
    return [...document.querySelectorAll<HTMLInputElement>('input[type="range"]')];
  }

  // The engines' own sliders are drawn light whatever the theme: each slider draws its own
  // track, which shows on the bar it lies on and, in the dark theme, is dark itself.
  it.each([
    ['light', false],
    ['dark', true],
  ])('are drawn in the colours of the %s theme', (_, dark) => {
    if (dark) document.documentElement.classList.add('dark');
    const all = sliders();
    expect(all).toHaveLength(4);
    const surface = rgba(
      getComputedStyle(document.documentElement).getPropertyValue('--bg-surface'),
    );
    for (const slider of all) {
      const style = getComputedStyle(slider);
      expect(style.appearance).toBe('none');
      const track = over(rgba(style.getPropertyValue('--range-track')), surface);
      expect(contrast(track, surface)).toBeGreaterThanOrEqual(1.4);
      if (dark) expect(luminance(track)).toBeLessThan(0.1);
    }
    expect(all.map((slider) => slider.style.getPropertyValue('--range-fill'))).toEqual([
      `${(2 / 9) * 100}%`,
      '25%',
      '35%',
      '0%',
    ]);
  });
});

type Rgba = [number, number, number, number];

function rgba(colour: string): Rgba {
  const text = colour.trim();
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text);
  if (hex) return [parseInt(hex[1]!, 16), parseInt(hex[2]!, 16), parseInt(hex[3]!, 16), 1];
  const fn = /^rgba?\((\d+), ?(\d+), ?(\d+)(?:, ?([\d.]+))?\)$/.exec(text);
  if (!fn) throw new Error(`not a colour: ${colour}`);
  return [Number(fn[1]), Number(fn[2]), Number(fn[3]), fn[4] === undefined ? 1 : Number(fn[4])];
}

// A colour laid over an opaque one.
function over([r, g, b, a]: Rgba, [ur, ug, ub]: Rgba): Rgba {
  return [r * a + ur * (1 - a), g * a + ug * (1 - a), b * a + ub * (1 - a), 1];
}

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

function contrast(a: Rgba, b: Rgba): number {
  const [l1, l2] = [luminance(a), luminance(b)];
  return (Math.max(l1, l2) + 0.05) / (Math.min(l1, l2) + 0.05);
}
