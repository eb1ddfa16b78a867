// An on/off switch; `label` names it for assistive technology and, with `title`, as a tooltip.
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
      className={`mc-switch${checked ? ' is-on' : ''}`}
      onClick={onToggle}
    >
      <span className="mc-switch-knob" />
    </button>
  );
}
