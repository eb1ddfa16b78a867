// A choice of one of the configured models, "{name} · {model}", after an empty first option.

import type { ModelConfig } from '../bridge/records';

export function ModelChoice({
  label,
  emptyLabel,
  models,
  value,
  onChange,
}: {
  label: string;
  emptyLabel: string;
  models: readonly ModelConfig[];
  value: string;
  onChange: (id: string) => void;
}) {
  return (
    <label className="wf-field">
      <span>{label}</span>
      <select value={value} onChange={(event) => onChange(event.target.value)}>
        <option value="">{emptyLabel}</option>
        {models.map((model) => (
          <option key={model.id} value={model.id}>
            {model.name} · {model.model}
          </option>
        ))}
      </select>
    </label>
  );
}
