// A range slider drawn in the theme's colours. The engines' own sliders ignore the dark theme
// (WebKitGTK draws a near-white track on the dark bar), so the track, its filled part and the
// knob are drawn here; the filled part reaches the value, handed to the stylesheet as a share.

import type { CSSProperties, ComponentProps } from 'react';

import './RangeInput.css';

// How far along the track the value lies, in percent (0 when the range is empty).
export function rangeFill(value: number, min: number, max: number): number {
  if (!(max > min) || !Number.isFinite(value)) return 0;
  return ((Math.min(max, Math.max(min, value)) - min) / (max - min)) * 100;
}

type RangeInputProps = Omit<ComponentProps<'input'>, 'type' | 'value' | 'min' | 'max'> & {
  value: number;
  min: number;
  max: number;
};

export function RangeInput({ value, min, max, className, style, ...rest }: RangeInputProps) {
  const fill = { '--range-fill': `${rangeFill(value, min, max)}%` } as CSSProperties;
  return (
    <input
      {...rest}
      type="range"
      className={className ? `range-input ${className}` : 'range-input'}
      min={min}
      max={max}
      value={value}
      style={{ ...style, ...fill }}
    />
  );
}
