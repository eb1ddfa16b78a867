// Edits one model's draft and saves it with one call. The draft is the form's own until
// "保存": nothing reaches the store while typing.

import { Check, ChevronRight, Eye, EyeOff, X } from 'lucide-react';
import { useId, useState, type ReactNode } from 'react';

import { callHost } from '../../bridge/calls';
import type { ModelConfig } from '../../bridge/records';
import {
  MODEL_COLORS,
  MODEL_ICONS,
  PROVIDER_PRESETS,
  iconTileBackground,
  newModelDraft,
  type ModelDraft,
} from './providerPresets';
import { Switch } from '../../components/Switch';

export interface ModelEditFormProps {
  // The model being edited, as it was when editing started; none while adding.
  editing?: ModelConfig;
  // The form is done: saved, or cancelled.
  onDone: () => void;
}

// A new draft whenever adding starts or another model is edited: remounting drops every piece
// of form state (picker, key shown, advanced open, half-typed numbers) with the old draft.
export function ModelEditForm({ editing, onDone }: ModelEditFormProps) {
  return (
    <DraftForm key={editing ? `edit:${editing.id}` : 'add'} editing={editing} onDone={onDone} />
  );
}

// The key field holds only a key typed in this form: the page never holds a stored key (it gets
// the masked form), so an edit starts empty and leaves the stored key alone unless one is typed.
function draftOf(config: ModelConfig): ModelDraft {
  const { id: _id, apiKeyInKeyring: _inKeyring, ...fields } = config;
  return { ...fields, apiKey: '' };
}

// What the key field shows while nothing is typed: the stored key masked, or where it is.
export function storedKeyHint(config: ModelConfig | undefined): string {
  if (config?.apiKey) return config.apiKey;
  if (config?.apiKeyInKeyring) return '已保存在系统密钥环中';
  return 'sk-...';
}

// An empty extra-parameters text adds nothing to a request, so only text there is can be wrong:
// also a text of spaces only, which the requests ignore as they ignore any text that is no JSON.
export function extraBodyIsInvalid(text: string): boolean {
  if (text === '') return false;
  try {
    JSON.parse(text);
    return false;
  } catch {
    return true;
  }
}

export function draftIsComplete(draft: ModelDraft): boolean {
  return draft.name.trim() !== '' && draft.baseUrl.trim() !== '' && draft.model.trim() !== '';
}

// What an edit sends back. `enabled` is switched in the list, possibly while this form is open;
// the form has no control for it, so its copy could only be stale. The key goes only when one
// was typed, or when the stored one is to be removed.
export function editedFields(draft: ModelDraft, clearKey = false): Partial<ModelConfig> {
  const { enabled: _enabled, apiKey, ...fields } = draft;
  if (apiKey !== '' || clearKey) return { ...fields, apiKey };
  return fields;
}

function DraftForm({ editing, onDone }: ModelEditFormProps) {
  const [draft, setDraft] = useState<ModelDraft>(() =>
    editing ? draftOf(editing) : newModelDraft(),
  );
  const [pickingIcon, setPickingIcon] = useState(false);
  const [keyShown, setKeyShown] = useState(false);
  const [clearKey, setClearKey] = useState(false);
  const hasStoredKey = Boolean(editing?.apiKey || editing?.apiKeyInKeyring);
  const [advancedOpen, setAdvancedOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<string>();
  const ids = useId();

  const set = <K extends keyof ModelDraft>(field: K, value: ModelDraft[K]) =>
    setDraft((current) => ({ ...current, [field]: value }));

  const extraInvalid = extraBodyIsInvalid(draft.extraBody);
  const canSave = draftIsComplete(draft) && !saving;

  const save = async () => {
    if (!canSave) return;
    setSaving(true);
    setFailure(undefined);
    try {
      if (editing) {
        await callHost('config.updateConfig', {
          id: editing.id,
          fields: editedFields(draft, clearKey),
        });
      } else {
        await callHost('config.addConfig', { config: draft });
      }
    } catch (text) {
      // Keep the draft: closing would drop what was typed while nothing was stored.
      setFailure(String(text));
      setSaving(false);
      return;
    }
    onDone();
  };

  return (
    <div className="mc-form">
      <div className="mc-identity">
        <div className="mc-icon-anchor">
          <button
            type="button"
            className="mc-icon-button"
            style={{ background: iconTileBackground(draft.color) }}
            title="选择图标"
            aria-label="选择图标"
            aria-expanded={pickingIcon}
            onClick={() => setPickingIcon((open) => !open)}
          >
            {draft.icon}
          </button>
          {pickingIcon ? (
            <div className="mc-icon-picker" role="listbox" aria-label="图标">
              {MODEL_ICONS.map((icon) => (
                <button
                  key={icon}
                  type="button"
                  role="option"
                  aria-selected={icon === draft.icon}
                  className="mc-icon-choice"
                  onClick={() => {
                    set('icon', icon);
                    setPickingIcon(false);
                  }}
                >
                  {icon}
                </button>
              ))}
            </div>
          ) : null}
        </div>
        <div className="mc-identity-fields">
          <input
            className="mc-input"
            aria-label="模型显示名称"
            placeholder="模型显示名称"
            value={draft.name}
            onChange={(event) => set('name', event.target.value)}
          />
          <div className="mc-colors" role="radiogroup" aria-label="颜色">
            {MODEL_COLORS.map((color) => (
              <button
                key={color}
                type="button"
                role="radio"
                aria-checked={color === draft.color}
                className={`mc-color${color === draft.color ? ' is-chosen' : ''}`}
                style={{ background: color }}
                title={color}
                aria-label={color}
                onClick={() => set('color', color)}
              />
            ))}
          </div>
        </div>
      </div>

      <Field label="快速选择提供商">
        <div className="mc-presets">
          {PROVIDER_PRESETS.map((preset) => (
            <button
              key={preset.key}
              type="button"
              className="mc-chip"
              onClick={() =>
                setDraft((current) => ({
                  ...current,
                  baseUrl: preset.baseUrl,
                  provider: preset.provider,
                }))
              }
            >
              {preset.label}
            </button>
          ))}
        </div>
      </Field>

      <Field label="Base URL" htmlFor={`${ids}-url`}>
        <input
          id={`${ids}-url`}
          type="url"
          className="mc-input mc-mono"
          placeholder="https://api.openai.com/v1"
          spellCheck={false}
          value={draft.baseUrl}
          onChange={(event) => set('baseUrl', event.target.value)}
        />
      </Field>

      <Field label="API Key" note="(仅存储在本地)" htmlFor={`${ids}-key`}>
        <div className="mc-key">
          <input
            id={`${ids}-key`}
            type={keyShown ? 'text' : 'password'}
            className="mc-input mc-mono"
            placeholder={clearKey ? '保存后将移除已保存的密钥' : storedKeyHint(editing)}
            autoComplete="off"
            spellCheck={false}
            value={draft.apiKey}
            onChange={(event) => {
              set('apiKey', event.target.value);
              setClearKey(false);
            }}
          />
          {hasStoredKey && draft.apiKey === '' && !clearKey ? (
            <button
              type="button"
              className="mc-icon-only mc-key-clear"
              title="移除已保存的密钥"
              aria-label="移除已保存的密钥"
              onClick={() => setClearKey(true)}
            >
              <X size={15} />
            </button>
          ) : null}
          <button
            type="button"
            className="mc-icon-only mc-key-eye"
            title={keyShown ? '隐藏' : '显示'}
            aria-label={keyShown ? '隐藏' : '显示'}
            onClick={() => setKeyShown((shown) => !shown)}
          >
            {keyShown ? <EyeOff size={15} /> : <Eye size={15} />}
          </button>
        </div>
      </Field>

      <Field label="Model ID" htmlFor={`${ids}-model`}>
        <input
          id={`${ids}-model`}
          className="mc-input mc-mono"
          placeholder="gpt-4o / claude-sonnet-4-6 / deepseek-chat"
          spellCheck={false}
          value={draft.model}
          onChange={(event) => set('model', event.target.value)}
        />
      </Field>

      <Field label="接口格式">
        <div className="mc-formats">
          {(
            [
              ['openai', 'OpenAI 兼容'],
              ['anthropic', 'Anthropic 原生'],
            ] as const
          ).map(([provider, label]) => (
            <button
              key={provider}
              type="button"
              className={`mc-format${draft.provider === provider ? ' is-on' : ''}`}
              aria-pressed={draft.provider === provider}
              onClick={() => set('provider', provider)}
            >
              {label}
            </button>
          ))}
        </div>
      </Field>

      <div className="mc-switch-row">
        <div>
          <div className="mc-switch-title">通过代理转发请求</div>
          <div className="mc-hint">
            绕过网页的跨域限制：本地运行时经开发服务器转发，部署后经托管平台的服务端函数转发
          </div>
        </div>
        <Switch
          checked={draft.useProxy}
          label="通过代理转发请求"
          onToggle={() => set('useProxy', !draft.useProxy)}
        />
      </div>

      <div className="mc-switch-row">
        <div>
          <div className="mc-switch-title">流式返回用量</div>
          <div className="mc-hint">请求在流末尾附带真实 token 数（OpenAI 兼容接口）</div>
        </div>
        <Switch
          checked={draft.streamUsage === true}
          label="流式返回用量"
          onToggle={() => set('streamUsage', draft.streamUsage !== true)}
        />
      </div>

      <button
        type="button"
        className={`mc-advanced-toggle${advancedOpen ? ' is-open' : ''}`}
        aria-expanded={advancedOpen}
        onClick={() => setAdvancedOpen((open) => !open)}
      >
        <ChevronRight size={14} className="mc-chevron" />
        高级设置
      </button>

      {advancedOpen ? (
        <div className="mc-advanced">
          <div className="mc-pair">
            <Field label="Temperature" htmlFor={`${ids}-temp`}>
              <NumberInput
                id={`${ids}-temp`}
                value={draft.temperature}
                min={0}
                max={2}
                step={0.1}
                parse={Number.parseFloat}
                onValue={(value) => set('temperature', value)}
              />
            </Field>
            <Field label="Max Tokens" htmlFor={`${ids}-max`}>
              <NumberInput
                id={`${ids}-max`}
                value={draft.maxTokens}
                min={256}
                max={32768}
                step={256}
                parse={(text) => Number.parseInt(text, 10)}
                onValue={(value) => set('maxTokens', value)}
              />
            </Field>
          </div>
          <Field label="System Prompt（可选，覆盖全局）" htmlFor={`${ids}-prompt`}>
            <textarea
              id={`${ids}-prompt`}
              className="mc-input mc-textarea"
              rows={3}
              placeholder="留空则使用全局 system prompt"
              value={draft.systemPrompt}
              onChange={(event) => set('systemPrompt', event.target.value)}
            />
          </Field>
          <Field label="额外请求参数" note="JSON，合并到请求 body" htmlFor={`${ids}-extra`}>
            <textarea
              id={`${ids}-extra`}
              className={`mc-input mc-textarea mc-mono${extraInvalid ? ' is-invalid' : ''}`}
              rows={3}
              spellCheck={false}
              placeholder={'{"chat_template_kwargs": {"enable_thinking": false}}'}
              aria-invalid={extraInvalid}
              value={draft.extraBody}
              onChange={(event) => set('extraBody', event.target.value)}
            />
            {extraInvalid ? <p className="mc-error-text">JSON 格式不正确，保存时将被忽略</p> : null}
          </Field>
        </div>
      ) : null}

      {failure ? (
        <p className="mc-error-text mc-save-failure" role="alert">
          {failure}
        </p>
      ) : null}

      <div className="mc-actions">
        <button type="button" className="mc-button" onClick={onDone}>
          取消
        </button>
        <button
          type="button"
          className="mc-button mc-primary"
          disabled={!canSave}
          onClick={() => void save()}
        >
          <Check size={15} />
          保存
        </button>
      </div>
    </div>
  );
}

function Field({
  label,
  note,
  htmlFor,
  children,
}: {
  label: string;
  note?: string;
  htmlFor?: string;
  children: ReactNode;
}) {
  const heading = (
    <>
      {label}
      {note ? <span className="mc-note">{note}</span> : null}
    </>
  );
  return (
    <div className="mc-field">
      {htmlFor ? (
        <label className="mc-label" htmlFor={htmlFor}>
          {heading}
        </label>
      ) : (
        <div className="mc-label">{heading}</div>
      )}
      {children}
    </div>
  );
}

// A number field that shows what is typed but hands on only numbers: while the text reads as
// no number (emptied, a lone "-"), the draft keeps its last number, so a save never stores NaN.
function NumberInput({
  id,
  value,
  min,
  max,
  step,
  parse,
  onValue,
}: {
  id: string;
  value: number;
  min: number;
  max: number;
  step: number;
  parse: (text: string) => number;
  onValue: (value: number) => void;
}) {
  const [text, setText] = useState(() => String(value));
  return (
    <input
      id={id}
      type="number"
      className="mc-input mc-mono"
      min={min}
      max={max}
      step={step}
      value={text}
      onChange={(event) => {
        setText(event.target.value);
        const parsed = parse(event.target.value);
        if (Number.isFinite(parsed)) onValue(parsed);
      }}
    />
  );
}
