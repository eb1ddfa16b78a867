// An on/off switch; `label` names it for assistive technology and, with `title`, as a tooltip.

import './Switch.css';

export function Switch({
  checked,
  label,
  title,
  onToggle,
}: {
  checked: boolean;
  label: string;
  title?: string;
  onToggle: () => void;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={checked}
      aria-label={label}
      title={title}
      className={`switch${checked ? ' is-on' : ''}`}
      onClick={onToggle}
    >
      <span className="switch-knob" />
    </button>
  );
}
