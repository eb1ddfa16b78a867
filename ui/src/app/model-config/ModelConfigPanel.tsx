// The modal layer where models are registered, switched on and off for the chat, and the two
// global chat settings are set. List switches, deletions and settings are stored at once; only
// the model form waits for "保存".

import { Pencil, Plus, Trash2, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';

import { callHost, type KeyStorage } from '../../bridge/calls';
import type { AppSettings, ModelConfig } from '../../bridge/records';
import { useStore } from '../../bridge/StoresProvider';
import { useBoundValue } from '../../bridge/useBoundValue';
import { failureReporter } from '../../components/failures';
import { RangeInput } from '../../components/RangeInput';
import { ModelEditForm } from './ModelEditForm';
import { iconTileBackground } from './providerPresets';
import { Switch } from '../../components/Switch';
import './ModelConfigPanel.css';

// Adding, editing one model (as it was when editing started), or neither. `round` tells one
// start from the next, so starting again always loads a fresh draft.
type FormState =
  | { kind: 'closed' }
  | { kind: 'add'; round: number }
  | { kind: 'edit'; round: number; config: ModelConfig };

export function ModelConfigPanel({ onClose }: { onClose: () => void }) {
  const { configs, settings } = useStore('config');
  const [form, setForm] = useState<FormState>({ kind: 'closed' });
  const rounds = useRef(0);
  const titleId = useId();
  // A press that starts inside the panel and ends on the backdrop (selecting text, dragging the
  // slider) is no click on the backdrop.
  const pressedOnBackdrop = useRef(false);

  const startAdding = () => setForm({ kind: 'add', round: ++rounds.current });
  const startEditing = (config: ModelConfig) =>
    setForm({ kind: 'edit', round: ++rounds.current, config });
  const closeForm = () => setForm({ kind: 'closed' });

  return (
    <div
      className="mc-backdrop"
      onMouseDown={(event) => {
        pressedOnBackdrop.current = event.target === event.currentTarget;
      }}
      onClick={(event) => {
        if (event.target === event.currentTarget && pressedOnBackdrop.current) onClose();
        pressedOnBackdrop.current = false;
      }}
      data-testid="model-config-backdrop"
    >
      <section className="mc-panel" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header className="mc-header">
          <h2 id={titleId}>模型配置</h2>
          <button
            type="button"
            className="mc-icon-only"
            title="关闭"
            aria-label="关闭"
            onClick={onClose}
          >
            <X size={18} />
          </button>
        </header>

        <div className="mc-body">
          {form.kind !== 'closed' ? (
            <section className="mc-section">
              <h3 className="mc-heading">{form.kind === 'add' ? '添加模型' : '编辑模型'}</h3>
              <ModelEditForm
                key={form.round}
                editing={form.kind === 'edit' ? form.config : undefined}
                onDone={closeForm}
              />
            </section>
          ) : null}

          <section className="mc-section">
            <div className="mc-section-head">
              <h3 className="mc-heading">已配置模型</h3>
              {form.kind === 'closed' ? (
                <button
                  type="button"
                  className="mc-button mc-primary mc-small"
                  onClick={startAdding}
                >
                  <Plus size={14} />
                  添加模型
                </button>
              ) : null}
            </div>
            {configs.length === 0 ? (
              <p className="mc-empty">暂无配置，点击「添加模型」开始</p>
            ) : (
              <ul className="mc-list">
                {configs.map((config) => (
                  <ModelRow key={config.id} config={config} onEdit={() => startEditing(config)} />
                ))}
              </ul>
            )}
          </section>

          <KeyPlace />

          <GlobalSettings settings={settings} />
        </div>
      </section>
    </div>
  );
}

function ModelRow({ config, onEdit }: { config: ModelConfig; onEdit: () => void }) {
  const switchText = config.enabled ? '点击禁用' : '点击启用';
  return (
    <li className={`mc-row${config.enabled ? '' : ' is-disabled'}`}>
      <span
        className="mc-tile"
        style={{ background: iconTileBackground(config.color) }}
        aria-hidden="true"
      >
        {config.icon}
      </span>
      <div className="mc-row-text">
        <div className="mc-row-name">{config.name}</div>
        <div className="mc-row-model mc-mono">{config.model}</div>
      </div>
      <div className="mc-row-controls">
        <Switch
          checked={config.enabled}
          label={switchText}
          title={switchText}
          onToggle={() =>
            void callHost('config.toggleEnabled', { id: config.id }).catch(
              failureReporter('切换模型失败'),
            )
          }
        />
        <button
          type="button"
          className="mc-icon-only"
          title="编辑"
          aria-label="编辑"
          onClick={onEdit}
        >
          <Pencil size={15} />
        </button>
        <button
          type="button"
          className="mc-icon-only mc-danger"
          title="删除"
          aria-label="删除"
          onClick={() =>
            void callHost('config.deleteConfig', { id: config.id }).catch(
              failureReporter('删除模型失败'),
            )
          }
        >
          <Trash2 size={15} />
        </button>
      </div>
    </li>
  );
}

export function keyPlaceText(storage: KeyStorage): string {
  return storage.place === 'keyring'
    ? 'API 密钥保存在系统密钥环中'
    : 'API 密钥保存在本机数据文件夹中（仅当前用户可读）';
}

// One line saying where the keys are kept; the reason no keyring is used is its tooltip.
function KeyPlace() {
  const [storage, setStorage] = useState<KeyStorage>();
  useEffect(() => {
    let current = true;
    callHost('config.keyStorage', {}).then(
      (answer) => {
        if (current) setStorage(answer);
      },
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, []);
  if (!storage) return null;
  return (
    <p className="mc-hint mc-key-place" title={storage.detail} data-testid="key-place">
      {keyPlaceText(storage)}
    </p>
  );
}

function updateSettings(fields: Partial<AppSettings>) {
  return callHost('config.updateSettings', { fields });
}

export function contextRoundsText(rounds: number): string {
  return rounds === 0 ? '0（每轮独立）' : `${rounds} 轮`;
}

function GlobalSettings({ settings }: { settings: AppSettings }) {
  const ids = useId();
  const [prompt, setPrompt] = useBoundValue(
    settings.globalSystemPrompt,
    (globalSystemPrompt: string) => updateSettings({ globalSystemPrompt }),
  );
  const [rounds, setRounds] = useBoundValue(settings.contextRounds, (contextRounds: number) =>
    updateSettings({ contextRounds }),
  );

  return (
    <section className="mc-section">
      <h3 className="mc-heading">全局设置</h3>
      <div className="mc-field">
        <label className="mc-label" htmlFor={`${ids}-prompt`}>
          全局 System Prompt
        </label>
        <textarea
          id={`${ids}-prompt`}
          className="mc-input mc-textarea"
          rows={3}
          placeholder="对所有模型生效，可被各模型单独配置覆盖"
          value={prompt}
          onChange={(event) => setPrompt(event.target.value)}
        />
      </div>
      <div className="mc-field">
        <div className="mc-label mc-label-split">
          <label htmlFor={`${ids}-rounds`}>携带上下文轮数</label>
          <span className="mc-value">{contextRoundsText(rounds)}</span>
        </div>
        <RangeInput
          id={`${ids}-rounds`}
          className="mc-range"
          min={0}
          max={10}
          step={1}
          value={rounds}
          onChange={(event) => setRounds(Number(event.target.value))}
        />
        <div className="mc-marks" aria-hidden="true">
          <span>0 独立</span>
          <span>5</span>
          <span>10</span>
        </div>
        <p className="mc-hint">每个模型独立携带自己的历史回复作为上下文。设为 0 时每轮完全独立。</p>
      </div>
    </section>
  );
}
